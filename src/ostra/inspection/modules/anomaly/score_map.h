// The anomaly heat-map overlay: an anomaly map drawn in JET colours over the inspected image,
// scaled so the module's threshold sits in the middle of the colour scale, returned as the
// overlay text (PNG in Base64). Pure: any thread may call it at once.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace ostra::anomaly {

// `image`: 8-bit BGR (3 channels) or grey (1 channel); `amap`: a 2-D single-channel map of any
// size (values >= 0, larger is more anomalous); neither is modified.
// The map is resized (bilinear) to the image, divided by max(2 * threshold, 1e-6), clipped to
// 0..1, scaled by 255 and truncated to 8 bits (so the threshold lands on 127, twice the threshold
// or more on 255; NaN on 0), coloured with JET, and blended 0.6 image + 0.4 heat. Returns the
// PNG (image size, BGR) in Base64.
// Throws ValueError for an image without two axes (empty); OpenCV's errors for an empty map or
// an image of another channel count or depth; encode_png_b64's ValueError.
std::string render_overlay(const cv::Mat& image, const cv::Mat& amap, double threshold);

}  // namespace ostra::anomaly
