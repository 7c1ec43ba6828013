#include "ostra/inspection/detect/pil_resize.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include <opencv2/core/utility.hpp>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "ostra/core/errors.h"
#include "ostra/core/parallel.h"

namespace ostra::detect {
namespace {

// Pillow's fixed point for 8-bit images: 32 bits less 8 for the sample and 2 for headroom.
constexpr int PRECISION_BITS = 32 - 8 - 2;

double triangle(double x) {
  x = std::fabs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}

struct FixedAxis {
  int ksize = 0;
  std::vector<int> first;
  std::vector<int> count;
  std::vector<std::int32_t> k;
};

FixedAxis to_fixed(const detail::AxisWeights& w) {
  FixedAxis f{w.ksize, w.first, w.count, std::vector<std::int32_t>(w.weights.size())};
  for (std::size_t i = 0; i < w.weights.size(); ++i) {
    const double v = w.weights[i] * (1 << PRECISION_BITS);
    f.k[i] = static_cast<std::int32_t>(v < 0 ? v - 0.5 : v + 0.5);
  }
  return f;
}

inline std::uint8_t clip8(std::int32_t v) {
  if (v >= (1 << PRECISION_BITS << 8)) return 255;
  if (v <= 0) return 0;
  return static_cast<std::uint8_t>(v >> PRECISION_BITS);
}

// The horizontal filter with every target reading exactly `ksize` source samples: the window is
// moved left where it would pass the last sample and its weights shifted to match (the extra taps
// weigh 0), so the inner loop has a fixed length the compiler can unroll. Needs n >= ksize.
struct WindowAxis {
  int ksize = 0;
  std::vector<int> start;
  std::vector<std::int32_t> k;  // per target: ksize weights
};

WindowAxis to_window(const FixedAxis& ax, int n) {
  WindowAxis w{ax.ksize, std::vector<int>(ax.first.size()), std::vector<std::int32_t>(ax.k.size(), 0)};
  for (std::size_t x = 0; x < ax.first.size(); ++x) {
    const int s = std::min(ax.first[x], n - ax.ksize);
    w.start[x] = s;
    const int shift = ax.first[x] - s;
    for (int t = 0; t < ax.count[x]; ++t)
      w.k[x * static_cast<std::size_t>(ax.ksize) + static_cast<std::size_t>(t + shift)] =
          ax.k[x * static_cast<std::size_t>(ax.ksize) + static_cast<std::size_t>(t)];
  }
  return w;
}

// Sanitizer runtimes are set up after ifunc resolvers run, so a clone's resolver would crash
// at load under them: those builds take the plain variant, as do clang builds (the fuzz build),
// since clang 14 cannot clone function templates.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || defined(__clang__)
#define OSTRA_AVX2_CLONES
#else
#define OSTRA_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#endif

template <int CN, int K>
OSTRA_AVX2_CLONES void horizontal_row(const std::uint8_t* in, std::uint8_t* out, int cols, const WindowAxis& ax) {
  for (int x = 0; x < cols; ++x) {
    const std::int32_t* k = &ax.k[static_cast<std::size_t>(x) * K];
    const std::uint8_t* p = in + static_cast<std::size_t>(ax.start[static_cast<std::size_t>(x)]) * CN;
    std::int32_t ss[CN];
    for (int c = 0; c < CN; ++c) ss[c] = 1 << (PRECISION_BITS - 1);
    for (int t = 0; t < K; ++t)
      for (int c = 0; c < CN; ++c) ss[c] += p[t * CN + c] * k[t];
    for (int c = 0; c < CN; ++c) out[x * CN + c] = clip8(ss[c]);
  }
}

template <int CN>
void horizontal_row_any(const std::uint8_t* in, std::uint8_t* out, int cols, const FixedAxis& ax, int from = 0) {
  for (int x = from; x < cols; ++x) {
    const std::int32_t* k = &ax.k[static_cast<std::size_t>(x) * ax.ksize];
    const std::uint8_t* p = in + static_cast<std::size_t>(ax.first[static_cast<std::size_t>(x)]) * CN;
    std::int32_t ss[CN];
    for (int c = 0; c < CN; ++c) ss[c] = 1 << (PRECISION_BITS - 1);
    for (int t = 0; t < ax.count[static_cast<std::size_t>(x)]; ++t, p += CN)
      for (int c = 0; c < CN; ++c) ss[c] += p[c] * k[t];
    for (int c = 0; c < CN; ++c) out[x * CN + c] = clip8(ss[c]);
  }
}

#if defined(__x86_64__)
bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// Three-channel rows with up to 2 * NP taps per target, two targets at a time (one per 128-bit
// lane). Taps are taken in pairs: one byte shuffle puts the pair's three channels side by side as
// 16-bit (t, t+1) pairs, so a 16-bit multiply-add leaves one partial sum per channel and the pairs
// add up lane by lane, with no horizontal reduction. The 22-bit weights do not fit 16 bits, so
// each is split as hi * 2^11 + lo and the two sums recombined: exact, so the bytes equal the
// scalar loop's. `table` holds the split weights (split_pairs); returns how many targets it did,
// stopping where a window's 16-byte loads would pass `avail`; the caller finishes the rest.
template <int I>
__attribute__((target("avx2"), always_inline)) inline void tap_pair(const std::uint8_t* b0, const std::uint8_t* b1,
                                                                    const std::int16_t* w, __m256i& hi, __m256i& lo) {
  constexpr int o = (6 * I) & ~7;  // 16-byte chunk holding bytes 6I .. 6I + 5
  constexpr int s = 6 * I - o;
  const __m256i chunk = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b0 + o))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(b1 + o)), 1);
  // 16-bit lanes: channel 0 of taps 2I and 2I + 1, channel 1 of both, channel 2 of both, zeros.
  const __m256i mask = _mm256_setr_epi8(s, -1, s + 3, -1, s + 1, -1, s + 4, -1, s + 2, -1, s + 5, -1, -1, -1, -1, -1,
                                        s, -1, s + 3, -1, s + 1, -1, s + 4, -1, s + 2, -1, s + 5, -1, -1, -1, -1, -1);
  const __m256i p = _mm256_shuffle_epi8(chunk, mask);
  const std::int16_t* g = w + (I / 4) * 32;
  constexpr int pick = (I % 4) * 0x55;  // the pair's two weights in every 32-bit lane
  const __m256i wh = _mm256_shuffle_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(g)), pick);
  const __m256i wl = _mm256_shuffle_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(g + 16)), pick);
  hi = _mm256_add_epi32(hi, _mm256_madd_epi16(p, wh));
  lo = _mm256_add_epi32(lo, _mm256_madd_epi16(p, wl));
}

// Channel sums of targets x and x + 1 as 32-bit [c0 c1 c2 0 | c0 c1 c2 0], shifted and rounded.
template <int NP, std::size_t... I>
__attribute__((target("avx2"), always_inline)) inline __m256i two_targets(const std::uint8_t* in, const int* start, int x,
                                                                          const std::int16_t* w,
                                                                          std::index_sequence<I...>) {
  const std::uint8_t* b0 = in + static_cast<std::size_t>(start[x]) * 3;
  const std::uint8_t* b1 = in + static_cast<std::size_t>(start[x + 1]) * 3;
  __m256i hi = _mm256_setzero_si256(), lo = _mm256_setzero_si256();
  (tap_pair<static_cast<int>(I)>(b0, b1, w, hi, lo), ...);
  const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(hi, 11), lo),
                                       _mm256_set1_epi32(1 << (PRECISION_BITS - 1)));
  return _mm256_srai_epi32(sum, PRECISION_BITS);
}

template <int NP>
__attribute__((target("avx2"))) int horizontal_row3_pairs(const std::uint8_t* in, std::size_t avail, std::uint8_t* out,
                                                          int cols, const int* start, const std::int16_t* table) {
  constexpr int groups = (NP + 3) / 4;
  constexpr std::size_t reach = static_cast<std::size_t>((6 * (NP - 1)) & ~7) + 16;  // bytes read per window
  const __m128i compact = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  int x = 0;
  for (; x + 4 <= cols; x += 4) {
    if (static_cast<std::size_t>(start[x + 3]) * 3 + reach > avail) break;
    const std::int16_t* w = table + static_cast<std::size_t>(x / 2) * groups * 32;
    const __m256i r01 = two_targets<NP>(in, start, x, w, std::make_index_sequence<NP>{});
    const __m256i r23 = two_targets<NP>(in, start, x + 2, w + groups * 32, std::make_index_sequence<NP>{});
    // Saturating packs clip to 0..255 as clip8 does. Lane 0 holds targets x, x + 2 and lane 1
    // targets x + 1, x + 3, four bytes each.
    const __m256i b = _mm256_packus_epi16(_mm256_packs_epi32(r01, r23), _mm256_setzero_si256());
    const __m128i four = _mm_unpacklo_epi32(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1));
    const __m128i px = _mm_shuffle_epi8(four, compact);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x * 3), px);
    const std::uint32_t tail = static_cast<std::uint32_t>(_mm_extract_epi32(px, 2));
    std::memcpy(out + x * 3 + 8, &tail, 4);
  }
  return x;
}

using Row3Fn = int (*)(const std::uint8_t*, std::size_t, std::uint8_t*, int, const int*, const std::int16_t*);

Row3Fn row3_kernel(int pairs) {
  switch (pairs) {
    case 1: return horizontal_row3_pairs<1>;
    case 2: return horizontal_row3_pairs<2>;
    case 3: return horizontal_row3_pairs<3>;
    case 4: return horizontal_row3_pairs<4>;
    case 5: return horizontal_row3_pairs<5>;
    case 6: return horizontal_row3_pairs<6>;
    case 7: return horizontal_row3_pairs<7>;
    case 8: return horizontal_row3_pairs<8>;
    default: return nullptr;
  }
}

// The window weights laid out for horizontal_row3_pairs: per pair of targets and per group of 8
// taps, the hi parts of both targets (16 + 16 x 16 bits), then the lo parts. Zero past ksize.
std::vector<std::int16_t> split_pairs(const WindowAxis& ax, int pairs) {
  const std::size_t cols = ax.start.size();
  const std::size_t groups = static_cast<std::size_t>(pairs + 3) / 4;
  std::vector<std::int16_t> out((cols + 1) / 2 * groups * 32, 0);
  for (std::size_t x = 0; x < cols; ++x)
    for (int t = 0; t < ax.ksize; ++t) {
      const std::int32_t k = ax.k[x * static_cast<std::size_t>(ax.ksize) + static_cast<std::size_t>(t)];
      assert(k >= 0 && k <= (1 << PRECISION_BITS));  // bilinear weights are never negative
      const std::size_t at = x / 2 * groups * 32 + static_cast<std::size_t>(t / 8) * 32 + (x % 2) * 8 +
                             static_cast<std::size_t>(t % 8);
      out[at] = static_cast<std::int16_t>(k >> 11);
      out[at + 16] = static_cast<std::int16_t>(k & 0x7FF);
    }
  return out;
}

// One output row of the vertical pass, 32 samples at a time with the sums held in registers.
// Returns how many samples it did (a multiple of 32); the caller finishes the rest.
__attribute__((target("avx2"))) int vertical_row_avx2(const std::uint8_t* const* rows, const std::int32_t* k, int taps,
                                                      std::uint8_t* out, int n) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i a0 = _mm256_set1_epi32(1 << (PRECISION_BITS - 1)), a1 = a0, a2 = a0, a3 = a0;
    for (int t = 0; t < taps; ++t) {
      const std::uint8_t* p = rows[t] + i;
      const __m256i w = _mm256_set1_epi32(k[t]);
#define OSTRA_AT(j) _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8 * (j))))
      a0 = _mm256_add_epi32(a0, _mm256_mullo_epi32(OSTRA_AT(0), w));
      a1 = _mm256_add_epi32(a1, _mm256_mullo_epi32(OSTRA_AT(1), w));
      a2 = _mm256_add_epi32(a2, _mm256_mullo_epi32(OSTRA_AT(2), w));
      a3 = _mm256_add_epi32(a3, _mm256_mullo_epi32(OSTRA_AT(3), w));
#undef OSTRA_AT
    }
    const __m256i s01 = _mm256_packs_epi32(_mm256_srai_epi32(a0, PRECISION_BITS), _mm256_srai_epi32(a1, PRECISION_BITS));
    const __m256i s23 = _mm256_packs_epi32(_mm256_srai_epi32(a2, PRECISION_BITS), _mm256_srai_epi32(a3, PRECISION_BITS));
    // Lane 0 holds samples 0-3, 8-11, 16-19, 24-27 and lane 1 the others, 4 bytes a group.
    const __m256i b = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(s01, s23), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), b);
  }
  return i;
}
#endif

// One output row of the vertical pass, plain loop (also finishes what the AVX2 loop leaves).
void vertical_row_plain(const std::uint8_t* const* rows, const std::int32_t* k, int taps, std::uint8_t* out, int from,
                        int n) {
  for (int i = from; i < n; ++i) {
    std::int32_t ss = 1 << (PRECISION_BITS - 1);
    for (int t = 0; t < taps; ++t) ss += rows[t][i] * k[t];
    out[i] = clip8(ss);
  }
}

// The horizontal filter of one image, chosen once per call and then run row by row.
class Horizontal {
 public:
  Horizontal(const FixedAxis& ax, int in_cols, int channels) : ax_(ax), cn_(channels) {
    if (in_cols >= ax.ksize) {
      switch (ax.ksize) {  // shrink factors up to 6 get an unrolled loop
#define OSTRA_K(K)                                                        \
  case K:                                                                 \
    fixed_ = cn_ == 1   ? horizontal_row<1, K>                            \
             : cn_ == 2 ? horizontal_row<2, K>                            \
             : cn_ == 3 ? horizontal_row<3, K>                            \
                        : horizontal_row<4, K>;                           \
    break;
        OSTRA_K(3) OSTRA_K(5) OSTRA_K(7) OSTRA_K(9) OSTRA_K(11) OSTRA_K(13)
#undef OSTRA_K
        default: break;
      }
      win_ = to_window(ax, in_cols);
    }
#if defined(__x86_64__)
    if (cn_ == 3 && in_cols >= ax.ksize && cpu_has_avx2()) {
      const int pairs = (ax.ksize + 1) / 2;
      simd3_ = row3_kernel(pairs);
      if (simd3_) {
        if (win_.start.empty()) win_ = to_window(ax, in_cols);
        table_ = split_pairs(win_, pairs);
      }
    }
#endif
  }

  // Resamples the row at `in` (with `avail` bytes readable from it) into `out`.
  void run(const std::uint8_t* in, std::size_t avail, std::uint8_t* out) const {
    const int cols = static_cast<int>(ax_.first.size());
#if defined(__x86_64__)
    if (simd3_) {
      const int done = simd3_(in, avail, out, cols, win_.start.data(), table_.data());
      if (done < cols) any(in, out, cols, done);
      return;
    }
#endif
    if (fixed_)
      fixed_(in, out, cols, win_);
    else
      any(in, out, cols, 0);
  }

 private:
  void any(const std::uint8_t* in, std::uint8_t* out, int cols, int from) const {
    switch (cn_) {
      case 1: return horizontal_row_any<1>(in, out, cols, ax_, from);
      case 2: return horizontal_row_any<2>(in, out, cols, ax_, from);
      case 3: return horizontal_row_any<3>(in, out, cols, ax_, from);
      default: return horizontal_row_any<4>(in, out, cols, ax_, from);
    }
  }

  const FixedAxis& ax_;
  int cn_;
  void (*fixed_)(const std::uint8_t*, std::uint8_t*, int, const WindowAxis&) = nullptr;
  WindowAxis win_;
#if defined(__x86_64__)
  Row3Fn simd3_ = nullptr;
  std::vector<std::int16_t> table_;
#endif
};

void vertical_row(const std::uint8_t* const* rows, const std::int32_t* k, int taps, std::uint8_t* out, int n) {
  int done = 0;
#if defined(__x86_64__)
  if (cpu_has_avx2()) done = vertical_row_avx2(rows, k, taps, out, n);
#endif
  vertical_row_plain(rows, k, taps, out, done, n);
}

// Output rows are cut into bands, one task each; a band resamples along x only the source rows its
// own rows read, into a ring of ksize rows, so the intermediate stays in cache. Neighbouring bands
// both resample the few rows they share: rows are independent, so the result does not depend on
// how the rows are split.
int band_count(int rows) { return std::max(1, std::min(cv::getNumThreads(), rows / 32)); }

}  // namespace

namespace detail {

AxisWeights bilinear_weights(int in_size, int out_size) {
  // Same double arithmetic and truncations as Pillow's precompute_coeffs, so that the rounded
  // fixed-point weights agree with it exactly.
  const double scale = static_cast<double>(in_size) / out_size;
  const double filterscale = scale < 1.0 ? 1.0 : scale;
  const double support = 1.0 * filterscale;
  AxisWeights w;
  w.ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
  w.first.resize(static_cast<std::size_t>(out_size));
  w.count.resize(static_cast<std::size_t>(out_size));
  w.weights.assign(static_cast<std::size_t>(out_size) * w.ksize, 0.0);
  const double ss = 1.0 / filterscale;
  for (int i = 0; i < out_size; ++i) {
    const double center = (i + 0.5) * scale;
    int xmin = static_cast<int>(center - support + 0.5);
    if (xmin < 0) xmin = 0;
    int xmax = static_cast<int>(center + support + 0.5);
    if (xmax > in_size) xmax = in_size;
    xmax -= xmin;
    double* k = &w.weights[static_cast<std::size_t>(i) * w.ksize];
    double total = 0.0;
    for (int x = 0; x < xmax; ++x) {
      k[x] = triangle((x + xmin - center + 0.5) * ss);
      total += k[x];
    }
    if (total != 0.0)
      for (int x = 0; x < xmax; ++x) k[x] /= total;
    w.first[static_cast<std::size_t>(i)] = xmin;
    w.count[static_cast<std::size_t>(i)] = xmax;
  }
  return w;
}

}  // namespace detail

namespace detail {

void resize_rows(const cv::Mat& image, int width, int height, const RowSink& sink) {
  if (image.empty() || image.dims != 2)
    throw ValueError("antialias_bilinear_resize: the image is empty or not two-dimensional");
  if (image.depth() != CV_8U || image.channels() > 4)
    throw ValueError("antialias_bilinear_resize: needs 8-bit samples with 1 to 4 channels, got " +
                     cv::typeToString(image.type()));
  if (width < 1 || height < 1)
    throw ValueError("antialias_bilinear_resize: target size must be at least 1 x 1, got " +
                     std::to_string(width) + " x " + std::to_string(height));
  const bool need_h = width != image.cols;
  const bool need_v = height != image.rows;
  if (!need_h && !need_v) {
    parallel_for(cv::Range(0, image.rows), [&](const cv::Range& r) {
      for (int y = r.start; y < r.end; ++y) sink(y, image.ptr<std::uint8_t>(y));
    });
    return;
  }

  const int cn = image.channels();
  const std::size_t row_bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(cn);
  const FixedAxis hx = to_fixed(bilinear_weights(image.cols, width));
  const FixedAxis vy = to_fixed(bilinear_weights(image.rows, height));
  const Horizontal horizontal(hx, image.cols, cn);
  const auto readable = [&](int y) { return static_cast<std::size_t>(image.dataend - image.ptr<std::uint8_t>(y)); };
  const int bands = band_count(height);
  parallel_for(cv::Range(0, bands), [&](const cv::Range& r) {
    std::vector<std::uint8_t> line(row_bytes);
    for (int band = r.start; band < r.end; ++band) {
      const int y0 = static_cast<int>(static_cast<long long>(height) * band / bands);
      const int y1 = static_cast<int>(static_cast<long long>(height) * (band + 1) / bands);
      if (!need_v) {
        for (int y = y0; y < y1; ++y) {
          horizontal.run(image.ptr<std::uint8_t>(y), readable(y), line.data());
          sink(y, line.data());
        }
        continue;
      }
      // Ring of resampled source rows: row s lives in slot s % ksize. Targets read rows in
      // ascending order and at most ksize of them, so a slot is reused only once it is no
      // longer needed.
      const std::size_t ring_rows = static_cast<std::size_t>(vy.ksize);
      std::vector<std::uint8_t> ring(need_h ? ring_rows * row_bytes : 0);
      std::vector<const std::uint8_t*> rows(ring_rows);
      int next = vy.first[static_cast<std::size_t>(y0)];
      for (int y = y0; y < y1; ++y) {
        const std::size_t i = static_cast<std::size_t>(y);
        const int first = vy.first[i], count = vy.count[i];
        for (; need_h && next < first + count; ++next)
          horizontal.run(image.ptr<std::uint8_t>(next), readable(next),
                         &ring[static_cast<std::size_t>(next) % ring_rows * row_bytes]);
        for (int t = 0; t < count; ++t) {
          const int s = first + t;
          rows[static_cast<std::size_t>(t)] =
              need_h ? &ring[static_cast<std::size_t>(s) % ring_rows * row_bytes] : image.ptr<std::uint8_t>(s);
        }
        vertical_row(rows.data(), &vy.k[i * ring_rows], count, line.data(), static_cast<int>(row_bytes));
        sink(y, line.data());
      }
    }
  }, bands);
}

cv::Mat reference_resize(const cv::Mat& image, int width, int height) {
  CV_Assert(!image.empty() && image.depth() == CV_8U && image.channels() <= 4 && width > 0 && height > 0);
  const int cn = image.channels();
  const FixedAxis hx = to_fixed(bilinear_weights(image.cols, width));
  const FixedAxis vy = to_fixed(bilinear_weights(image.rows, height));
  cv::Mat tmp(image.rows, width, image.type());
  for (int y = 0; y < image.rows; ++y) {
    const std::uint8_t* in = image.ptr<std::uint8_t>(y);
    std::uint8_t* out = tmp.ptr<std::uint8_t>(y);
    switch (cn) {
      case 1: horizontal_row_any<1>(in, out, width, hx); break;
      case 2: horizontal_row_any<2>(in, out, width, hx); break;
      case 3: horizontal_row_any<3>(in, out, width, hx); break;
      default: horizontal_row_any<4>(in, out, width, hx); break;
    }
  }
  cv::Mat out(height, width, image.type());
  std::vector<const std::uint8_t*> rows(static_cast<std::size_t>(vy.ksize));
  for (int y = 0; y < height; ++y) {
    const std::size_t i = static_cast<std::size_t>(y);
    for (int t = 0; t < vy.count[i]; ++t) rows[static_cast<std::size_t>(t)] = tmp.ptr<std::uint8_t>(vy.first[i] + t);
    vertical_row_plain(rows.data(), &vy.k[i * static_cast<std::size_t>(vy.ksize)], vy.count[i], out.ptr<std::uint8_t>(y),
                       0, width * cn);
  }
  return out;
}

}  // namespace detail

cv::Mat antialias_bilinear_resize(const cv::Mat& image, int width, int height) {
  cv::Mat out;
  if (!image.empty() && width > 0 && height > 0) out.create(height, width, image.type());
  const std::size_t row_bytes = static_cast<std::size_t>(width) * image.elemSize();
  detail::resize_rows(image, width, height,
                      [&](int y, const std::uint8_t* row) { std::memcpy(out.ptr<std::uint8_t>(y), row, row_bytes); });
  return out;
}

}  // namespace ostra::detect
