// Blob counting: the separated objects of an image found as connected components of its Otsu
// binarisation (grey, 5x5 Gaussian blur, polarity, 3x3 cross opening, 8-connectivity) and kept
// when their area lies within a range given as fractions of the image area.
// Stateless: any thread may call these at once; the caller's image is never written.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace ostra::count {

inline constexpr double DEFAULT_MIN_AREA_FRAC = 0.001;
inline constexpr double DEFAULT_MAX_AREA_FRAC = 0.5;

struct Blob {
  int area = 0;                      // pixels of the component after the opening
  std::array<int, 4> bbox{};         // x, y, w, h
  std::array<int, 2> centroid{};     // mean column, mean row, truncated toward zero

  friend bool operator==(const Blob&, const Blob&) = default;
};

// Options of detect_blobs / count_objects.
struct BlobOptions {
  // "light" (objects lighter than the background), "dark", or anything else / none for "auto"
  // (the minority of the thresholded image is the object); the letter case does not matter,
  // spaces are not trimmed.
  std::optional<std::string> polarity = "auto";
  double min_area_frac = DEFAULT_MIN_AREA_FRAC;  // lower bound: max(1, frac x image area), inclusive
  double max_area_frac = DEFAULT_MAX_AREA_FRAC;  // upper bound: frac x image area, inclusive
};

// The blobs of `image` (8-bit BGR, BGRA or grey) in component-label order; empty when none
// passes the area filter. Validates nothing: OpenCV's errors (an empty image, 2 or 5 channels,
// a depth Otsu does not take) reach the caller unchanged as cv::Exception.
std::vector<Blob> detect_blobs(const cv::Mat& image, const BlobOptions& options = {});
std::vector<Blob> detect_blobs(const cv::Mat& image, const std::optional<std::string>& polarity,
                               double min_area_frac = DEFAULT_MIN_AREA_FRAC,
                               double max_area_frac = DEFAULT_MAX_AREA_FRAC);

// The number of blobs detect_blobs finds for the same image and options.
int count_objects(const cv::Mat& image, const BlobOptions& options = {});

namespace detail {

// BGR/BGRA to grey (BT.601); any other image is returned as it is (shared, not copied).
cv::Mat to_gray(const cv::Mat& image);

// Otsu binarisation of `gray` by polarity (255 = object); "auto" inverts when strictly more than
// half of the pixels are above Otsu's level.
cv::Mat binarize(const cv::Mat& gray, const std::optional<std::string>& polarity);

// The area-filtered components of a binary image (255 = object) after a 3x3 cross opening,
// 8-connectivity; the area bounds are fractions of the binary image's area.
std::vector<Blob> components(const cv::Mat& binary, double min_area_frac, double max_area_frac);

}  // namespace detail
}  // namespace ostra::count
