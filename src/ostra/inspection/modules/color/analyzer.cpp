/*
 * Converts images to float Lab and measures colour there. The mean and the difference map both go
 * through to_lab, so they share one scale with each other and with a reference taken from
 * mean_lab. The swatch goes the opposite way, from one Lab colour to 8-bit BGR pixels. No state is
 * kept between calls.
 */
#include "ostra/inspection/modules/color/analyzer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include <opencv2/imgproc.hpp>

#include "ostra/core/errors.h"

namespace ostra::color {
namespace detail {

cv::Mat to_lab(const cv::Mat& image) {
  // Shares the caller's pixels at first; the grey conversion allocates a new buffer because the
  // type changes, so the input stays as it was.
  cv::Mat bgr = image;
  if (image.channels() == 1) cv::cvtColor(image, bgr, cv::COLOR_GRAY2BGR);
  cv::Mat f;
  // OpenCV's float Lab conversion expects BGR in 0..1.
  bgr.convertTo(f, CV_32F, 1.0 / 255.0);
  cv::Mat lab;
  cv::cvtColor(f, lab, cv::COLOR_BGR2Lab);
  return lab;
}

}  // namespace detail

namespace {

void require_three(std::span<const float> v, const char* what) {
  if (v.size() != 3)
    throw ValueError(std::string(what) + " must hold 3 values (L, a, b), got " + std::to_string(v.size()));
}

}  // namespace

Lab mean_lab(const cv::Mat& image) {
  const cv::Mat lab = detail::to_lab(image);
  // Sums in double: a float running sum over megapixels loses the last digits of the mean.
  const cv::Scalar m = cv::mean(lab);
  return {static_cast<float>(m[0]), static_cast<float>(m[1]), static_cast<float>(m[2])};
}

double delta_e(std::span<const float> lab1, std::span<const float> lab2) {
  const std::size_t n1 = lab1.size(), n2 = lab2.size();
  const bool same = n1 == n2;
  // The tests for > 0 are needed because 0 % 3 is also 0. Two empty spans count as equal lengths
  // and give 0.
  const bool broadcast = (n1 == 3 && n2 % 3 == 0 && n2 > 0) || (n2 == 3 && n1 % 3 == 0 && n1 > 0);
  if (!same && !broadcast)
    throw ValueError("delta_e: colours of " + std::to_string(n1) + " and " + std::to_string(n2) +
                     " values do not combine");
  const std::size_t n = std::max(n1, n2);
  float sum = 0.0f;
  // {50, 0, 0} against {53, 4, 0, 50, 0, 12} adds 9 + 16 + 144 = 169 and returns 13.
  for (std::size_t i = 0; i < n; ++i) {
    const float d = lab1[same || n1 != 3 ? i : i % 3] - lab2[same || n2 != 3 ? i : i % 3];
    sum += d * d;
  }
  return static_cast<double>(std::sqrt(sum));
}

cv::Mat delta_e_map(const cv::Mat& image, std::span<const float> ref_lab) {
  const cv::Mat lab = detail::to_lab(image);
  require_three(ref_lab, "delta_e_map: ref_lab");
  cv::Mat out(lab.rows, lab.cols, CV_32F);
  for (int y = 0; y < lab.rows; ++y) {
    const cv::Vec3f* p = lab.ptr<cv::Vec3f>(y);
    float* o = out.ptr<float>(y);
    for (int x = 0; x < lab.cols; ++x) {
      const float dl = p[x][0] - ref_lab[0], da = p[x][1] - ref_lab[1], db = p[x][2] - ref_lab[2];
      o[x] = std::sqrt(dl * dl + da * da + db * db);
    }
  }
  return out;
}

cv::Mat lab_to_bgr_swatch(std::span<const float> lab, int size) {
  if (size < 0) throw ValueError("lab_to_bgr_swatch: negative dimensions are not allowed");
  require_three(lab, "lab_to_bgr_swatch: lab");
  cv::Mat patch(size, size, CV_32FC3, cv::Scalar(lab[0], lab[1], lab[2]));
  cv::Mat bgr;
  cv::cvtColor(patch, bgr, cv::COLOR_Lab2BGR);
  cv::Mat out(size, size, CV_8UC3);
  // Truncation, not convertTo's rounding: 127.5 must give 127.
  for (int y = 0; y < size; ++y) {
    const float* p = bgr.ptr<float>(y);
    std::uint8_t* o = out.ptr<std::uint8_t>(y);
    for (int i = 0; i < size * 3; ++i) {
      // std::clamp passes NaN through, and casting NaN to an integer is undefined, hence the test
      // on the next line.
      const float v = std::clamp(p[i] * 255.0f, 0.0f, 255.0f);
      o[i] = static_cast<std::uint8_t>(std::isnan(v) ? 0.0f : v);
    }
  }
  return out;
}

}  // namespace ostra::color
