// Blob counting: area bounds, what the opening keeps, connectivity and polarity.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "ostra/inspection/modules/count/counter.h"

namespace ostra::count {
namespace {

using detail::components;

cv::Mat binary(int rows, int cols) { return cv::Mat(rows, cols, CV_8UC1, cv::Scalar(0)); }
void fill(cv::Mat& m, int x, int y, int w, int h) { m(cv::Rect(x, y, w, h)).setTo(255); }

std::vector<int> areas(const std::vector<Blob>& blobs) {
  std::vector<int> a;
  for (const Blob& b : blobs) a.push_back(b.area);
  return a;
}

TEST(Blobs, AreaBoundsAreInclusive) {
  // 640 x 480 with the default fractions: min_area 307.2, max_area 153600.
  // A solid rectangle loses its four corners in the opening; a one-pixel bump on an edge stays.
  cv::Mat small = binary(480, 640);
  fill(small, 10, 10, 10, 31);  // 310 - 4 + bump = 307: dropped
  fill(small, 15, 9, 1, 1);
  fill(small, 100, 100, 12, 26);  // 312 - 4 = 308: kept
  EXPECT_EQ(areas(components(small, DEFAULT_MIN_AREA_FRAC, DEFAULT_MAX_AREA_FRAC)), std::vector<int>{308});

  // A full-width band of 240 rows keeps every pixel (the image border does not erode).
  cv::Mat band = binary(480, 640);
  fill(band, 0, 0, 640, 240);
  EXPECT_EQ(areas(components(band, DEFAULT_MIN_AREA_FRAC, DEFAULT_MAX_AREA_FRAC)), std::vector<int>{153600});
  fill(band, 300, 240, 1, 1);
  EXPECT_TRUE(components(band, DEFAULT_MIN_AREA_FRAC, DEFAULT_MAX_AREA_FRAC).empty());
}

TEST(Blobs, LowerBoundNeverBelowOnePixel) {
  cv::Mat m = binary(20, 20);
  fill(m, 5, 5, 3, 3);  // becomes a 5-pixel plus
  for (const double frac : {DEFAULT_MIN_AREA_FRAC, 0.0, -1.0}) {
    const auto blobs = components(m, frac, DEFAULT_MAX_AREA_FRAC);
    ASSERT_EQ(blobs.size(), 1u) << frac;
    EXPECT_EQ(blobs[0], (Blob{5, {5, 5, 3, 3}, {6, 6}}));
  }
}

TEST(Blobs, WhatTheOpeningKeeps) {
  struct Case {
    const char* name;
    cv::Rect shape;
    std::vector<Blob> want;
  };
  const std::vector<Case> cases = {
      {"3x3 becomes a plus", {20, 20, 3, 3}, {{5, {20, 20, 3, 3}, {21, 21}}}},
      {"10x10 loses its corners", {20, 20, 10, 10}, {{96, {20, 20, 10, 10}, {24, 24}}}},
      {"2x2 vanishes", {20, 20, 2, 2}, {}},
      {"single pixel vanishes", {20, 20, 1, 1}, {}},
      {"1-pixel line vanishes", {5, 20, 40, 1}, {}},
      {"2-pixel line vanishes", {5, 20, 40, 2}, {}},
      {"5x5 in the corner keeps its border", {0, 0, 5, 5}, {{24, {0, 0, 5, 5}, {1, 1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat m = binary(60, 60);
    fill(m, c.shape.x, c.shape.y, c.shape.width, c.shape.height);
    EXPECT_EQ(components(m, 0.0, 1.0), c.want);
  }
}

TEST(Blobs, BridgesAndCornerContacts) {
  for (int len = 1; len <= 4; ++len) {
    SCOPED_TRACE(len);
    cv::Mat m = binary(40, 60);
    fill(m, 5, 10, 10, 10);
    fill(m, 15, 15, len, 1);
    fill(m, 15 + len, 10, 10, 10);
    const auto got = areas(components(m, 0.0, 1.0));
    if (len <= 2)
      EXPECT_EQ(got.size(), 1u);
    else
      EXPECT_EQ(got, (std::vector<int>{97, 97}));
  }
  cv::Mat corner = binary(40, 60);
  fill(corner, 5, 5, 10, 10);
  fill(corner, 15, 15, 10, 10);
  EXPECT_EQ(areas(components(corner, 0.0, 1.0)), (std::vector<int>{96, 96}));

  // Two plus shapes whose centres are two rows and two columns apart touch diagonally.
  cv::Mat plus = binary(40, 40);
  for (const cv::Point c : {cv::Point(10, 10), cv::Point(12, 12)}) {
    fill(plus, c.x - 1, c.y, 3, 1);
    fill(plus, c.x, c.y - 1, 1, 3);
  }
  EXPECT_EQ(areas(components(plus, 0.0, 1.0)), std::vector<int>{10});
}

TEST(Blobs, AllForegroundAndCentroidTruncation) {
  cv::Mat full(30, 50, CV_8UC1, cv::Scalar(255));
  EXPECT_TRUE(components(full, DEFAULT_MIN_AREA_FRAC, DEFAULT_MAX_AREA_FRAC).empty());
  EXPECT_EQ(components(full, 0.0, 1.0), (std::vector<Blob>{{1500, {0, 0, 50, 30}, {24, 14}}}));
  // 4 x 3 rectangle without corners: centroid (11.5, 7) truncates to 11, not rounds to 12.
  cv::Mat m = binary(30, 30);
  fill(m, 10, 6, 4, 3);
  const auto blobs = components(m, 0.0, 1.0);
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(blobs[0].centroid, (std::array<int, 2>{11, 7}));
}

TEST(Binarize, Polarity) {
  // Image A: 70 % bright; image B: 30 % bright. Says whether the foreground is the bright part.
  cv::Mat a(10, 10, CV_8UC1, cv::Scalar(40)), b(10, 10, CV_8UC1, cv::Scalar(40));
  a.rowRange(0, 7).setTo(200);
  b.rowRange(0, 3).setTo(200);
  const auto bright_fg = [](const cv::Mat& img, const std::optional<std::string>& word) {
    return detail::binarize(img, word).at<uchar>(0, 0) == 255;
  };
  struct Case {
    std::optional<std::string> word;
    bool a_bright, b_bright;
  };
  const std::vector<Case> cases = {
      {"light", true, true},  {"LIGHT", true, true},  {"dark", false, false}, {"Dark", false, false},
      {"DARK", false, false}, {"auto", false, true},  {" dark", false, true}, {"other", false, true},
      {"", false, true},      {std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word.value_or("<none>"));
    EXPECT_EQ(bright_fg(a, c.word), c.a_bright);
    EXPECT_EQ(bright_fg(b, c.word), c.b_bright);
  }
  // Exactly half bright is not inverted; one pixel more is.
  cv::Mat half(10, 10, CV_8UC1, cv::Scalar(40));
  half.rowRange(0, 5).setTo(200);
  EXPECT_TRUE(bright_fg(half, "auto"));
  half.at<uchar>(9, 9) = 200;
  EXPECT_FALSE(bright_fg(half, "auto"));
}

TEST(DetectBlobs, DarkPartsOnALightTray) {
  cv::Mat tray(200, 300, CV_8UC3, cv::Scalar(230, 230, 230));
  for (const cv::Point c : {cv::Point(50, 50), cv::Point(150, 100), cv::Point(250, 150)})
    cv::circle(tray, c, 15, cv::Scalar(20, 20, 20), cv::FILLED);
  const auto blobs = detect_blobs(tray, "dark");
  ASSERT_EQ(blobs.size(), 3u);
  EXPECT_NEAR(blobs[0].centroid[0], 50, 1);
  EXPECT_NEAR(blobs[2].centroid[1], 150, 1);
  EXPECT_EQ(count_objects(tray, {.polarity = "dark"}), 3);
  EXPECT_EQ(count_objects(tray), 3);  // auto: the parts are the minority
  cv::Mat grey;
  cv::cvtColor(tray, grey, cv::COLOR_BGR2GRAY);
  EXPECT_EQ(detect_blobs(grey, "dark"), blobs);
  EXPECT_TRUE(detect_blobs(tray, "light").empty());  // the tray is one component above half
}

TEST(DetectBlobs, OpenCvRefusalsPassThrough) {
  EXPECT_THROW(detect_blobs(cv::Mat()), cv::Exception);
  EXPECT_THROW(detect_blobs(cv::Mat(10, 10, CV_8UC2, cv::Scalar::all(0))), cv::Exception);
  EXPECT_THROW(detect_blobs(cv::Mat(10, 10, CV_32FC1, cv::Scalar(0))), cv::Exception);
}

}  // namespace
}  // namespace ostra::count
