/*
 * Shrinks an image to a small grey square and smooths it, so fine noise weighs less when maps are
 * compared.
 */
#include "ostra/inspection/modules/anomaly/feature.h"

#include <opencv2/imgproc.hpp>

#include "ostra/utils/imaging.h"

namespace ostra::anomaly {

cv::Mat extract_feature(const cv::Mat& image, int size) {
  cv::Mat grey = utils::to_gray_resized(image, size);
  cv::Mat out;
  cv::GaussianBlur(grey, out, cv::Size(5, 5), 0);
  return out;
}

}  // namespace ostra::anomaly
