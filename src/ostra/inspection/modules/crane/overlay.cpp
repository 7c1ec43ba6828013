/*
 * Converts a map to float, resizes it to the image and only then blurs it, so sigma counts in
 * image pixels, before anomaly::render_overlay draws it.
 */
#include "ostra/inspection/modules/crane/overlay.h"

#include <opencv2/imgproc.hpp>

#include "ostra/core/errors.h"
#include "ostra/inspection/modules/anomaly/score_map.h"

namespace ostra::crane {

std::string render_overlay(const cv::Mat& image, const cv::Mat& map, double sigma) {
  if (image.empty()) throw ValueError("overlay image is empty");
  cv::Mat m;
  map.convertTo(m, CV_32F);
  cv::resize(m, m, image.size(), 0, 0, cv::INTER_LINEAR);
  if (sigma > 0) cv::GaussianBlur(m, m, cv::Size(0, 0), sigma);
  return anomaly::render_overlay(image, m, 0.5);
}

}  // namespace ostra::crane
