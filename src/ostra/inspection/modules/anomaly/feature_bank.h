// The simple anomaly package's bank: per-pixel mean and standard deviation of the good images'
// feature maps, kept in a product's model state as the arrays "mean" and "std".
// Immutable after construction: any number of threads may read one bank at once.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "ostra/core/npy.h"

namespace ostra::anomaly {

class FeatureBank {
 public:
  // Smallest standard deviation build() stores: a pixel that never varied among the good
  // images would otherwise divide by zero in the z-score.
  static constexpr float STD_FLOOR = 1e-6f;

  FeatureBank() = default;
  // Keeps float32 copies of `mean` and `std` as given (no floor is applied here).
  FeatureBank(const cv::Mat& mean, const cv::Mat& std);

  // Per-pixel mean and population standard deviation (floored at STD_FLOOR) of single-channel
  // maps of one shape, accumulated in float64, stored as float32.
  // Throws ValueError "FeatureBank.build: good-sample features are empty" for no maps and
  // ValueError when a map's shape or channel count differs from the first map's.
  static FeatureBank build(const std::vector<cv::Mat>& feature_maps);

  // {"mean": mean, "std": std}, sharing the bank's buffers.
  NdArrays to_arrays() const;
  // Reads "mean" and "std". Throws KeyError "'mean'" / "'std'" when one is missing.
  static FeatureBank from_arrays(const NdArrays& arrays);

  cv::Mat mean;  // CV_32FC1, the feature map's shape
  cv::Mat std;   // CV_32FC1, same shape
};

}  // namespace ostra::anomaly
