// Detection crops: cut one detected object out of a camera image as a patch for the modules
// chained after object detection. An axis-aligned box is cut directly (optional margin); a
// rotated box is straightened upright by a perspective warp first, for modules that are
// sensitive to position registration. Stateless: any thread may call these at once, on the
// same image too; the source image is never written.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include <opencv2/core.hpp>

#include "ostra/inspection/detect/detection.h"

namespace ostra::object_detect {

// The crop of one detection. With `mode` exactly "obb" (case-sensitive) and a rotated box in
// `det.obb`, returns crop_obb of it; otherwise crop_bbox of `det.xyxy` with the same pad (the
// fall-back is silent). Returns none when the region keeps fewer than 2 pixels in width or
// height. Throws as crop_obb / crop_bbox do (an obb of other than eight values: ValueError).
std::optional<cv::Mat> crop_detection(const cv::Mat& image, const detect::Detection& det,
                                      std::string_view mode = "bbox", double pad = 0.0);

// Copy of the box x1, y1, x2, y2 (each truncated toward zero; column x2 and row y2 are the first
// outside) with round_half_even(size * pad) pixels added on each side (a negative pad shrinks),
// clamped to the image. Grey and multi-channel images alike; the crop owns its pixels.
// Returns none when fewer than 2 columns or rows remain (a box outside the image included).
// Throws ValueError when `xyxy` does not hold four values, a value or margin is not finite or
// does not fit an int, or the image has fewer than two dimensions (an empty 2-D image
// gives none).
std::optional<cv::Mat> crop_bbox(const cv::Mat& image, std::span<const double> xyxy, double pad = 0.0);

// The rotated box `obb` (x, y of four corners, any order) scaled about its centre by 1 + pad
// (pad <= 0 leaves it), warped upright with INTER_LINEAR and a black constant border: its
// corners land on the centres of the patch's corner pixels. The patch is the longer of the
// top/bottom edges wide and of the left/right edges high, each round_half_even. The box is not
// clamped: parts outside the image come out 0. Returns none when the patch would be narrower
// or lower than 2 pixels. Throws ValueError when `obb` does not hold eight values or its corners
// are not finite (a size that cannot be an integer).
std::optional<cv::Mat> crop_obb(const cv::Mat& image, std::span<const double> obb, double pad = 0.0);

namespace detail {

// Rows tl, tr, br, bl of four points (4x2 CV_32F): smallest / largest x + y for tl / br,
// largest / smallest x - y for tr / bl, first point winning ties. A point may take two labels
// (a square turned 45 degrees): nothing checks that the four differ.
cv::Mat order_corners(const cv::Mat& pts);

// Each point moved to c + (p - c) * (1 + pad) about the mean c, in 32-bit floats; pad <= 0
// returns the points unchanged.
cv::Mat scale_about_center(const cv::Mat& pts, double pad);

}  // namespace detail
}  // namespace ostra::object_detect
