// The simple anomaly package's feature map: a small smoothed grey square of the image, values
// 0..1. The one place the feature is defined. Pure: any thread may call it at once.
#pragma once

#include <opencv2/core.hpp>

namespace ostra::anomaly {

inline constexpr int FEATURE_SIZE = 128;

// to_gray_resized(image, size) (grey, area-resized to size x size, float32 / 255), then a 5x5
// Gaussian blur with sigma derived from the kernel size and OpenCV's default border.
// Returns a CV_32FC1 size x size Mat. Errors of to_gray_resized / OpenCV pass unchanged.
cv::Mat extract_feature(const cv::Mat& image, int size = FEATURE_SIZE);

}  // namespace ostra::anomaly
