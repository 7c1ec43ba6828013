// Simple anomaly package: feature map, z-score map, image score, thresholds, bank, overlay.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ostra/core/errors.h"
#include "ostra/inspection/modules/anomaly/detector.h"
#include "ostra/inspection/modules/anomaly/feature.h"
#include "ostra/inspection/modules/anomaly/feature_bank.h"
#include "ostra/inspection/modules/anomaly/score_map.h"
#include "ostra/utils/base64.h"

namespace ostra::anomaly {
namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

// The expected values are the larger of two terms: mean plus k population standard deviations, k
// being 3 by default, and 1.5 times the highest score. An empty list has neither term and gives
// 1.0.
TEST(AutoThreshold, PopulationSigmaOrGoodMaxMargin) {
  struct Case {
    std::vector<double> scores;
    double expected;
  };
  const Case cases[] = {
      {{}, 1.0},
      {{2.0, 2.0, 2.0, 2.0}, 3.0},  // std 0: the margin term wins
      {{0.5}, 0.75},
      {{1.0, 2.0, 3.0}, 4.5},       // population std gives 4.449 < 4.5; a sample std would give 5.0
      {{0.0, 10.0}, 20.0},          // mean 5 + 3 * 5
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(auto_threshold(c.scores), c.expected) << testing::PrintToString(c.scores);
  // With k = 1 the sigma term is 5 + 5 = 10, so the margin term 1.5 * 10 = 15 wins, unlike the
  // same scores at k = 3.
  EXPECT_DOUBLE_EQ(auto_threshold({0.0, 10.0}, 1.0), 15.0);
}

// Youden's J is the share of defects above the threshold minus the share of good scores above it.
// The comparison is strict: in the first case 0.3 gives 2/2 - 0/3 = 1 although a good score equals
// 0.3.
TEST(CalibrateWithDefects, YoudenSweepKeepsLowerCandidateOnTies) {
  struct Case {
    std::vector<double> good, defect;
    double threshold, youden;
  };
  // The second case worked out: above 0.3 lie two of three defects and one of three good scores,
  // so J = 2/3 - 1/3; above 0.4 lie one defect and no good score, again 1/3. The report holds J
  // rounded to four decimals, hence 0.3333 under a tight comparison.
  const Case cases[] = {
      {{0.1, 0.2, 0.3}, {0.5, 0.6}, 0.3, 1.0},
      {{0.2, 0.3, 0.4}, {0.1, 0.35, 0.9}, 0.3, 0.3333},  // 0.3 and 0.4 both reach 1/3
      {{0.1, 0.4}, {0.3, 0.5}, 0.1, 0.5},                 // 0.1 and 0.4 both reach 0.5
      {{0.5, 0.5}, {0.5}, 0.5, 0.0},                      // one candidate, nothing separates
  };
  for (const Case& c : cases) {
    auto [thr, m] = calibrate_with_defects(c.good, c.defect);
    EXPECT_DOUBLE_EQ(thr, c.threshold);
    EXPECT_EQ(m["method"], "youden_j");
    EXPECT_DOUBLE_EQ(m["threshold"].get<double>(), c.threshold);
    EXPECT_DOUBLE_EQ(m["youden_j"].get<double>(), c.youden);
  }
  auto [thr, m] = calibrate_with_defects({0.1, 0.2, 0.3}, {0.5, 0.6});
  // Comparing the dumped text also pins the key order, which is not alphabetical, and the short
  // form of the numbers.
  const std::string expected = R"({"method":"youden_j","threshold":0.3,"youden_j":1.0,"good_max":0.3,"defect_min":0.5})";
  EXPECT_EQ(m.dump(), expected);
}

TEST(CalibrateWithDefects, EmptyListFallsBackToAutoThreshold) {
  auto [thr, m] = calibrate_with_defects({1.0, 2.0, 3.0}, {});
  EXPECT_DOUBLE_EQ(thr, 4.5);
  const std::string fallback = R"j({"method":"auto(sigma)","note":"분포 부족"})j";
  EXPECT_EQ(m.dump(), fallback);
  // Without good scores the threshold is what auto_threshold gives for an empty list; the defect
  // score 0.4 has no influence on it.
  auto [thr2, m2] = calibrate_with_defects({}, {0.4});
  EXPECT_DOUBLE_EQ(thr2, 1.0);
  EXPECT_EQ(m2, m);
}

TEST(ImageScore, MeanOfTopValues) {
  // The default share is the top 1 %: 16384 * 0.01 = 163.84 is truncated to k = 163. The shuffle
  // makes the result depend on the values and not on where they lie.
  cv::Mat ramp(128, 128, CV_32F);
  for (int i = 0; i < ramp.rows * ramp.cols; ++i) ramp.at<float>(i) = static_cast<float>(i);
  cv::randShuffle(ramp);
  // The 163 largest of 0..16383 are 16221..16383, mean 16302.
  EXPECT_DOUBLE_EQ(image_score(ramp), 16302.0);
  EXPECT_DOUBLE_EQ(image_score(ramp, 100.0), 8191.5);
  EXPECT_DOUBLE_EQ(image_score(ramp, 0.0), 16383.0);   // k = 1: the largest value
  EXPECT_DOUBLE_EQ(image_score(ramp, -5.0), 16383.0);

  cv::Mat small(5, 10, CV_64F);
  cv::randu(small, 0.0, 1.0);
  small.at<double>(3, 7) = 2.5;
  EXPECT_DOUBLE_EQ(image_score(small), 2.5);  // fewer than 200 values: k = 1
  EXPECT_DOUBLE_EQ(image_score(cv::Mat(64, 64, CV_32F, cv::Scalar(0.25))), 0.25);

  // The copy must be deep: a second cv::Mat header would share the pixels, and a selection that
  // reordered them in place would go unnoticed.
  cv::Mat before = ramp.clone();
  image_score(ramp);
  EXPECT_EQ(cv::norm(ramp, before, cv::NORM_INF), 0.0) << "the map must not be modified";
}

TEST(ImageScore, NanRanksFirstAndBadInputsAreValueErrors) {
  cv::Mat m(128, 128, CV_32F, cv::Scalar(1.0));
  m.at<float>(40, 40) = std::numeric_limits<float>::quiet_NaN();
  // One NaN among 16384 values is enough: it counts as the largest, enters the top 163 and turns
  // their mean into NaN, so it cannot be averaged away or dropped.
  EXPECT_TRUE(std::isnan(image_score(m)));
  EXPECT_THROW(image_score(cv::Mat(0, 0, CV_32F)), ValueError);
  try {
    image_score(m, 100.5);
    FAIL() << "top_percent above 100 accepted";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("top_percent"), std::string::npos) << e.what();
  }
}

TEST(ScoreMap, ZScoreAgainstBank) {
  cv::Mat mean(16, 16, CV_32F), sd(16, 16, CV_32F, cv::Scalar(0.5));
  cv::randu(mean, 0.0, 1.0);
  FeatureBank bank(mean, sd);
  cv::Mat z = score_map(mean, bank);
  EXPECT_EQ(z.type(), CV_32F);
  EXPECT_EQ(cv::norm(z, cv::NORM_INF), 0.0);

  // A uniform offset of 0.25 against std 0.5 is z = 0.5 everywhere, blur or not.
  cv::Mat shifted = mean - 0.25;
  // The input lies below the mean, -0.25 / 0.5 = -0.5, yet +0.5 is expected: the map holds
  // absolute deviations, so a part darker than usual scores like a brighter one.
  EXPECT_NEAR(cv::norm(score_map(shifted, bank) - 0.5, cv::NORM_INF), 0.0, 1e-6);

  // Bank arrays of 1x1 broadcast; a float64 feature gives a float64 map.
  FeatureBank scalar(cv::Mat(1, 1, CV_32F, cv::Scalar(0.0)), cv::Mat(1, 1, CV_32F, cv::Scalar(2.0)));
  cv::Mat ones(8, 8, CV_64F, cv::Scalar(1.0));
  cv::Mat zs = score_map(ones, scalar);
  EXPECT_EQ(zs.type(), CV_64F);
  EXPECT_NEAR(zs.at<double>(3, 3), 0.5, 1e-12);

  EXPECT_THROW(score_map(cv::Mat(8, 9, CV_32F, cv::Scalar(0)), bank), ValueError);
}

TEST(ScoreMap, ZeroStdGivesNonFiniteMapAndNanScore) {
  // The scoring keeps NaN/inf: a verdict made from such a score must be an error, never OK.
  cv::Mat mean(16, 16, CV_32F, cv::Scalar(0.5));
  // The constructor takes the standard deviations as given, zeros included. The floor under them
  // belongs to FeatureBank::build, so a bank made directly can still divide by zero.
  FeatureBank bank(mean, cv::Mat(16, 16, CV_32F, cv::Scalar(0.0)));
  cv::Mat z = score_map(mean, bank);  // 0 / 0
  EXPECT_TRUE(std::isnan(z.at<float>(8, 8)));
  EXPECT_TRUE(std::isnan(image_score(z)));
  cv::Mat off = mean + 0.1;  // x / 0
  EXPECT_TRUE(std::isinf(score_map(off, bank).at<float>(8, 8)));
}

TEST(Feature, SmallBlurredGreySquare) {
  cv::Mat bgr(300, 200, CV_8UC3);
  cv::randu(bgr, 0, 256);
  cv::Mat grey;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  for (const cv::Mat& img : {bgr, grey}) {
    cv::Mat f = extract_feature(img);
    EXPECT_EQ(f.type(), CV_32F);
    EXPECT_EQ(f.rows, FEATURE_SIZE);
    EXPECT_EQ(f.cols, FEATURE_SIZE);
    double lo, hi;
    cv::minMaxLoc(f, &lo, &hi);
    EXPECT_GE(lo, 0.0);
    EXPECT_LE(hi, 1.0);
  }
  // Equal channels keep their value in grey, and neither resizing nor blurring changes a constant
  // image, so 51 / 255 = 0.2 must come out.
  cv::Mat flat(50, 70, CV_8UC3, cv::Scalar(51, 51, 51));
  cv::Mat f = extract_feature(flat, 32);
  EXPECT_EQ(f.size(), cv::Size(32, 32));
  EXPECT_NEAR(f.at<float>(0, 0), 0.2, 1e-6);
}

TEST(FeatureBank, MeanStdFloorAndArrays) {
  std::vector<cv::Mat> maps = {cv::Mat(4, 4, CV_32F, cv::Scalar(1.0)), cv::Mat(4, 4, CV_32F, cv::Scalar(3.0))};
  maps[0].at<float>(0, 0) = 3.0;  // pixel (0, 0) never varies
  FeatureBank b = FeatureBank::build(maps);
  EXPECT_FLOAT_EQ(b.mean.at<float>(1, 1), 2.0f);
  EXPECT_FLOAT_EQ(b.std.at<float>(1, 1), 1.0f);  // population std
  EXPECT_FLOAT_EQ(b.std.at<float>(0, 0), FeatureBank::STD_FLOOR);
  // At (0, 0) the value and the mean are both 3, so the floor makes the score 0 / STD_FLOOR = 0
  // instead of 0 / 0. Elsewhere it is |1 - 2| / 1 = 1.
  EXPECT_TRUE(std::isfinite(image_score(score_map(maps[0], b))));

  FeatureBank back = FeatureBank::from_arrays(b.to_arrays());
  EXPECT_EQ(cv::norm(back.mean, b.mean, cv::NORM_INF), 0.0);
  EXPECT_THROW(FeatureBank::build({}), ValueError);
  // The maps are averaged pixel by pixel, so a single map of another shape rejects the whole set.
  EXPECT_THROW(FeatureBank::build({maps[0], cv::Mat(4, 5, CV_32F)}), ValueError);
  EXPECT_THROW(FeatureBank::from_arrays({{"mean", b.mean}}), KeyError);
}

// The decoded overlay of render_overlay.
cv::Mat decode(const std::string& b64) {
  auto bytes = utils::base64_decode(b64);
  EXPECT_TRUE(bytes.has_value());
  // IMREAD_UNCHANGED keeps the stored depth and channel count; the default flag would turn the
  // picture into 8-bit BGR and hide a wrong type.
  return cv::imdecode(*bytes, cv::IMREAD_UNCHANGED);
}

// What a blend of `base` with the JET colour of level `v` gives.
cv::Vec3b blend(cv::Vec3b base, int v) {
  cv::Mat level(1, 1, CV_8U, cv::Scalar(v)), heat;
  cv::applyColorMap(level, heat, cv::COLORMAP_JET);
  cv::Vec3b h = heat.at<cv::Vec3b>(0, 0), out;
  // The sum is rounded once, after both parts are added. The tests compare pixels exactly, so the
  // rounding here has to agree with render_overlay, and its encoding has to be lossless.
  for (int c = 0; c < 3; ++c) out[c] = cv::saturate_cast<uchar>(0.6 * base[c] + 0.4 * h[c]);
  return out;
}

TEST(Overlay, ThresholdAtMiddleOfScale) {
  const cv::Vec3b base(10, 100, 200);
  cv::Mat image(4, 5, CV_8UC3, cv::Scalar(base[0], base[1], base[2]));
  struct Case {
    float value;
    double threshold;
    int level;
  };
  // The level is value / (2 * threshold), clipped to 0..1, times 255 and truncated. So 9 at
  // threshold 2 gives 2.25, clipped to 255, and -1 is clipped to 0.
  const Case cases[] = {
      {2.0f, 2.0, 127},  // the threshold lands on 127 (0.5 * 255 = 127.5, truncated)
      {4.0f, 2.0, 255},  // twice the threshold: top colour
      {9.0f, 2.0, 255},
      {-1.0f, 2.0, 0},
      {0.0f, 2.0, 0},
      {1.0f, 2.0, 63},   // 0.25 * 255 = 63.75
      {1e-5f, 0.0, 255}, // threshold 0: anything above 1e-6 is top colour
      {1e-5f, -3.0, 255},
  };
  for (const Case& c : cases) {
    // A constant map stays constant when resized, so the checked pixel does not depend on the
    // interpolation.
    cv::Mat amap(2, 3, CV_32F, cv::Scalar(c.value));
    cv::Mat out = decode(render_overlay(image, amap, c.threshold));
    ASSERT_EQ(out.type(), CV_8UC3);
    ASSERT_EQ(out.size(), image.size());  // resized to the image, whatever the map's size
    EXPECT_EQ(out.at<cv::Vec3b>(2, 3), blend(base, c.level)) << c.value << " @ " << c.threshold;
  }
}

TEST(Overlay, GreyImageAndBadInputs) {
  cv::Mat grey(6, 7, CV_8UC1, cv::Scalar(80));
  cv::Mat out = decode(render_overlay(grey, cv::Mat(3, 3, CV_64F, cv::Scalar(0.0)), 1.0));
  ASSERT_EQ(out.type(), CV_8UC3);
  EXPECT_EQ(out.at<cv::Vec3b>(5, 6), blend(cv::Vec3b(80, 80, 80), 0));  // 40 % of JET's bottom colour

  EXPECT_THROW(render_overlay(cv::Mat(), cv::Mat(3, 3, CV_32F), 1.0), ValueError);
  // An empty image is reported as ValueError, but an empty map and images with four channels or 16
  // bits surface as OpenCV's own exception. Callers that catch one type do not catch the other.
  EXPECT_THROW(render_overlay(grey, cv::Mat(), 1.0), cv::Exception);
  EXPECT_THROW(render_overlay(cv::Mat(6, 7, CV_8UC4, cv::Scalar(0)), cv::Mat(3, 3, CV_32F, cv::Scalar(0)), 1.0),
               cv::Exception);
  EXPECT_THROW(render_overlay(cv::Mat(6, 7, CV_16UC3, cv::Scalar(0)), cv::Mat(3, 3, CV_32F, cv::Scalar(0)), 1.0),
               cv::Exception);
}

}  // namespace
}  // namespace ostra::anomaly
