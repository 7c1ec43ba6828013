/*
 * Draws an anomaly map as a heat picture over the inspected image. render_overlay() fits the map
 * to the image, to_levels() turns it into 8-bit levels relative to the threshold, and the coloured
 * result is blended in and encoded.
 */
#include "ostra/inspection/modules/anomaly/score_map.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "ostra/core/errors.h"
#include "ostra/utils/imaging.h"

namespace ostra::anomaly {
namespace {

// Scaling in the map's own element type (a float32 map is divided in float32).
template <typename T>
cv::Mat to_levels(const cv::Mat& resized, double denom) {
  cv::Mat out(resized.size(), CV_8U);
  const T d = static_cast<T>(denom);
  for (int i = 0; i < resized.rows; ++i) {
    const T* src = resized.ptr<T>(i);
    std::uint8_t* dst = out.ptr<std::uint8_t>(i);
    for (int j = 0; j < resized.cols; ++j) {
      T v = src[j] / d;
      // This test must come before the clamp, which passes NaN through, and converting NaN to an
      // integer is undefined.
      if (std::isnan(v)) {
        dst[j] = 0;
        continue;
      }
      v = std::clamp(v, T(0), T(1));
      dst[j] = static_cast<std::uint8_t>(v * T(255));  // truncation toward zero
    }
  }
  return out;
}

}  // namespace

std::string render_overlay(const cv::Mat& image, const cv::Mat& amap, double threshold) {
  if (image.dims < 2 || image.empty()) throw ValueError("render_overlay: image must have two or three axes, got an empty image");
  const int h = image.rows, w = image.cols;
  cv::Mat resized;
  cv::resize(amap, resized, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
  // The lower bound keeps the divisor positive when the threshold is zero or negative.
  const double denom = std::max(2.0 * threshold, 1e-6);
  cv::Mat levels;
  if (resized.depth() == CV_32F) {
    levels = to_levels<float>(resized, denom);
  } else {
    cv::Mat d;
    resized.convertTo(d, CV_64F);
    levels = to_levels<double>(d, denom);
  }
  cv::Mat heat;
  cv::applyColorMap(levels, heat, cv::COLORMAP_JET);
  cv::Mat base;
  // The heat picture has three channels and addWeighted() needs both inputs alike, so a grey image
  // is expanded first.
  if (image.channels() == 1) {
    cv::cvtColor(image, base, cv::COLOR_GRAY2BGR);
  } else {
    base = image;
  }
  cv::Mat overlay;
  cv::addWeighted(base, 0.6, heat, 0.4, 0.0, overlay);
  return utils::encode_png_b64(overlay);
}

}  // namespace ostra::anomaly
