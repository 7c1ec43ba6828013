// Colour difference: Lab means, CIE76 differences, difference maps and the truncating swatch.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "ostra/core/errors.h"
#include "ostra/inspection/modules/color/analyzer.h"

namespace ostra::color {
namespace {

TEST(MeanLab, GreyEqualsBgrAndExtremes) {
  const cv::Mat grey(10, 10, CV_8UC1, cv::Scalar(90));
  const cv::Mat bgr(10, 10, CV_8UC3, cv::Scalar(90, 90, 90));
  EXPECT_EQ(mean_lab(grey), mean_lab(bgr));
  EXPECT_EQ(cv::norm(delta_e_map(grey, mean_lab(bgr)), delta_e_map(bgr, mean_lab(bgr)), cv::NORM_INF), 0.0);

  const Lab black = mean_lab(cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(0)));
  EXPECT_NEAR(black[0], 0.0, 1e-4);
  EXPECT_NEAR(black[1], 0.0, 1e-4);
  EXPECT_NEAR(black[2], 0.0, 1e-4);
  const Lab white = mean_lab(cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(255)));
  EXPECT_NEAR(white[0], 100.0, 0.01);
  EXPECT_NEAR(white[1], 0.0, 0.01);
  EXPECT_NEAR(white[2], 0.0, 0.01);
}

TEST(MeanLab, AveragesLabNotBgr) {
  cv::Mat half(10, 10, CV_8UC3, cv::Scalar::all(0));
  half.rowRange(0, 5).setTo(cv::Scalar::all(255));
  // The Lab of mid-grey 127.5 would have L near 53.4; the mean of the Lab values is 50.
  EXPECT_NEAR(mean_lab(half)[0], 50.0, 0.01);
}

TEST(DeltaE, Table) {
  struct Case {
    std::vector<float> a, b;
    double want;
  };
  const std::vector<Case> cases = {
      {{50, 0, 0}, {53, 4, 0}, 5.0},
      {{53, 4, 0}, {50, 0, 0}, 5.0},
      {{12, -7, 3}, {12, -7, 3}, 0.0},
      // Several colours at once: one number over all differences, not a list.
      {{50, 0, 0, 10, 0, 0}, {53, 4, 0, 10, 0, 12}, 13.0},
      // One colour against two: compared with each, then one norm.
      {{0, 0, 0}, {3, 4, 0, 0, 0, 12}, 13.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(delta_e(c.a, c.b), c.want);
  EXPECT_THROW(delta_e(std::vector<float>{1, 2, 3}, std::vector<float>{1, 2}), ValueError);
  EXPECT_THROW(delta_e(std::vector<float>{1, 2, 3, 4, 5, 6}, std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9}), ValueError);
}

TEST(DeltaEMap, ShapeAndUniformImage) {
  const cv::Mat img(7, 9, CV_8UC3, cv::Scalar(30, 120, 200));
  const cv::Mat map = delta_e_map(img, mean_lab(img));
  EXPECT_EQ(map.type(), CV_32FC1);
  EXPECT_EQ(map.size(), img.size());
  double hi;
  cv::minMaxLoc(map, nullptr, &hi);
  EXPECT_LT(hi, 1e-3);
  cv::Mat bgra;
  cv::cvtColor(img, bgra, cv::COLOR_BGR2BGRA);
  EXPECT_EQ(delta_e_map(bgra, Lab{50, 0, 0}).size(), img.size());
  // One pixel off: only it lights up, by its own difference.
  cv::Mat spot = img.clone();
  spot.at<cv::Vec3b>(3, 4) = cv::Vec3b(0, 0, 0);
  const cv::Mat m2 = delta_e_map(spot, mean_lab(img));
  const Lab ref = mean_lab(img);
  EXPECT_NEAR(m2.at<float>(3, 4), delta_e(std::array<float, 3>{0, 0, 0}, ref), 1e-3);
  EXPECT_LT(m2.at<float>(0, 0), 1e-3);
  EXPECT_THROW(delta_e_map(img, std::vector<float>{1, 2}), ValueError);
  EXPECT_THROW(delta_e_map(cv::Mat(), Lab{50, 0, 0}), cv::Exception);
}

Lab lab_of_grey(float v) {
  cv::Mat px(1, 1, CV_32FC3, cv::Scalar::all(v)), lab;
  cv::cvtColor(px, lab, cv::COLOR_BGR2Lab);
  const cv::Vec3f l = lab.at<cv::Vec3f>(0, 0);
  return {l[0], l[1], l[2]};
}

TEST(Swatch, SizeGamutAndTruncation) {
  EXPECT_EQ(lab_to_bgr_swatch(Lab{50, 0, 0}).size(), cv::Size(40, 40));
  EXPECT_EQ(lab_to_bgr_swatch(Lab{50, 0, 0}).type(), CV_8UC3);
  EXPECT_EQ(lab_to_bgr_swatch(Lab{50, 0, 0}, 1).size(), cv::Size(1, 1));
  EXPECT_EQ(lab_to_bgr_swatch(Lab{0, 0, 0}, 2).at<cv::Vec3b>(1, 1), cv::Vec3b(0, 0, 0));
  // Far outside the gamut: blue above full scale clips to 255, green below zero to 0.
  const cv::Vec3b vivid = lab_to_bgr_swatch(Lab{60, 120, -120}, 1).at<cv::Vec3b>(0, 0);
  EXPECT_EQ(vivid[0], 255);
  EXPECT_EQ(vivid[1], 0);
  // Half scale gives 127; 100.7 / 255 gives 100 (rounding would give 101).
  EXPECT_EQ(lab_to_bgr_swatch(lab_of_grey(0.5f), 1).at<cv::Vec3b>(0, 0), cv::Vec3b(127, 127, 127));
  EXPECT_EQ(lab_to_bgr_swatch(lab_of_grey(100.7f / 255.0f), 1).at<cv::Vec3b>(0, 0), cv::Vec3b(100, 100, 100));

  EXPECT_THROW(lab_to_bgr_swatch(Lab{50, 0, 0}, 0), cv::Exception);
  EXPECT_THROW(lab_to_bgr_swatch(Lab{50, 0, 0}, -1), ValueError);
  EXPECT_THROW(lab_to_bgr_swatch(std::vector<float>{50, 0}, 4), ValueError);
}

}  // namespace
}  // namespace ostra::color
