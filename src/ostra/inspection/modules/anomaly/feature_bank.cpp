/*
 * Condenses the good images' feature maps into a per-pixel mean and deviation, and moves that pair
 * to and from named arrays. build() checks the maps before it adds them up, and both it and
 * from_arrays() finish in the constructor, so either way the bank ends up in float32.
 */
#include "ostra/inspection/modules/anomaly/feature_bank.h"

#include <algorithm>
#include <cmath>

#include "ostra/core/errors.h"

namespace ostra::anomaly {

FeatureBank::FeatureBank(const cv::Mat& m, const cv::Mat& s) {
  m.convertTo(mean, CV_32F);
  s.convertTo(std, CV_32F);
}

FeatureBank FeatureBank::build(const std::vector<cv::Mat>& feature_maps) {
  if (feature_maps.empty()) throw ValueError("FeatureBank.build: good-sample features are empty");
  const cv::Mat& first = feature_maps.front();
  if (first.channels() != 1 || first.dims != 2) throw ValueError("FeatureBank.build: feature maps must be 2-D single-channel");
  for (const cv::Mat& f : feature_maps) {
    if (f.size() != first.size() || f.channels() != 1 || f.dims != 2) {
      throw ValueError("FeatureBank.build: feature map of shape " + std::to_string(f.rows) + "x" +
                       std::to_string(f.cols) + " differs from the first map's " + std::to_string(first.rows) + "x" +
                       std::to_string(first.cols));
    }
  }
  // Two passes (mean, then squared deviations) in float64: no cancellation for flat pixels.
  const double n = static_cast<double>(feature_maps.size());
  cv::Mat m = cv::Mat::zeros(first.size(), CV_64F), d;
  for (const cv::Mat& f : feature_maps) {
    f.convertTo(d, CV_64F);
    m += d;
  }
  m /= n;
  cv::Mat var = cv::Mat::zeros(first.size(), CV_64F);
  for (const cv::Mat& f : feature_maps) {
    f.convertTo(d, CV_64F);
    d -= m;
    // A pixel with values 0.2 and 0.4 has mean 0.3 and two squared deviations of 0.01, so its
    // variance is 0.01 and its deviation 0.1.
    var += d.mul(d);
  }
  var /= n;
  cv::Mat s(var.size(), CV_64F);
  for (int i = 0; i < var.rows; ++i) {
    for (int j = 0; j < var.cols; ++j) {
      // With a single good image every deviation is 0, so the floor fills the whole array.
      s.at<double>(i, j) = std::max(std::sqrt(var.at<double>(i, j)), static_cast<double>(STD_FLOOR));
    }
  }
  return FeatureBank(m, s);
}

NdArrays FeatureBank::to_arrays() const { return NdArrays{{"mean", mean}, {"std", std}}; }

FeatureBank FeatureBank::from_arrays(const NdArrays& arrays) {
  auto m = arrays.find("mean");
  if (m == arrays.end()) throw KeyError("'mean'");
  auto s = arrays.find("std");
  if (s == arrays.end()) throw KeyError("'std'");
  // The two shapes are not compared here; score_map() checks each against the feature map.
  return FeatureBank(m->second, s->second);
}

}  // namespace ostra::anomaly
