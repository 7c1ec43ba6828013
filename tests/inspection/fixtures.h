// Generated part images for the inspection tests: a grey part with a dark disc, each seed with
// its own lighting (a brightness shift of up to 6 levels, as between real shots) and sensor
// noise; and the same part carrying a bright square defect.
#pragma once

#include <filesystem>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace ostra::test {

inline cv::Mat good_part(int seed, int size = 96) {
  cv::Mat img(size, size, CV_8UC3, cv::Scalar(128, 128, 128));
  cv::circle(img, {size / 2, size / 2}, size / 5, cv::Scalar(60, 60, 60), cv::FILLED);
  cv::Mat noise(img.size(), CV_16SC3);
  cv::RNG rng(static_cast<std::uint64_t>(seed) * 7919 + 1);
  const double shift = rng.uniform(-6.0, 6.0);
  rng.fill(noise, cv::RNG::NORMAL, 0, 1);
  cv::Mat out;
  img.convertTo(out, CV_16SC3, 1.0, shift);
  out += noise;
  out.convertTo(img, CV_8UC3);
  return img;
}

// A bright square of `side` pixels with its top-left corner at `at`.
inline cv::Mat defect_part(int seed, cv::Point at = {10, 10}, int side = 20, int size = 96) {
  cv::Mat img = good_part(seed, size);
  cv::rectangle(img, cv::Rect(at.x, at.y, side, side), cv::Scalar(250, 250, 250), cv::FILLED);
  return img;
}

inline void write_png(const std::filesystem::path& p, const cv::Mat& img) {
  std::filesystem::create_directories(p.parent_path());
  cv::imwrite(p.string(), img);
}

}  // namespace ostra::test
