// The CRANE overlay: an anomaly map on 0..1 drawn in JET colours over the inspected image, as
// the overlay text (PNG in Base64). Pure: any thread may call it at once.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace ostra::crane {

// `map` (2-D, single channel, any size) is resized (bilinear) to `image`, smoothed with a
// Gaussian of `sigma` pixels (none when sigma <= 0), then drawn by anomaly::render_overlay with
// threshold 0.5, so 0 is the bottom of the JET scale and 1 its top. Neither input is modified.
// Throws as anomaly::render_overlay (ValueError for an empty image, OpenCV's errors for an
// empty map or an image of another layout).
std::string render_overlay(const cv::Mat& image, const cv::Mat& map, double sigma);

}  // namespace ostra::crane
