/*
 * Finds separate objects by thresholding a blurred grey image and filtering its connected
 * components by area. detect_blobs chains the detail steps in a fixed order: grey, blur, binarize,
 * components. The blur has to precede the threshold, since Otsu's level is taken from the blurred
 * values. count_objects is the size of the same list, so count and blobs agree for equal options.
 */
#include "ostra/inspection/modules/count/counter.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace ostra::count {
namespace detail {

cv::Mat to_gray(const cv::Mat& image) {
  if (image.channels() == 1) return image;
  cv::Mat gray;
  cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);  // refuses channel counts other than 3 and 4
  return gray;
}

cv::Mat binarize(const cv::Mat& gray, const std::optional<std::string>& polarity) {
  // No polarity and an empty one both mean "auto".
  std::string word = polarity && !polarity->empty() ? *polarity : "auto";
  // The cast to unsigned char matters: std::tolower is undefined for negative char values.
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  cv::Mat bin;
  if (word == "dark") {
    cv::threshold(gray, bin, 0, 255, cv::THRESH_BINARY_INV | cv::THRESH_OTSU);
    return bin;
  }
  // The level 0 is ignored, as THRESH_OTSU computes its own.
  cv::threshold(gray, bin, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
  if (word == "light") return bin;
  // Objects are assumed to cover less than the background: exactly half is not inverted.
  if (2.0 * cv::countNonZero(bin) > static_cast<double>(bin.total())) cv::bitwise_not(bin, bin);
  return bin;
}

std::vector<Blob> components(const cv::Mat& bin, double min_area_frac, double max_area_frac) {
  cv::Mat opened;
  cv::morphologyEx(bin, opened, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3)));

  const double total = static_cast<double>(bin.rows) * bin.cols;
  // In a 100 x 100 image a fraction of 0.001 asks for 10 pixels; in a 20 x 20 image it would be
  // 0.4, so the floor of 1 applies.
  const double min_area = std::max(1.0, min_area_frac * total);
  const double max_area = max_area_frac * total;

  cv::Mat labels, stats, centroids;
  const int n = cv::connectedComponentsWithStats(opened, labels, stats, centroids, 8, CV_32S);
  std::vector<Blob> blobs;
  // Label 0 is the background.
  for (int i = 1; i < n; ++i) {
    const int area = stats.at<int>(i, cv::CC_STAT_AREA);
    if (area < min_area || area > max_area) continue;
    // The area is counted after the opening, so it can be smaller than in `bin`.
    blobs.push_back({area,
                     {stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                      stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT)},
                     // centroids lie inside the image, so the casts are defined
                     {static_cast<int>(centroids.at<double>(i, 0)), static_cast<int>(centroids.at<double>(i, 1))}});
  }
  return blobs;
}

}  // namespace detail

std::vector<Blob> detect_blobs(const cv::Mat& image, const BlobOptions& options) {
  cv::Mat blurred;
  cv::GaussianBlur(detail::to_gray(image), blurred, cv::Size(5, 5), 0);
  return detail::components(detail::binarize(blurred, options.polarity), options.min_area_frac,
                            options.max_area_frac);
}

std::vector<Blob> detect_blobs(const cv::Mat& image, const std::optional<std::string>& polarity,
                               double min_area_frac, double max_area_frac) {
  return detect_blobs(image, BlobOptions{polarity, min_area_frac, max_area_frac});
}

int count_objects(const cv::Mat& image, const BlobOptions& options) {
  return static_cast<int>(detect_blobs(image, options).size());
}

}  // namespace ostra::count
