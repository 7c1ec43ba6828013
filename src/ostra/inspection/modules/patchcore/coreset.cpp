#include "ostra/inspection/modules/patchcore/coreset.h"

#include <algorithm>
#include <barrier>
#include <cmath>
#include <cstring>
#include <latch>
#include <limits>
#include <random>
#include <thread>

#include "ostra/core/errors.h"
#include "ostra/core/pyfmt.h"

namespace ostra::patchcore {
namespace {

using v4 = float __attribute__((vector_size(16)));

inline v4 load4(const float* p) {
  v4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Squared distance with a fixed summation order (four 4-lane accumulators, then a fixed tree),
// so every caller and every thread count gets the same bits.
inline float sq_dist(const float* a, const float* b, int c) {
  v4 s0 = {0, 0, 0, 0}, s1 = s0, s2 = s0, s3 = s0;
  int j = 0;
  for (; j + 16 <= c; j += 16) {
    v4 d0 = load4(a + j) - load4(b + j);
    v4 d1 = load4(a + j + 4) - load4(b + j + 4);
    v4 d2 = load4(a + j + 8) - load4(b + j + 8);
    v4 d3 = load4(a + j + 12) - load4(b + j + 12);
    s0 += d0 * d0;
    s1 += d1 * d1;
    s2 += d2 * d2;
    s3 += d3 * d3;
  }
  float tail = 0.0f;
  for (; j < c; ++j) {
    float d = a[j] - b[j];
    tail += d * d;
  }
  v4 s = (s0 + s1) + (s2 + s3);
  return ((s[0] + s[1]) + (s[2] + s[3])) + tail;
}

// numpy's argmax order: the first NaN wins, else the first largest value.
inline bool beats(float v, float best) {
  if (std::isnan(v)) return !std::isnan(best);
  return !std::isnan(best) && v > best;
}

struct Best {
  float value = -std::numeric_limits<float>::infinity();
  std::int64_t index = -1;
};

// Updates the running minima of rows [lo, hi) with their distance to `point` and returns the
// first maximum of the updated minima in that range.
Best update_range(const float* data, int c, float* min_dist, std::int64_t lo, std::int64_t hi, const float* point,
                  bool first) {
  Best best;
  for (std::int64_t i = lo; i < hi; ++i) {
    float d = std::sqrt(sq_dist(data + i * c, point, c));
    float m = min_dist[i];
    if (first || std::isnan(d) || d < m) m = d;  // np.minimum: NaN propagates
    min_dist[i] = m;
    if (best.index < 0 || beats(m, best.value)) best = {m, i};
  }
  return best;
}

}  // namespace

namespace detail {

std::int64_t coreset_target(std::int64_t n, double ratio, std::int64_t max_size) {
  double r = py::round_half_even(static_cast<double>(n) * ratio);
  double m = std::min(static_cast<double>(max_size), std::max(1.0, r));
  return static_cast<std::int64_t>(m);
}

std::int64_t start_row(std::int64_t seed, std::int64_t n) {
  std::mt19937_64 gen(static_cast<std::uint64_t>(seed));
  unsigned __int128 x = static_cast<unsigned __int128>(gen()) * static_cast<std::uint64_t>(n);
  return static_cast<std::int64_t>(x >> 64);
}

unsigned default_threads(std::int64_t n) {
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  // Below a few thousand rows a step costs less than waking the threads.
  std::int64_t by_rows = std::max<std::int64_t>(1, n / 4096);
  return static_cast<unsigned>(std::min<std::int64_t>(hw, by_rows));
}

cv::Mat dist_to(const cv::Mat& feats, const float* point) {
  CV_Assert(feats.type() == CV_32FC1 && feats.isContinuous());
  cv::Mat out(feats.rows, 1, CV_32F);
  const float* data = feats.ptr<float>();
  for (int i = 0; i < feats.rows; ++i) {
    out.at<float>(i) = std::sqrt(sq_dist(data + static_cast<std::int64_t>(i) * feats.cols, point, feats.cols));
  }
  return out;
}

std::vector<std::int64_t> select_rows(const cv::Mat& feats, std::int64_t count, std::int64_t seed, unsigned threads) {
  CV_Assert(feats.type() == CV_32FC1 && feats.isContinuous() && feats.rows > 0);
  const std::int64_t n = feats.rows;
  const int c = feats.cols;
  const float* data = feats.ptr<float>();
  std::vector<std::int64_t> selected;
  selected.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 1)));
  selected.push_back(start_row(seed, n));
  const std::int64_t phases = count - 1;  // each phase covers the last chosen row, then picks one
  if (phases <= 0) return selected;

  if (threads == 0) threads = default_threads(n);
  threads = static_cast<unsigned>(std::clamp<std::int64_t>(threads, 1, n));
  std::vector<float> min_dist(static_cast<std::size_t>(n));
  std::vector<Best> partial(threads);

  // Runs once per phase after every worker has reported its range: the ranges are combined in
  // ascending order, which keeps numpy's first-maximum rule whatever the thread count.
  auto pick = [&]() noexcept {
    Best best;
    for (const Best& b : partial) {
      if (b.index >= 0 && (best.index < 0 || beats(b.value, best.value))) best = b;
    }
    selected.push_back(best.index);
  };

  unsigned workers = threads;  // final count, known before anyone starts
  std::latch ready(1);
  std::unique_ptr<std::barrier<decltype(pick)>> sync;
  auto work = [&](unsigned w) {
    ready.wait();
    const std::int64_t lo = n * w / workers, hi = n * (w + 1) / workers;
    for (std::int64_t p = 0; p < phases; ++p) {
      const float* point = data + selected.back() * c;
      partial[w] = update_range(data, c, min_dist.data(), lo, hi, point, p == 0);
      sync->arrive_and_wait();
    }
  };

  std::vector<std::jthread> pool;
  try {
    for (unsigned w = 1; w < threads; ++w) pool.emplace_back(work, w);
  } catch (const std::system_error&) {
    // Fewer threads than wished: the ones started take the whole range between them.
  }
  workers = static_cast<unsigned>(pool.size()) + 1;
  partial.resize(workers);
  sync = std::make_unique<std::barrier<decltype(pick)>>(workers, pick);
  ready.count_down();
  work(0);
  pool.clear();  // joins
  return selected;
}

}  // namespace detail

cv::Mat greedy_coreset(const cv::Mat& features, double ratio, std::int64_t max_size, const std::string& device,
                       std::int64_t seed) {
  (void)device;  // the selection always runs on the CPU
  const std::int64_t n = features.dims >= 1 ? features.size[0] : 0;
  const std::int64_t m = detail::coreset_target(n, ratio, max_size);
  if (n <= m) return features;

  if (features.dims != 2 || features.channels() != 1) {
    std::string shape;
    for (int i = 0; i < features.dims; ++i) shape += (i ? ", " : "") + std::to_string(features.size[i]);
    if (features.channels() != 1) shape += ", " + std::to_string(features.channels());
    throw ValueError("greedy_coreset: features must be a 2-D array (rows x channels), got shape (" + shape + ")");
  }
  cv::Mat feats = features;
  if (feats.depth() != CV_32F) {
    features.convertTo(feats, CV_32F);
  } else if (!feats.isContinuous()) {
    feats = features.clone();
  }
  const std::vector<std::int64_t> rows = detail::select_rows(feats, std::max<std::int64_t>(m, 1), seed);

  cv::Mat out(static_cast<int>(rows.size()), features.cols, features.type());
  for (std::size_t i = 0; i < rows.size(); ++i) features.row(static_cast<int>(rows[i])).copyTo(out.row(static_cast<int>(i)));
  return out;
}

}  // namespace ostra::patchcore
