#include "ostra/inspection/detect/pil_resize.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include <opencv2/core/utility.hpp>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "ostra/core/errors.h"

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

template <int CN, int K>
__attribute__((target_clones("avx2", "default"))) void horizontal_row(const std::uint8_t* in, std::uint8_t* out, int cols, const WindowAxis& ax) {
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
// Three-channel rows with at most 8 taps per target: the window's 24 bytes are sorted by channel
// with byte shuffles and each channel's dot product taken with 16-bit multiply-adds. The 22-bit
// weights do not fit 16 bits, so each is split as hi * 2^11 + lo and the two sums recombined:
// exact, so the bytes equal the scalar loop's. Returns how many targets it did (it stops where
// 24 bytes could not be read); the caller finishes the rest.
__attribute__((target("avx2"))) int horizontal_row3_k8(const std::uint8_t* in, std::size_t avail, std::uint8_t* out,
                                                       int cols, const WindowAxis& ax,
                                                       const std::vector<std::int16_t>& split) {
  // Channel 0 taps into bytes 0..7 and channel 1 taps into bytes 8..15 (from the first 16 bytes
  // and from bytes 8..23), channel 2 taps into bytes 0..7 of a second vector.
  const __m128i a01 = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1);
  const __m128i b01 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 10, 13, -1, -1, -1, -1, -1, 8, 11, 14);
  const __m128i a2 = _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i b2 = _mm_setr_epi8(-1, -1, -1, -1, -1, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1);
  int x = 0;
  for (; x < cols; ++x) {
    const std::size_t off = static_cast<std::size_t>(ax.start[static_cast<std::size_t>(x)]) * 3;
    if (off + 24 > avail) break;
    const __m128i lo16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + off));
    const __m128i hi16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + off + 8));
    const __m128i c01 = _mm_or_si128(_mm_shuffle_epi8(lo16, a01), _mm_shuffle_epi8(hi16, b01));
    const __m128i c2 = _mm_or_si128(_mm_shuffle_epi8(lo16, a2), _mm_shuffle_epi8(hi16, b2));
    const __m256i p01 = _mm256_cvtepu8_epi16(c01);  // 16 x i16: c0 taps 0..7, c1 taps 0..7
    const __m256i p2 = _mm256_cvtepu8_epi16(c2);    // c2 taps 0..7, then zeros
    // split: per target 16 hi weights then 16 lo weights (each 8 taps, repeated for two channels)
    const std::int16_t* w = &split[static_cast<std::size_t>(x) * 32];
    const __m256i wh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
    const __m256i wl = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16));
    const __m256i s01 = _mm256_add_epi32(_mm256_slli_epi32(_mm256_madd_epi16(p01, wh), 11), _mm256_madd_epi16(p01, wl));
    const __m256i s2 = _mm256_add_epi32(_mm256_slli_epi32(_mm256_madd_epi16(p2, wh), 11), _mm256_madd_epi16(p2, wl));
    // Lanes 0..3 of s01 sum to channel 0, lanes 4..7 to channel 1, lanes 0..3 of s2 to channel 2.
    const __m128i h01 = _mm_hadd_epi32(_mm256_castsi256_si128(s01), _mm256_extracti128_si256(s01, 1));
    const __m128i h2 = _mm_hadd_epi32(_mm256_castsi256_si128(s2), _mm_setzero_si128());
    const __m128i q = _mm_hadd_epi32(h01, h2);  // channel 0, 1, 2, 0
    const __m128i v = _mm_add_epi32(q, _mm_set1_epi32(1 << (PRECISION_BITS - 1)));
    const __m128i c = _mm_min_epi32(_mm_max_epi32(_mm_srai_epi32(v, PRECISION_BITS), _mm_setzero_si128()), _mm_set1_epi32(255));
    out[x * 3] = static_cast<std::uint8_t>(_mm_extract_epi32(c, 0));
    out[x * 3 + 1] = static_cast<std::uint8_t>(_mm_extract_epi32(c, 1));
    out[x * 3 + 2] = static_cast<std::uint8_t>(_mm_extract_epi32(c, 2));
  }
  return x;
}

// The weights of a window of at most 8 taps split for horizontal_row3_k8.
std::vector<std::int16_t> split_weights(const WindowAxis& ax) {
  const std::size_t cols = ax.start.size();
  std::vector<std::int16_t> out(cols * 32, 0);
  for (std::size_t x = 0; x < cols; ++x)
    for (int t = 0; t < ax.ksize; ++t) {
      const std::int32_t k = ax.k[x * static_cast<std::size_t>(ax.ksize) + static_cast<std::size_t>(t)];
      assert(k >= 0 && k <= (1 << PRECISION_BITS));  // bilinear weights are never negative
      const auto hi = static_cast<std::int16_t>(k >> 11), lo = static_cast<std::int16_t>(k & 0x7FF);
      for (int half = 0; half < 2; ++half) {
        out[x * 32 + static_cast<std::size_t>(half * 8 + t)] = hi;
        out[x * 32 + 16 + static_cast<std::size_t>(half * 8 + t)] = lo;
      }
    }
  return out;
}

bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// Rows [row0, row0 + dst.rows) of `src` resampled along x into `dst`.
template <int CN>
void horizontal(const cv::Mat& src, int row0, const FixedAxis& ax, cv::Mat& dst) {
  using RowFn = void (*)(const std::uint8_t*, std::uint8_t*, int, const WindowAxis&);
  RowFn fixed = nullptr;
  if (src.cols >= ax.ksize) {
    switch (ax.ksize) {  // shrink factors up to 6 get an unrolled loop
      case 3: fixed = horizontal_row<CN, 3>; break;
      case 5: fixed = horizontal_row<CN, 5>; break;
      case 7: fixed = horizontal_row<CN, 7>; break;
      case 9: fixed = horizontal_row<CN, 9>; break;
      case 11: fixed = horizontal_row<CN, 11>; break;
      case 13: fixed = horizontal_row<CN, 13>; break;
      default: break;
    }
  }
  const WindowAxis win = fixed ? to_window(ax, src.cols) : WindowAxis{};
#if defined(__x86_64__)
  const bool simd = fixed && CN == 3 && ax.ksize <= 8 && cpu_has_avx2();
  const std::vector<std::int16_t> split = simd ? split_weights(win) : std::vector<std::int16_t>{};
#endif
  cv::parallel_for_(cv::Range(0, dst.rows), [&](const cv::Range& r) {
    for (int y = r.start; y < r.end; ++y) {
      const std::uint8_t* in = src.ptr<std::uint8_t>(y + row0);
      std::uint8_t* out = dst.ptr<std::uint8_t>(y);
#if defined(__x86_64__)
      if (simd) {
        const int done = horizontal_row3_k8(in, static_cast<std::size_t>(src.dataend - in), out, dst.cols, win, split);
        if (done < dst.cols) horizontal_row_any<CN>(in, out, dst.cols, ax, done);
        continue;
      }
#endif
      if (fixed)
        fixed(in, out, dst.cols, win);
      else
        horizontal_row_any<CN>(in, out, dst.cols, ax);
    }
  });
}

// One output row of the vertical pass: contiguous samples, so AVX2 (where the CPU has it) does
// eight 32-bit multiply-adds at a time.
__attribute__((target_clones("avx2", "default"))) void vertical_row(const std::uint8_t* const* rows,
                                                                    const std::int32_t* k, int taps,
                                                                    std::int32_t* acc, std::uint8_t* out, int n) {
  for (int i = 0; i < n; ++i) acc[i] = 1 << (PRECISION_BITS - 1);
  for (int t = 0; t < taps; ++t) {
    const std::uint8_t* in = rows[t];
    const std::int32_t w = k[t];
    for (int i = 0; i < n; ++i) acc[i] += in[i] * w;
  }
  for (int i = 0; i < n; ++i) out[i] = clip8(acc[i]);
}

// Resamples `src` along y, handing each finished row to `sink`.
void vertical(const cv::Mat& src, const FixedAxis& ax, int rows_out, const detail::RowSink& sink) {
  const int n = src.cols * src.channels();
  cv::parallel_for_(cv::Range(0, rows_out), [&](const cv::Range& r) {
    std::vector<std::int32_t> acc(static_cast<std::size_t>(n));
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
    std::vector<const std::uint8_t*> rows(static_cast<std::size_t>(ax.ksize));
    for (int y = r.start; y < r.end; ++y) {
      const std::size_t i = static_cast<std::size_t>(y);
      for (int t = 0; t < ax.count[i]; ++t) rows[static_cast<std::size_t>(t)] = src.ptr<std::uint8_t>(ax.first[i] + t);
      vertical_row(rows.data(), &ax.k[i * static_cast<std::size_t>(ax.ksize)], ax.count[i], acc.data(), out.data(), n);
      sink(y, out.data());
    }
  });
}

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
  const auto each_row = [&](const cv::Mat& m) {
    cv::parallel_for_(cv::Range(0, m.rows), [&](const cv::Range& r) {
      for (int y = r.start; y < r.end; ++y) sink(y, m.ptr<std::uint8_t>(y));
    });
  };
  if (!need_h && !need_v) return each_row(image);

  const FixedAxis hx = to_fixed(bilinear_weights(image.cols, width));
  FixedAxis vy = to_fixed(bilinear_weights(image.rows, height));
  cv::Mat tmp = image;
  if (need_h) {
    // Only the source rows the vertical pass reads are resampled along x.
    const int row_first = vy.first.front();
    const int row_last = vy.first.back() + vy.count.back();
    for (int& f : vy.first) f -= row_first;
    tmp = cv::Mat(row_last - row_first, width, image.type());
    switch (image.channels()) {
      case 1: horizontal<1>(image, row_first, hx, tmp); break;
      case 2: horizontal<2>(image, row_first, hx, tmp); break;
      case 3: horizontal<3>(image, row_first, hx, tmp); break;
      default: horizontal<4>(image, row_first, hx, tmp); break;
    }
  }
  if (!need_v) return each_row(tmp);
  vertical(tmp, vy, height, sink);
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
