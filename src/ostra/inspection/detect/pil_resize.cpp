#include "ostra/inspection/detect/pil_resize.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include <opencv2/core/utility.hpp>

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
void horizontal_row_any(const std::uint8_t* in, std::uint8_t* out, int cols, const FixedAxis& ax) {
  for (int x = 0; x < cols; ++x) {
    const std::int32_t* k = &ax.k[static_cast<std::size_t>(x) * ax.ksize];
    const std::uint8_t* p = in + static_cast<std::size_t>(ax.first[static_cast<std::size_t>(x)]) * CN;
    std::int32_t ss[CN];
    for (int c = 0; c < CN; ++c) ss[c] = 1 << (PRECISION_BITS - 1);
    for (int t = 0; t < ax.count[static_cast<std::size_t>(x)]; ++t, p += CN)
      for (int c = 0; c < CN; ++c) ss[c] += p[c] * k[t];
    for (int c = 0; c < CN; ++c) out[x * CN + c] = clip8(ss[c]);
  }
}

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
  cv::parallel_for_(cv::Range(0, dst.rows), [&](const cv::Range& r) {
    for (int y = r.start; y < r.end; ++y) {
      const std::uint8_t* in = src.ptr<std::uint8_t>(y + row0);
      std::uint8_t* out = dst.ptr<std::uint8_t>(y);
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
