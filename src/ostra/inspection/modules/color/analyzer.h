// Colour arithmetic of colour inspection in CIELAB (OpenCV's float conversion: L 0..100, a and b
// about -127..127): mean Lab colour, CIE76 difference (Euclidean distance in Lab), per-pixel
// difference map and a uniform swatch of one Lab colour.
// Stateless: any thread may call these at once; the caller's image is never written.
#pragma once

#include <array>
#include <span>

#include <opencv2/core.hpp>

namespace ostra::color {

using Lab = std::array<float, 3>;

// Mean L, a, b over all pixels of `image` (8-bit BGR, BGRA or grey), averaged after converting
// every pixel (not the Lab of the mean BGR). OpenCV's errors (empty image, 2 or 5 channels)
// reach the caller unchanged.
Lab mean_lab(const cv::Mat& image);

// CIE76 difference: the square root of the sum of squared differences, in 32-bit floats. Equal
// lengths compare element by element (several colours give one number); a single colour (3
// values) against n colours (3n values) is compared with each of them. Throws ValueError for
// lengths that do not combine that way.
double delta_e(std::span<const float> lab1, std::span<const float> lab2);

// Per-pixel CIE76 difference of `image` against `ref_lab`: CV_32F, the image's rows x columns.
// Throws ValueError when `ref_lab` does not hold exactly three values; OpenCV's errors as above.
cv::Mat delta_e_map(const cv::Mat& image, std::span<const float> ref_lab);

// A size x size 8-bit BGR image of the Lab colour; out-of-gamut channels clip to 0 or 255 and
// values are truncated, not rounded (0.5 of full scale gives 127). Throws ValueError for a
// negative size or a `lab` of other than three values; a size of 0 fails in OpenCV's conversion.
cv::Mat lab_to_bgr_swatch(std::span<const float> lab, int size = 40);

namespace detail {

// The image as a CV_32FC3 Lab image (grey expanded to BGR first; values scaled to 0..1).
cv::Mat to_lab(const cv::Mat& image);

}  // namespace detail
}  // namespace ostra::color
