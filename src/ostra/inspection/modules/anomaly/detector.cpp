/*
 * Turns a feature map into one anomaly score and chooses the threshold to hold it against.
 * score_map() measures the map against the bank and image_score() reduces the result to a number.
 * From such scores auto_threshold() needs good images only, while calibrate_with_defects() runs
 * youden_search() when both lists have scores and otherwise falls back to auto_threshold().
 */
#include "ostra/inspection/modules/anomaly/detector.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include <opencv2/imgproc.hpp>

#include "ostra/core/errors.h"
#include "ostra/core/pyfmt.h"

namespace ostra::anomaly {
namespace {

std::string shape_text(const cv::Mat& m) {
  std::string s = "(";
  for (int i = 0; i < m.dims; ++i) s += (i ? ", " : "") + std::to_string(m.size[i]);
  if (m.channels() > 1) s += ", " + std::to_string(m.channels());
  return s + ")";
}

// The bank array as `depth`, expanded from 1x1 to the feature's size when needed.
cv::Mat broadcast(const cv::Mat& a, const cv::Mat& feature, int depth) {
  if (a.channels() != 1 || a.dims != 2 || (a.size() != feature.size() && a.total() != 1)) {
    throw ValueError("operands could not be broadcast together with shapes " + shape_text(feature) + " " +
                     shape_text(a));
  }
  cv::Mat out;
  a.convertTo(out, depth);
  if (out.size() != feature.size()) {
    // The element is read with the type that matches depth, which score_map() sets to CV_64F or
    // CV_32F and nothing else.
    const double v = depth == CV_64F ? out.at<double>(0) : static_cast<double>(out.at<float>(0));
    out = cv::Mat(feature.size(), depth, cv::Scalar(v));
  }
  return out;
}

// All four matrices must already have T's depth and the size of f, because ptr<T>() reinterprets
// the raw rows without converting. score_map() ensures this through convertTo() and broadcast().
template <typename T>
void zscore(const cv::Mat& f, const cv::Mat& m, const cv::Mat& s, cv::Mat& z) {
  for (int i = 0; i < f.rows; ++i) {
    const T* fp = f.ptr<T>(i);
    const T* mp = m.ptr<T>(i);
    const T* sp = s.ptr<T>(i);
    T* zp = z.ptr<T>(i);
    for (int j = 0; j < f.cols; ++j) zp[j] = std::abs(fp[j] - mp[j]) / sp[j];
  }
}

template <typename T>
double top_mean(const cv::Mat& amap, double top_percent) {
  // A map cut out of a larger one has gaps between its rows; the clone closes them, since the copy
  // into v reads n consecutive values.
  cv::Mat flat = amap.isContinuous() ? amap : amap.clone();
  const std::size_t n = flat.total();
  if (n == 0) throw ValueError("image_score: the anomaly map is empty");
  // A 128 x 128 map has 16384 values, so 1 per cent is 163.84 and k is 163. A 5 x 5 map gives
  // 0.25, which is raised to 1 so that the mean never divides by zero.
  const double kk = std::trunc(static_cast<double>(n) * top_percent / 100.0);
  const std::size_t k = kk < 1.0 ? 1 : static_cast<std::size_t>(kk);
  if (k > n) {
    throw ValueError("image_score: top_percent " + py::float_repr(top_percent) + " selects " + std::to_string(k) +
                     " of " + std::to_string(n) + " values (at most 100 per cent)");
  }
  const T* p = flat.ptr<T>();
  std::vector<T> v(p, p + n);
  // Descending, NaN first: a NaN anywhere in the top makes the score NaN.
  auto greater = [](T a, T b) { return std::isnan(a) ? !std::isnan(b) : (!std::isnan(b) && a > b); };
  // Only the split matters: the k largest values end up in the first k places in no particular
  // order, which is enough for a sum and cheaper than a full sort. The position k - 1 is valid
  // because k lies between 1 and n here.
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k - 1), v.end(), greater);
  double sum = 0.0;
  for (std::size_t i = 0; i < k; ++i) sum += static_cast<double>(v[i]);
  // The sum runs in double, but the mean is rounded to T, so a float32 map gives a score of
  // float32 precision.
  return static_cast<double>(static_cast<T>(sum / static_cast<double>(k)));
}

// Needs a non-empty list, as it divides by the size; auto_threshold() returns before the call when
// there are no scores.
double mean_of(const std::vector<double>& v) {
  return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

}  // namespace

cv::Mat score_map(const cv::Mat& feature, const FeatureBank& bank) {
  if (feature.channels() != 1 || feature.dims != 2) {
    throw ValueError("score_map: the feature map must be 2-D single-channel, got shape " + shape_text(feature));
  }
  // One float64 input moves the whole calculation to float64. FeatureBank's constructor stores
  // float32, but its fields are public, so the bank's depths are looked at too.
  const bool wide = feature.depth() == CV_64F || bank.mean.depth() == CV_64F || bank.std.depth() == CV_64F;
  const int depth = wide ? CV_64F : CV_32F;
  cv::Mat f;
  feature.convertTo(f, depth);
  cv::Mat m = broadcast(bank.mean, feature, depth);
  cv::Mat s = broadcast(bank.std, feature, depth);
  cv::Mat z(f.size(), depth);
  if (wide) {
    zscore<double>(f, m, s, z);
  } else {
    zscore<float>(f, m, s, z);
  }
  cv::Mat out;
  // Blurring after the division spreads a lone high pixel over its neighbours, so a compact region
  // outweighs single-pixel noise.
  cv::GaussianBlur(z, out, cv::Size(7, 7), 0);
  return out;
}

double image_score(const cv::Mat& amap, double top_percent) {
  if (amap.channels() != 1) throw ValueError("image_score: the anomaly map must be single-channel");
  switch (amap.depth()) {
    case CV_32F: return top_mean<float>(amap, top_percent);
    case CV_64F: return top_mean<double>(amap, top_percent);
    default: {
      cv::Mat d;
      amap.convertTo(d, CV_64F);
      return top_mean<double>(d, top_percent);
    }
  }
}

double auto_threshold(const std::vector<double>& good_scores, double sigma) {
  if (good_scores.empty()) return 1.0;
  const double mean = mean_of(good_scores);
  double var = 0.0;
  for (double x : good_scores) var += (x - mean) * (x - mean);
  var /= static_cast<double>(good_scores.size());  // population: divisor n
  const double m = mean + sigma * std::sqrt(var);
  // For scores 1, 2, 3 and sigma 3 the mean is 2 and the deviation about 0.816, so m is about 4.45
  // and g is 4.5, which wins. With equal scores the deviation is 0 and, for positive scores, the
  // margin alone keeps the threshold above them.
  const double g = *std::max_element(good_scores.begin(), good_scores.end()) * GOOD_MAX_MARGIN;
  return g > m ? g : m;
}

YoudenPick youden_search(const std::vector<double>& good_scores, const std::vector<double>& defect_scores) {
  if (good_scores.empty() || defect_scores.empty())
    throw ValueError("Youden's search needs good and defect scores");
  std::vector<double> candidates(good_scores);
  candidates.insert(candidates.end(), defect_scores.begin(), defect_scores.end());
  // NaN sorts last (as numpy does) instead of breaking the ordering.
  std::sort(candidates.begin(), candidates.end(),
            [](double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; });
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  const double n_good = static_cast<double>(good_scores.size());
  const double n_defect = static_cast<double>(defect_scores.size());
  double best_thr = candidates.front();
  // J is 0 at the last candidate, as no score lies above it, so this start value is always
  // replaced and the final index is never negative.
  double best_j = -1.0;
  for (double t : candidates) {
    const auto above = [t](double x) { return x > t; };
    const double tpr = static_cast<double>(std::count_if(defect_scores.begin(), defect_scores.end(), above)) / n_defect;
    const double fpr = static_cast<double>(std::count_if(good_scores.begin(), good_scores.end(), above)) / n_good;
    const double j = tpr - fpr;
    // For good scores 1, 2 and defect scores 3, 4 the candidates 1, 2, 3, 4 give J of 0.5, 1, 0.5
    // and 0. The pick is 2, the largest good score itself and not a midpoint, which works because
    // only scores strictly above the threshold count.
    if (j > best_j) {
      best_j = j;
      best_thr = t;
    }
  }
  return {best_thr, best_j};
}

std::pair<double, Json> calibrate_with_defects(const std::vector<double>& good_scores,
                                               const std::vector<double>& defect_scores) {
  if (good_scores.empty() || defect_scores.empty()) {
    Json note = Json::object();
    note["method"] = "auto(sigma)";
    note["note"] = "분포 부족";
    // Without good scores the threshold is 1.0, even when defect scores exist.
    return {auto_threshold(good_scores), note};
  }
  const auto [best_thr, best_j] = youden_search(good_scores, defect_scores);
  Json metrics = Json::object();
  metrics["method"] = "youden_j";
  metrics["threshold"] = best_thr;
  metrics["youden_j"] = py::round_to(best_j, 4);
  metrics["good_max"] = *std::max_element(good_scores.begin(), good_scores.end());
  metrics["defect_min"] = *std::min_element(defect_scores.begin(), defect_scores.end());
  return {best_thr, metrics};
}

}  // namespace ostra::anomaly
