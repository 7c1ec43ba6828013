// ROI crop before inspection and the zone map of a multi-region inspection.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "ostra/core/errors.h"
#include "ostra/management/roi.h"
#include "ostra/utils/base64.h"

namespace ostra::management {
namespace {

// Rows come first: 480 high and 640 wide, so x runs to 639 and y to 479 in the cases below.
cv::Mat frame480x640(int type = CV_8UC3) {
  cv::Mat img(480, 640, type);
  cv::randu(img, 0, 256);
  return img;
}

TEST(ApplyRoi, NoRoiOrNothingLeftReturnsTheFrameItself) {
  const cv::Mat img = frame480x640();
  // After the two empty values, each ROI leaves no area: x 700 lies right of the 640 columns, y
  // 480 is the first row past the end, and x 10 with w -20 would end at -10, before it starts.
  for (const Json& roi : {Json(), Json::object(), Json{{"x", 700}}, Json{{"w", 0}},
                          Json{{"h", -5}}, Json{{"y", 480}}, Json{{"x", 10}, {"w", -20}}}) {
    const cv::Mat out = apply_roi(img, roi);
    // Equal data pointers show that no pixels were copied. The size is needed as well, since a
    // crop starting at (0, 0) would have the same pointer.
    EXPECT_EQ(out.data, img.data) << roi.dump();
    EXPECT_EQ(out.size(), img.size()) << roi.dump();
  }
}

// A missing x or y counts as 0, and a missing w or h reaches to the frame's edge. Fractions are
// cut towards zero (10.9 gives 10, -0.5 gives 0), and the far corner is clamped: x 600 with w 100
// leaves 640 - 600 = 40 columns.
TEST(ApplyRoi, CutsASharedSubImage) {
  struct Case {
    Json roi;
    cv::Rect expect;
  } cases[] = {
      {Json{{"x", 100}, {"y", 50}, {"w", 200}, {"h", 100}}, {100, 50, 200, 100}},
      // The size is added to the clamped corner: 50 x 50, not 40 x 40.
      {Json{{"x", -10}, {"y", -10}, {"w", 50}, {"h", 50}}, {0, 0, 50, 50}},
      {Json{{"x", 600}, {"w", 100}}, {600, 0, 40, 480}},
      {Json{{"x", 10}}, {10, 0, 630, 480}},
      {Json{{"x", 10.9}}, {10, 0, 630, 480}},
      {Json{{"x", "10"}}, {10, 0, 630, 480}},
      {Json{{"x", " +1_0 "}}, {10, 0, 630, 480}},
      {Json{{"x", -0.5}}, {0, 0, 640, 480}},
      {Json{{"y", 470}, {"h", 1e300}}, {0, 470, 640, 10}},
  };
  for (int type : {CV_8UC3, CV_8UC1}) {
    const cv::Mat img = frame480x640(type);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.roi.dump());
      cv::Mat out = apply_roi(img, c.roi);
      EXPECT_EQ(out.size(), c.expect.size());
      EXPECT_EQ(out.channels(), img.channels());
      EXPECT_EQ(out.dims, 2);
      // ptr takes the row first, hence y before x. A copy with the right contents would fail here,
      // because its address differs.
      EXPECT_EQ(out.data, img.ptr(c.expect.y, c.expect.x));
    }
  }
  // Writing into the crop writes into the frame.
  cv::Mat img = frame480x640(CV_8UC1);
  apply_roi(img, Json{{"x", 5}, {"y", 6}, {"w", 2}, {"h", 2}}).setTo(cv::Scalar(0));
  img.at<uchar>(6, 5) = 0;
  // Row 7, column 6 is the last pixel of the 2 x 2 crop that starts at x 5, y 6.
  EXPECT_EQ(img.at<uchar>(7, 6), 0);
}

TEST(ApplyRoi, ValuesThatDoNotConvertAreRefused) {
  const cv::Mat img = frame480x640();
  struct Case {
    Json roi;
    // True where the value or the whole ROI is of the wrong kind (null, a list, a bare string),
    // false where a string or number has no integer value.
    bool type_error;
    const char* message;  // empty: not checked
  } cases[] = {
      {Json{{"x", "abc"}}, false, "invalid literal for int() with base 10: 'abc'"},
      {Json{{"x", "1.5"}}, false, "invalid literal for int() with base 10: '1.5'"},
      {Json{{"x", "1__0"}}, false, ""},
      {Json{{"x", ""}}, false, ""},
      {Json{{"w", std::nan("")}}, false, "cannot convert float NaN to integer"},
      {Json{{"x", nullptr}}, true, ""},
      {Json{{"x", Json::array({1})}}, true, ""},
      {Json::array({1, 2}), true, ""},
      {Json("x"), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.roi.dump());
    try {
      apply_roi(img, c.roi);
      ADD_FAILURE() << "no error";
    } catch (const TypeError& e) {
      EXPECT_TRUE(c.type_error) << e.what();
    } catch (const ValueError& e) {
      EXPECT_FALSE(c.type_error) << e.what();
      if (*c.message) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
}

cv::Mat decode_map(const std::string& b64) {
  const auto bytes = utils::base64_decode(b64);
  // EXPECT, because ASSERT needs a function that returns void; a string that is not base64 then
  // gives an empty Mat.
  EXPECT_TRUE(bytes.has_value());
  if (!bytes) return {};
  // Keeps the stored channel count; a flag that forces colour would hide a map written with one
  // channel.
  return cv::imdecode(*bytes, cv::IMREAD_UNCHANGED);
}

// Used for labels: one pixel of the exact colour inside the box is enough, so the shapes of the
// letters are not pinned.
bool has_color(const cv::Mat& img, cv::Rect area, cv::Vec3b color) {
  area &= cv::Rect(0, 0, img.cols, img.rows);
  for (int r = area.y; r < area.y + area.height; ++r)
    for (int c = area.x; c < area.x + area.width; ++c)
      if (img.at<cv::Vec3b>(r, c) == color) return true;
  return false;
}

// Blue comes first, as in the images: kNg is a red, kOk a yellow and kError an orange.
const cv::Vec3b kNg(90, 90, 255), kOk(0, 255, 255), kGrey(200, 200, 200), kError(71, 181, 255);

TEST(RenderZoneMap, EmptyListGivesTheUnchangedFrameAsBgrPng) {
  const cv::Mat colour = frame480x640();
  const cv::Mat decoded = decode_map(render_zone_map(colour, Json::array()));
  EXPECT_EQ(cv::norm(decoded, colour, cv::NORM_INF), 0.0);

  const cv::Mat grey = frame480x640(CV_8UC1);
  const cv::Mat from_grey = decode_map(render_zone_map(grey, Json::array()));
  ASSERT_EQ(from_grey.channels(), 3);
  std::vector<cv::Mat> planes;
  cv::split(from_grey, planes);
  for (const auto& p : planes) EXPECT_EQ(cv::norm(p, grey, cv::NORM_INF), 0.0);
}

TEST(RenderZoneMap, DrawsEachZoneInItsVerdictColour) {
  const cv::Mat black(480, 640, CV_8UC3, cv::Scalar::all(0));
  // A plain Mat copy shares its pixels, so without clone the check for an untouched input would
  // compare the frame with itself.
  const cv::Mat before = black.clone();
  const Json zones = Json::array({
      Json{{"name", "A"}, {"verdict", "NG"}},  // whole frame, inset by one pixel
      Json{{"name", "B"}, {"roi", Json{{"x", 20}, {"y", 30}}}, {"verdict", "ERROR"}},
      Json{{"name", "C"}, {"roi", Json{{"x", 100}, {"y", 100}, {"w", 50}, {"h", 40}}}},
      Json{{"name", "D"}, {"roi", Json{{"x", 300}, {"y", 300}, {"w", 60}, {"h", 60}}}, {"verdict", "ok"}},
      Json{{"name", "far"}, {"roi", Json{{"x", 5000}, {"y", -5000}, {"w", 10}}}, {"verdict", "NG"}},
  });
  const cv::Mat map = decode_map(render_zone_map(black, zones));
  ASSERT_EQ(map.size(), black.size());
  EXPECT_EQ(cv::norm(black, before, cv::NORM_INF), 0.0) << "input untouched";

  // A: outline through (1, 1)-(639, 479), 2 px; label "A: NG" from (5, 19) up and right.
  EXPECT_EQ(map.at<cv::Vec3b>(240, 1), kNg);
  EXPECT_EQ(map.at<cv::Vec3b>(15, 639), kNg);  // below row 30 B is drawn over it
  // Column 10 lies left of B, whose bottom edge starts at column 20 and would cover A's.
  EXPECT_EQ(map.at<cv::Vec3b>(479, 10), kNg);
  EXPECT_TRUE(has_color(map, {5, 6, 40, 14}, kNg));
  EXPECT_EQ(map.at<cv::Vec3b>(240, 10), cv::Vec3b(0, 0, 0)) << "an outline, not a fill";
  // B: (20, 30)-(640, 480), drawn over A; label at (24, 48).
  EXPECT_EQ(map.at<cv::Vec3b>(200, 20), kError);
  EXPECT_EQ(map.at<cv::Vec3b>(30, 300), kError);
  EXPECT_TRUE(has_color(map, {24, 36, 40, 12}, kError));
  // C: no verdict: the OK colour.
  EXPECT_EQ(map.at<cv::Vec3b>(120, 100), kOk);
  EXPECT_EQ(map.at<cv::Vec3b>(120, 150), kOk);
  // D: lower-case verdict is not in the table: grey.
  EXPECT_EQ(map.at<cv::Vec3b>(330, 300), kGrey);
}

TEST(RenderZoneMap, BadInputFailsTheWholeMap) {
  const cv::Mat img = frame480x640();
  EXPECT_THROW(render_zone_map(img, Json::object()), TypeError);
  EXPECT_THROW(render_zone_map(img, Json::array({Json::object(), "zone"})), TypeError);
  EXPECT_THROW(render_zone_map(img, Json::array({Json{{"roi", 5}}})), TypeError);
  // The fault sits in the second zone: a zone before it does not lead to a partial map.
  EXPECT_THROW(render_zone_map(img, Json::array({Json::object(), Json{{"roi", Json{{"x", "left"}}}}})),
               ValueError);
}

}  // namespace
}  // namespace ostra::management
