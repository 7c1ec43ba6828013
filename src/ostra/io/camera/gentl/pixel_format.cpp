#include "ostra/io/camera/gentl/pixel_format.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "ostra/core/errors.h"
#include "ostra/core/parallel.h"
#include "ostra/io/camera/base.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define OSTRA_PIXEL_X86 1
#else
#define OSTRA_PIXEL_X86 0
#endif

namespace ostra::io::gentl {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits as an integer, saturating instead of overflowing (a misread name must not
// wrap around into a plausible bit count).
long long parse_digits(std::string_view d) {
  long long v = 0;
  for (char c : d) {
    if (v > (std::numeric_limits<long long>::max() - 9) / 10) return std::numeric_limits<long long>::max();
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string_view first_piece(std::string_view fmt) { return fmt.substr(0, fmt.find('_')); }

[[noreturn]] void unsupported_packing(long long bits, std::string_view mode) {
  throw CameraError("지원하지 않는 팩 포맷: " + std::to_string(bits) + "비트 " + std::string(mode) +
                    ". 카메라 PixelFormat 을 Mono8/BayerXX8 또는 Mono12p 계열로 바꾸세요 "
                    "(params.pixel_format 으로 지정 가능).");
}

[[noreturn]] void too_small(long long bits, std::size_t size, std::size_t need) {
  throw CameraError(std::to_string(bits) + "-bit packed payload too small: " + std::to_string(size) +
                    " < " + std::to_string(need));
}

// Unpacks `count` samples of 12-bit packing from `avail` bytes into dst[i] = (P >> SHIFT),
// narrowed to T. Groups past the readable bytes read zeros, which only a padded row's last
// partial group reaches (its row is ceil(n * 12 / 8) bytes, short of a whole group).
// LSB and SHIFT are template arguments so that the hot loop carries no per-pixel branch.
template <typename T, bool LSB, int SHIFT>
void unpack12(const std::uint8_t* s, std::size_t avail, std::size_t count, T* dst) {
  auto px = [](unsigned b0, unsigned b1, unsigned b2, T* d) {
    const unsigned p0 = LSB ? (b0 | ((b1 & 0x0F) << 8)) : ((b0 << 4) | (b1 & 0x0F));
    const unsigned p1 = LSB ? ((b1 >> 4) | (b2 << 4)) : ((b2 << 4) | (b1 >> 4));
    d[0] = static_cast<T>(p0 >> SHIFT);
    d[1] = static_cast<T>(p1 >> SHIFT);
  };
  std::size_t g = 0;
  const std::size_t full = std::min(count / 2, avail / 3);
  for (; g < full; ++g) px(s[3 * g], s[3 * g + 1], s[3 * g + 2], dst + 2 * g);
  for (; 2 * g < count; ++g) {
    std::uint8_t b[3] = {0, 0, 0};
    for (std::size_t k = 0; k < 3 && 3 * g + k < avail; ++k) b[k] = s[3 * g + k];
    T d[2];
    px(b[0], b[1], b[2], d);
    dst[2 * g] = d[0];
    if (2 * g + 1 < count) dst[2 * g + 1] = d[1];
  }
}

// Same for 10-bit LSB packing: five bytes give four samples.
template <typename T, int SHIFT>
void unpack10(const std::uint8_t* s, std::size_t avail, std::size_t count, T* dst) {
  auto px = [](const std::uint8_t* b, T* d) {
    const unsigned b0 = b[0], b1 = b[1], b2 = b[2], b3 = b[3], b4 = b[4];
    d[0] = static_cast<T>((b0 | ((b1 & 0x03) << 8)) >> SHIFT);
    d[1] = static_cast<T>(((b1 >> 2) | ((b2 & 0x0F) << 6)) >> SHIFT);
    d[2] = static_cast<T>(((b2 >> 4) | ((b3 & 0x3F) << 4)) >> SHIFT);
    d[3] = static_cast<T>(((b3 >> 6) | (b4 << 2)) >> SHIFT);
  };
  std::size_t g = 0;
  const std::size_t full = std::min(count / 4, avail / 5);
  for (; g < full; ++g) px(s + 5 * g, dst + 4 * g);
  for (; 4 * g < count; ++g) {
    std::uint8_t b[5] = {0, 0, 0, 0, 0};
    for (std::size_t k = 0; k < 5 && 5 * g + k < avail; ++k) b[k] = s[5 * g + k];
    T d[4];
    px(b, d);
    for (std::size_t k = 0; k < 4 && 4 * g + k < count; ++k) dst[4 * g + k] = d[k];
  }
}

// Bytes the packing needs for `count` contiguous samples, or nullopt when unsupported.
std::optional<std::size_t> packed_need(long long bits, std::string_view mode, std::size_t count) {
  if (bits == 12) return (count + 1) / 2 * 3;
  if (bits == 10 && mode == "lsb") return (count + 3) / 4 * 5;
  return std::nullopt;
}

#if OSTRA_PIXEL_X86
// Vector forms of the hot loops. Each does a leading multiple of 16 (or 32) samples and returns
// how many; the next narrower form and then the scalar loops above finish the rest (the scalar
// loops are the reference the tests compare with). AVX2 and SSSE3 are checked at run time;
// SSE2 is part of every x86-64 processor.

bool has_ssse3() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}

// 12-bit, shift 4: eight groups (24 bytes) give 16 samples. In "lsb" packing the even sample
// is bits 4..11 of the 16-bit word B1:B0 and the odd one is B2; in "gvsp" they are B0 and B2.
__attribute__((target("ssse3"))) std::size_t unpack12_ssse3(const std::uint8_t* s, std::size_t avail,
                                                            std::size_t count, bool lsb, std::uint8_t* dst) {
  std::size_t done = 0, in = 0;
  if (lsb) {
    // Words B1:B0 (even samples, bits 4..11) and 0:B2 (odd samples, bits 0..7); multiplying
    // by 16 or 256 and keeping the high byte shifts each lane by its own amount.
    const __m128i a_m = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i b_m = _mm_setr_epi8(4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
    const __m128i mult = _mm_setr_epi16(16, 256, 16, 256, 16, 256, 16, 256);
    for (; done + 16 <= count && in + 24 <= avail; done += 16, in += 24) {
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + in));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + in + 8));
      const __m128i a = _mm_srli_epi16(_mm_mullo_epi16(_mm_shuffle_epi8(lo, a_m), mult), 8);
      const __m128i b = _mm_srli_epi16(_mm_mullo_epi16(_mm_shuffle_epi8(hi, b_m), mult), 8);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + done), _mm_packus_epi16(a, b));
    }
  } else {
    const __m128i m_lo = _mm_setr_epi8(0, 2, 3, 5, 6, 8, 9, 11, 12, 14, -1, -1, -1, -1, -1, -1);
    const __m128i m_hi = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 7, 9, 10, 12, 13, 15);
    for (; done + 16 <= count && in + 24 <= avail; done += 16, in += 24) {
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + in));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + in + 8));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + done),
                       _mm_or_si128(_mm_shuffle_epi8(lo, m_lo), _mm_shuffle_epi8(hi, m_hi)));
    }
  }
  return done;
}

// 10-bit "lsb", shift 2: four groups (20 bytes) give 16 samples. Sample k of a group is bits
// 2k..2k+7 of a 16-bit word of two neighbouring bytes (the last is B4 alone); multiplying by
// 2^(8-2k) and keeping the high byte does the per-lane shift SSE lacks.
__attribute__((target("ssse3"))) std::size_t unpack10_ssse3(const std::uint8_t* s, std::size_t avail,
                                                            std::size_t count, std::uint8_t* dst) {
  const __m128i a_m = _mm_setr_epi8(0, 1, 1, 2, 2, 3, 4, -1, 5, 6, 6, 7, 7, 8, 9, -1);
  const __m128i b_m = _mm_setr_epi8(6, 7, 7, 8, 8, 9, 10, -1, 11, 12, 12, 13, 13, 14, 15, -1);
  const __m128i mult = _mm_setr_epi16(64, 16, 4, 256, 64, 16, 4, 256);
  std::size_t done = 0, in = 0;
  for (; done + 16 <= count && in + 20 <= avail; done += 16, in += 20) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + in));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + in + 4));
    const __m128i a = _mm_srli_epi16(_mm_mullo_epi16(_mm_shuffle_epi8(lo, a_m), mult), 8);
    const __m128i b = _mm_srli_epi16(_mm_mullo_epi16(_mm_shuffle_epi8(hi, b_m), mult), 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + done), _mm_packus_epi16(a, b));
  }
  return done;
}

std::size_t narrow_sse2(const std::uint8_t* src, std::size_t n, int shift, std::uint8_t* dst) {
  const __m128i cnt = _mm_cvtsi32_si128(shift);
  const __m128i ff = _mm_set1_epi16(0xFF);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm_packus_epi16(_mm_and_si128(_mm_srl_epi16(a, cnt), ff),
                                      _mm_and_si128(_mm_srl_epi16(b, cnt), ff)));
  }
  return i;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// Two 16-byte loads in the two lanes of one register: AVX2 byte shuffles stay within a lane,
// so each lane runs the SSSE3 recipe above on its own block of input.
__attribute__((target("avx2"))) inline __m256i load2(const std::uint8_t* a, const std::uint8_t* b) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
}

// 32 samples (two blocks of eight 12-bit groups) a step.
__attribute__((target("avx2"))) std::size_t unpack12_avx2(const std::uint8_t* s, std::size_t avail,
                                                          std::size_t count, bool lsb, std::uint8_t* dst) {
  std::size_t done = 0, in = 0;
  if (lsb) {
    const __m256i a_m = _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1));
    const __m256i b_m = _mm256_broadcastsi128_si256(_mm_setr_epi8(4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1));
    const __m256i mult = _mm256_broadcastsi128_si256(_mm_setr_epi16(16, 256, 16, 256, 16, 256, 16, 256));
    for (; done + 32 <= count && in + 48 <= avail; done += 32, in += 48) {
      const __m256i lo = load2(s + in, s + in + 24), hi = load2(s + in + 8, s + in + 32);
      const __m256i a = _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_shuffle_epi8(lo, a_m), mult), 8);
      const __m256i b = _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_shuffle_epi8(hi, b_m), mult), 8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + done), _mm256_packus_epi16(a, b));
    }
  } else {
    const __m256i m_lo = _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 2, 3, 5, 6, 8, 9, 11, 12, 14, -1, -1, -1, -1, -1, -1));
    const __m256i m_hi = _mm256_broadcastsi128_si256(_mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 7, 9, 10, 12, 13, 15));
    for (; done + 32 <= count && in + 48 <= avail; done += 32, in += 48) {
      const __m256i lo = load2(s + in, s + in + 24), hi = load2(s + in + 8, s + in + 32);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + done),
                          _mm256_or_si256(_mm256_shuffle_epi8(lo, m_lo), _mm256_shuffle_epi8(hi, m_hi)));
    }
  }
  return done;
}

// 32 samples (two blocks of four 10-bit groups) a step.
__attribute__((target("avx2"))) std::size_t unpack10_avx2(const std::uint8_t* s, std::size_t avail,
                                                          std::size_t count, std::uint8_t* dst) {
  const __m256i a_m = _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 1, 1, 2, 2, 3, 4, -1, 5, 6, 6, 7, 7, 8, 9, -1));
  const __m256i b_m = _mm256_broadcastsi128_si256(_mm_setr_epi8(6, 7, 7, 8, 8, 9, 10, -1, 11, 12, 12, 13, 13, 14, 15, -1));
  const __m256i mult = _mm256_broadcastsi128_si256(_mm_setr_epi16(64, 16, 4, 256, 64, 16, 4, 256));
  std::size_t done = 0, in = 0;
  for (; done + 32 <= count && in + 40 <= avail; done += 32, in += 40) {
    const __m256i lo = load2(s + in, s + in + 20), hi = load2(s + in + 4, s + in + 24);
    const __m256i a = _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_shuffle_epi8(lo, a_m), mult), 8);
    const __m256i b = _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_shuffle_epi8(hi, b_m), mult), 8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + done), _mm256_packus_epi16(a, b));
  }
  return done;
}

__attribute__((target("avx2"))) std::size_t narrow_avx2(const std::uint8_t* src, std::size_t n, int shift,
                                                        std::uint8_t* dst) {
  const __m128i cnt = _mm_cvtsi32_si128(shift);
  const __m256i ff = _mm256_set1_epi16(0xFF);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * i + 32));
    const __m256i packed = _mm256_packus_epi16(_mm256_and_si256(_mm256_srl_epi16(a, cnt), ff),
                                               _mm256_and_si256(_mm256_srl_epi16(b, cnt), ff));
    // packus interleaves the lanes of a and b; put the four quarters back in order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_permute4x64_epi64(packed, 0xD8));
  }
  return i;
}
#endif

// Samples (shifted by bits - 8) into 8 bits; bits is 12 or 10 (lsb), checked by the caller.
void unpack_to_u8(const std::uint8_t* s, std::size_t avail, long long bits, std::string_view mode,
                  std::size_t count, std::uint8_t* dst) {
  const bool lsb = mode == "lsb";
#if OSTRA_PIXEL_X86
  auto advance = [&](std::size_t n) {
    const std::size_t in = bits == 12 ? n / 2 * 3 : n / 4 * 5;
    s += in, avail -= in, count -= n, dst += n;
  };
  if (has_avx2()) advance(bits == 12 ? unpack12_avx2(s, avail, count, lsb, dst) : unpack10_avx2(s, avail, count, dst));
  if (has_ssse3()) advance(bits == 12 ? unpack12_ssse3(s, avail, count, lsb, dst) : unpack10_ssse3(s, avail, count, dst));
#endif
  if (bits == 12 && lsb) unpack12<std::uint8_t, true, 4>(s, avail, count, dst);
  else if (bits == 12) unpack12<std::uint8_t, false, 4>(s, avail, count, dst);
  else unpack10<std::uint8_t, 2>(s, avail, count, dst);
}

// Every 16-bit sample of a row shifted and narrowed to its low 8 bits.
void narrow_row(const std::uint8_t* src, std::size_t n, int shift, std::uint8_t* dst) {
  std::size_t i = 0;
#if OSTRA_PIXEL_X86
  if (has_avx2()) i = narrow_avx2(src, n, shift, dst);
  i += narrow_sse2(src + 2 * i, n - i, shift, dst + i);
#endif
  for (; i < n; ++i) {
    std::uint16_t v;
    std::memcpy(&v, src + 2 * i, 2);  // the producer's buffer need not be 2-byte aligned
    dst[i] = static_cast<std::uint8_t>(v >> shift);
  }
}

// Runs body(begin, end) over [0, n) in stripes on OpenCV's thread pool, as cvtColor does for
// the same frame; small frames run in one piece.
template <typename F>
void in_stripes(std::size_t n, std::size_t work, F body) {
  const double stripes = std::clamp<double>(static_cast<double>(work) / (1 << 17), 1.0, 64.0);
  if (stripes <= 1.0 || n < 2) {
    body(std::size_t{0}, n);
    return;
  }
  parallel_for(
      cv::Range(0, static_cast<int>(n)),
      [&](const cv::Range& r) { body(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.end)); },
      stripes);
}

[[noreturn]] void occupied_too_many(unsigned occupied, std::string_view mode) {
  unsupported_packing(occupied, mode);
}

}  // namespace

namespace detail {

std::optional<PackMatch> pack_search(std::string_view t) {
  std::string_view suffix;
  if (t.ends_with("Packed")) suffix = "Packed";
  else if (t.ends_with("p")) suffix = "p";
  else return std::nullopt;
  std::size_t end = t.size() - suffix.size();
  std::size_t start = end;
  while (start > 0 && is_digit(t[start - 1])) --start;
  if (start == end) return std::nullopt;
  return PackMatch{start, std::string(t.substr(start, end - start)), std::string(suffix)};
}

std::pair<std::string, long long> packing_of(std::string_view fmt) {
  const auto m = pack_search(first_piece(fmt));
  if (!m) return {"none", 0};
  return {m->suffix == "p" ? "lsb" : "gvsp", parse_digits(m->digits)};
}

std::vector<std::uint16_t> unpack(const std::uint8_t* data, std::size_t size, long long bits,
                                  std::string_view mode, std::size_t count) {
  const auto need = packed_need(bits, mode, count);
  if (!need) unsupported_packing(bits, mode);
  if (size < *need) too_small(bits, size, *need);
  std::vector<std::uint16_t> out(count);
  if (bits == 12 && mode == "lsb") unpack12<std::uint16_t, true, 0>(data, size, count, out.data());
  else if (bits == 12) unpack12<std::uint16_t, false, 0>(data, size, count, out.data());
  else unpack10<std::uint16_t, 0>(data, size, count, out.data());
  return out;
}

int bit_shift(std::string_view fmt) {
  std::size_t end = fmt.size();
  while (end > 0 && !is_digit(fmt[end - 1])) --end;
  if (end == 0) return 0;
  std::size_t start = end;
  while (start > 0 && is_digit(fmt[start - 1])) --start;
  const long long n = parse_digits(fmt.substr(start, end - start));
  return static_cast<int>(std::clamp<long long>(n - 8, 0, 8));
}

std::string base_of(std::string_view fmt) {
  std::string piece(first_piece(fmt));
  if (const auto m = pack_search(piece)) piece.erase(m->pos);  // the match runs to the end
  while (!piece.empty() && is_digit(piece.back())) piece.pop_back();
  return piece;
}

const std::vector<std::pair<std::string, std::string>>& BAYER_MAP() {
  static const std::vector<std::pair<std::string, std::string>> map = {
      {"BayerRG", "COLOR_BayerRG2BGR"},
      {"BayerBG", "COLOR_BayerBG2BGR"},
      {"BayerGR", "COLOR_BayerGR2BGR"},
      {"BayerGB", "COLOR_BayerGB2BGR"},
  };
  return map;
}

std::optional<int> cv_color_code(std::string_view name) {
#define OSTRA_CODE(c) {#c, cv::c}
  static const std::pair<const char*, int> table[] = {
      OSTRA_CODE(COLOR_BayerRG2BGR), OSTRA_CODE(COLOR_BayerBG2BGR), OSTRA_CODE(COLOR_BayerGR2BGR),
      OSTRA_CODE(COLOR_BayerGB2BGR), OSTRA_CODE(COLOR_BayerRG2RGB), OSTRA_CODE(COLOR_BayerBG2RGB),
      OSTRA_CODE(COLOR_BayerGR2RGB), OSTRA_CODE(COLOR_BayerGB2RGB), OSTRA_CODE(COLOR_BayerRG2GRAY),
      OSTRA_CODE(COLOR_BayerBG2GRAY), OSTRA_CODE(COLOR_BayerGR2GRAY), OSTRA_CODE(COLOR_BayerGB2GRAY),
      OSTRA_CODE(COLOR_BayerRG2BGR_VNG), OSTRA_CODE(COLOR_BayerBG2BGR_VNG),
      OSTRA_CODE(COLOR_BayerGR2BGR_VNG), OSTRA_CODE(COLOR_BayerGB2BGR_VNG),
      OSTRA_CODE(COLOR_BayerRG2BGR_EA), OSTRA_CODE(COLOR_BayerBG2BGR_EA),
      OSTRA_CODE(COLOR_BayerGR2BGR_EA), OSTRA_CODE(COLOR_BayerGB2BGR_EA),
      OSTRA_CODE(COLOR_BayerRG2BGRA), OSTRA_CODE(COLOR_BayerBG2BGRA), OSTRA_CODE(COLOR_BayerGR2BGRA),
      OSTRA_CODE(COLOR_BayerGB2BGRA), OSTRA_CODE(COLOR_GRAY2BGR), OSTRA_CODE(COLOR_GRAY2RGB),
      OSTRA_CODE(COLOR_RGB2BGR), OSTRA_CODE(COLOR_BGR2RGB), OSTRA_CODE(COLOR_RGBA2BGR),
      OSTRA_CODE(COLOR_BGRA2BGR), OSTRA_CODE(COLOR_RGBA2RGB), OSTRA_CODE(COLOR_BGRA2RGB),
      OSTRA_CODE(COLOR_RGB2GRAY), OSTRA_CODE(COLOR_BGR2GRAY), OSTRA_CODE(COLOR_YUV2BGR_UYVY),
      OSTRA_CODE(COLOR_YUV2BGR_YUY2), OSTRA_CODE(COLOR_YUV2BGR_YVYU), OSTRA_CODE(COLOR_YUV2BGR_NV12),
      OSTRA_CODE(COLOR_YUV2BGR_NV21), OSTRA_CODE(COLOR_YUV2BGR_I420), OSTRA_CODE(COLOR_YUV2BGR_YV12),
      OSTRA_CODE(COLOR_YUV2BGR), OSTRA_CODE(COLOR_YCrCb2BGR), OSTRA_CODE(COLOR_HSV2BGR),
      OSTRA_CODE(COLOR_HLS2BGR), OSTRA_CODE(COLOR_Lab2BGR), OSTRA_CODE(COLOR_Luv2BGR),
      OSTRA_CODE(COLOR_XYZ2BGR),
  };
#undef OSTRA_CODE
  for (const auto& [n, code] : table)
    if (name == n) return code;
  return std::nullopt;
}

}  // namespace detail

cv::Mat to_bgr(const Component& comp, std::string_view node_fmt, std::string_view bayer_cv_code) {
  constexpr std::size_t MAX_SIDE = std::size_t{1} << 20;  // far beyond any sensor
  if (comp.data == nullptr) throw CameraError("empty payload (unsupported payload type?)");
  const auto* data = static_cast<const std::uint8_t*>(comp.data);
  const std::size_t h = comp.height, w = comp.width;
  const std::string fmt =
      !node_fmt.empty() ? std::string(node_fmt) : comp.data_format.value_or("Mono8");
  const std::size_t ncomp = comp.num_components_per_pixel.value_or(0) == 0 ? 1 : *comp.num_components_per_pixel;
  const auto unusable_size = [&] {
    throw CameraError("unusable frame size " + std::to_string(w) + "x" + std::to_string(h) + " with " +
                      std::to_string(ncomp) + " components (each side 1-" + std::to_string(MAX_SIDE) +
                      ", at most " + std::to_string(CV_CN_MAX) + " components)");
  };
  // Bounds the products below (no overflow) and fits OpenCV's int sizes and channel count.
  if (w > MAX_SIDE || h > MAX_SIDE || ncomp > CV_CN_MAX) unusable_size();
  const std::size_t expected = h * w * ncomp;
  const std::size_t row_elems = w * ncomp;
  // Named references rather than a structured binding: the lambdas below capture them, which
  // clang 14 (the fuzz build's compiler) does not allow for bindings.
  const std::pair<std::string, long long> packing = detail::packing_of(fmt);
  const std::string& mode = packing.first;
  const long long bits = packing.second;
  const int mat_type = CV_8UC(static_cast<int>(ncomp));
  const std::size_t pad = comp.x_padding;

  // Bits per pixel the chosen path reads; a PFNC code that occupies more means the name was
  // misread (say an unknown packing at 1.25 bytes a pixel) and the picture would be wrong.
  auto check_occupied = [&, mode = mode](long long reads) {
    if (!comp.pfnc_code) return;
    const unsigned occupied = (*comp.pfnc_code >> 16) & 0xFFu;
    if (static_cast<long long>(occupied) > reads) occupied_too_many(occupied, mode);
  };

  cv::Mat arr;  // h x w x ncomp, 8-bit; owned when `owned`, else a view of the buffer
  bool owned = false;
  if (mode != "none") {
    const std::size_t row_bytes = (row_elems * static_cast<std::size_t>(bits) + 7) / 8;
    const auto need_flat = packed_need(bits, mode, expected);
    if (!need_flat) unsupported_packing(bits, mode);
    const std::size_t need = pad > 0 ? h * (row_bytes + pad) : *need_flat;
    if (comp.bytes < need) too_small(bits, comp.bytes, need);
    // Padded rows of no pixels pass the size check: an image needs a pixel.
    if (expected == 0) unusable_size();
    check_occupied(bits * static_cast<long long>(ncomp));
    // One fused unpack + shift + narrow pass straight into the 8-bit image.
    arr.create(static_cast<int>(h), static_cast<int>(w), mat_type);
    std::uint8_t* out = arr.data;
    if (pad == 0) {
      // Whole groups per stripe, so each stripe starts on a group boundary.
      const std::size_t gs = bits == 12 ? 2 : 4, gb = bits == 12 ? 3 : 5;
      const std::size_t groups = (expected + gs - 1) / gs;
      in_stripes(groups, expected, [&](std::size_t g0, std::size_t g1) {
        const std::size_t first = g0 * gs, last = std::min(g1 * gs, expected);
        unpack_to_u8(data + g0 * gb, comp.bytes - g0 * gb, bits, mode, last - first, out + first);
      });
    } else {
      in_stripes(h, expected, [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y)
          unpack_to_u8(data + y * (row_bytes + pad), row_bytes, bits, mode, row_elems,
                       out + y * row_elems);
      });
    }
    owned = true;
  } else {
    if (comp.elem_bits != 8 && comp.elem_bits != 16)
      throw ValueError("Component.elem_bits must be 8 or 16, got " + std::to_string(comp.elem_bits));
    const std::size_t esize = comp.elem_bits / 8;
    const std::size_t count = comp.bytes / esize;
    const std::size_t stride = row_elems * esize + pad;
    const std::size_t want = pad > 0 ? h * stride / esize : expected;
    if (count < want)
      throw CameraError("payload size mismatch: " + std::to_string(count) + " < " +
                        std::to_string(want) + " (" + fmt + ")");
    if (static_cast<double>(count) >= static_cast<double>(want) * 1.4)
      throw CameraError("페이로드가 예상보다 큽니다: " + std::to_string(count) + " vs " +
                        std::to_string(want) + " (" + fmt +
                        "). 알려지지 않은 팩 포맷일 수 있습니다 — 카메라 PixelFormat 을 "
                        "Mono8/BayerXX8 로 바꾸거나 params.pixel_format 으로 지정하세요.");
    // Padded rows of no pixels pass the size checks here too: an image needs a pixel.
    if (expected == 0) unusable_size();
    check_occupied(static_cast<long long>(comp.elem_bits) * static_cast<long long>(ncomp));
    if (esize == 1) {
      // A view: cvtColor below makes the one allocation of the frame.
      arr = cv::Mat(static_cast<int>(h), static_cast<int>(w), mat_type, const_cast<std::uint8_t*>(data),
                    pad > 0 ? stride : static_cast<std::size_t>(cv::Mat::AUTO_STEP));
    } else {
      const int shift = detail::bit_shift(fmt);
      arr.create(static_cast<int>(h), static_cast<int>(w), mat_type);
      std::uint8_t* out = arr.data;
      in_stripes(h, expected, [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) narrow_row(data + y * stride, row_elems, shift, out + y * row_elems);
      });
      owned = true;
    }
  }

  const std::string base = detail::base_of(fmt);
  auto convert = [&](int code) {
    cv::Mat out;
    cv::cvtColor(arr, out, code);
    return out;
  };
  if (base.starts_with("Bayer")) {
    std::string name(bayer_cv_code);
    if (name.empty()) {
      for (const auto& [b, n] : detail::BAYER_MAP())
        if (b == base) name = n;
      if (name.empty()) throw CameraError("unsupported Bayer format: " + fmt);
    }
    const auto code = detail::cv_color_code(name);
    if (!code) throw CameraError("unknown OpenCV conversion code: " + name);
    return convert(*code);
  }
  if (base.starts_with("Mono")) return convert(cv::COLOR_GRAY2BGR);
  if (base.starts_with("RGBa") || base.starts_with("RGBA")) return convert(cv::COLOR_RGBA2BGR);
  if (base.starts_with("BGRa") || base.starts_with("BGRA")) return convert(cv::COLOR_BGRA2BGR);
  if (base.starts_with("RGB")) return convert(cv::COLOR_RGB2BGR);
  if (base.starts_with("BGR")) return owned ? arr : arr.clone();
  throw CameraError("지원하지 않는 PixelFormat: " + fmt + " (채널 " + std::to_string(ncomp) +
                    "개). 카메라에서 Mono8/BayerXX8/RGB8/BGR8 중 하나로 설정하거나 "
                    "params.pixel_format 를 지정하세요.");
}

}  // namespace ostra::io::gentl
