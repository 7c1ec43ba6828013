// Verdict overlay: colours by verdict, shapes, label rows, the tag and the errors of bad instances.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ostra/core/errors.h"
#include "ostra/inspection/modules/object_detect/overlay.h"
#include "ostra/utils/base64.h"

namespace ostra::object_detect {
namespace {

cv::Mat decode(const std::string& text) {
  const auto bytes = utils::base64_decode(text);
  // The helper returns a value, so a fatal ASSERT cannot be used here: the failure is recorded and
  // an empty Mat goes back to the caller.
  EXPECT_TRUE(bytes) << "overlay is not base64";
  if (!bytes) return {};
  return cv::imdecode(*bytes, cv::IMREAD_UNCHANGED);
}

cv::Vec3b colour(const cv::Scalar& s) {
  return cv::Vec3b(static_cast<uchar>(s[0]), static_cast<uchar>(s[1]), static_cast<uchar>(s[2]));
}

// Shared by the tests below, and const does not protect the pixels of a Mat: a renderer that drew
// on its input would spoil later cases.
const cv::Mat BLACK(120, 200, CV_8UC3, cv::Scalar::all(0));

TEST(Overlay, VerdictColours) {
  struct Case {
    const char* name;
    Json verdict;  // null: key absent
    bool ok;
  };
  const std::vector<Case> cases = {{"OK", "OK", true},         {"NG", "NG", false},   {"ERROR", "ERROR", false},
                                   {"lower-case ok", "ok", false}, {"absent", nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json inst = {{"xyxy", {40, 50, 90, 80}}};
    if (!c.verdict.is_null()) inst["verdict"] = c.verdict;
    const cv::Mat pic = decode(render_overlay(BLACK, Json::array({inst}), true));
    // Row 50 is the top edge of the box. The passed argument is true throughout, so the colour can
    // only come from the instance's own verdict.
    EXPECT_EQ(pic.at<cv::Vec3b>(50, 60), colour(c.ok ? OK_COLOUR : NG_COLOUR));
  }
  // A verdict key that holds null must count like a missing key.
  Json none = {{"xyxy", {40, 50, 90, 80}}, {"verdict", nullptr}};
  EXPECT_EQ(decode(render_overlay(BLACK, Json::array({none}), true)).at<cv::Vec3b>(50, 60), colour(NG_COLOUR));
}

TEST(Overlay, CanvasIsACopyGreyBecomesBgr) {
  const cv::Mat grey(60, 80, CV_8UC1, cv::Scalar(100));
  const cv::Mat before = grey.clone();
  const cv::Mat pic = decode(render_overlay(grey, Json::array({{{"xyxy", {10, 40, 30, 50}}, {"verdict", "OK"}}}), false));
  EXPECT_EQ(pic.type(), CV_8UC3);
  EXPECT_EQ(pic.size(), grey.size());
  // A point clear of both the box and the tag, showing the grey level repeated in the three
  // channels.
  EXPECT_EQ(pic.at<cv::Vec3b>(55, 70), cv::Vec3b(100, 100, 100));
  EXPECT_EQ(cv::norm(grey, before, cv::NORM_INF), 0.0);

  const cv::Mat bgr = BLACK.clone();
  render_overlay(bgr, Json::array({{{"xyxy", {10, 40, 30, 50}}}}), false);
  EXPECT_EQ(cv::countNonZero(bgr.reshape(1)), 0);
}

TEST(Overlay, PolygonWinsOverRectangleAndFractionsTruncate) {
  // obb present: xyxy is not read, even when malformed.
  const Json poly = {{"obb", {100, 60, 150, 60, 150, 100, 100, 100}}, {"xyxy", {1, 2}}, {"verdict", "OK"}};
  const cv::Mat a = decode(render_overlay(BLACK, Json::array({poly}), true));
  EXPECT_EQ(a.at<cv::Vec3b>(60, 120), colour(OK_COLOUR));
  // obb null: the rectangle, corners truncated toward zero.
  const Json rect = {{"obb", nullptr}, {"xyxy", {100.9, 60.2, 150.7, 100.99}}, {"verdict", "OK"}};
  const cv::Mat b = decode(render_overlay(BLACK, Json::array({rect}), true));
  cv::Mat expect = BLACK.clone();
  cv::rectangle(expect, {100, 60}, {150, 100}, OK_COLOUR, 2);
  // The compared region starts at row 40 to leave out the tag, whose baseline is at row 28.
  cv::Mat roi_b = b(cv::Rect(90, 40, 110, 80)), roi_e = expect(cv::Rect(90, 40, 110, 80));
  EXPECT_EQ(cv::norm(roi_b, roi_e, cv::NORM_INF), 0.0);
}

TEST(Overlay, LabelRows) {
  const cv::Mat WIDE(120, 400, CV_8UC3, cv::Scalar::all(0));
  // Anchor row -> label origin row: never above row 14.
  const std::vector<std::pair<int, int>> rows = {{5, 14}, {20, 14}, {21, 15}, {30, 24}, {90, 84}};
  for (const auto& [anchor, row] : rows) {
    SCOPED_TRACE(anchor);
    const Json inst = {{"xyxy", {250, anchor, 390, anchor + 20}}, {"label", "Ab"}, {"verdict", "NG"}};
    const cv::Mat pic = decode(render_overlay(WIDE, Json::array({inst}), true));
    cv::Mat expect = WIDE.clone();
    cv::rectangle(expect, {250, anchor}, {390, anchor + 20}, NG_COLOUR, 2);
    // Antialiased edges match to the last bit only if font, scale, thickness and LINE_AA are the
    // same as in the renderer.
    cv::putText(expect, "Ab", {250, row}, cv::FONT_HERSHEY_SIMPLEX, 0.5, NG_COLOUR, 1, cv::LINE_AA);
    const cv::Rect right(240, 0, 160, 120);  // away from the tag
    EXPECT_EQ(cv::norm(pic(right), expect(right), cv::NORM_INF), 0.0);
  }
  // No label and an empty label draw nothing beyond the box.
  for (const Json& inst : {Json{{"xyxy", {250, 60, 390, 80}}}, Json{{"xyxy", {250, 60, 390, 80}}, {"label", ""}}}) {
    const cv::Mat pic = decode(render_overlay(WIDE, Json::array({inst}), true));
    cv::Mat expect = WIDE.clone();
    cv::rectangle(expect, {250, 60}, {390, 80}, NG_COLOUR, 2);
    const cv::Rect right(240, 0, 160, 120);
    EXPECT_EQ(cv::norm(pic(right), expect(right), cv::NORM_INF), 0.0);
  }
}

TEST(Overlay, TagFollowsPassedAndCountsEveryInstance) {
  // Two NG and one OK: a tag that counted only failures would say 2, and one that counted only
  // good parts would say 1.
  const Json three = Json::array({{{"xyxy", {120, 60, 130, 70}}, {"verdict", "NG"}},
                                  {{"xyxy", {140, 60, 150, 70}}, {"verdict", "NG"}},
                                  {{"xyxy", {160, 60, 170, 70}}, {"verdict", "OK"}}});
  for (const bool passed : {true, false}) {
    // passed is true in one round although NG instances are present, so the tag must follow the
    // argument and not work out a verdict of its own.
    const cv::Mat pic = decode(render_overlay(BLACK, three, passed));
    cv::Mat expect = BLACK.clone();
    cv::putText(expect, passed ? "OK  inst=3" : "NG  inst=3", {10, 28}, cv::FONT_HERSHEY_SIMPLEX, 0.8,
                passed ? OK_COLOUR : NG_COLOUR, 2, cv::LINE_AA);
    // Ends at column 115, short of the first box at 120 and its line width.
    const cv::Rect tag(0, 0, 115, 40);
    EXPECT_EQ(cv::norm(pic(tag), expect(tag), cv::NORM_INF), 0.0) << passed;
  }
  const cv::Mat empty = decode(render_overlay(BLACK, Json::array(), true));
  cv::Mat expect = BLACK.clone();
  cv::putText(expect, "OK  inst=0", {10, 28}, cv::FONT_HERSHEY_SIMPLEX, 0.8, OK_COLOUR, 2, cv::LINE_AA);
  // Nothing but the tag is drawn for an empty list, so the full image can be compared.
  EXPECT_EQ(cv::norm(empty, expect, cv::NORM_INF), 0.0);
}

TEST(Overlay, ClippedShapesAreFine) {
  EXPECT_NO_THROW(render_overlay(BLACK, Json::array({{{"xyxy", {-50, -50, 500, 500}}, {"label", "x"}}}), true));
}

TEST(Overlay, MalformedInstances) {
  const auto render = [](Json inst) { return render_overlay(BLACK, Json::array({inst}), true); };
  EXPECT_THROW(render({{"verdict", "OK"}}), KeyError);
  // A null obb counts as absent, so the missing xyxy is what fails.
  EXPECT_THROW(render({{"obb", nullptr}}), KeyError);
  EXPECT_THROW(render({{"xyxy", {1, 2, 3}}}), ValueError);
  EXPECT_THROW(render({{"xyxy", {1, 2, 3, 4, 5}}}), ValueError);
  EXPECT_THROW(render({{"xyxy", {1, "2", 3, 4}}}), TypeError);
  EXPECT_THROW(render({{"obb", {1, 2, 3}}}), ValueError);
  // An empty list is not the same as null: falling back to the missing xyxy would give a KeyError,
  // but the length of obb itself is refused.
  EXPECT_THROW(render({{"obb", Json::array()}}), ValueError);
  // Four pairs hold eight numbers, but obb must be a flat list: its entries here are arrays, hence
  // the TypeError.
  EXPECT_THROW(render({{"obb", {{1, 2}, {3, 4}, {5, 6}, {7, 8}}}}), TypeError);
  EXPECT_THROW(render({{"xyxy", {1, 2, 3, 4}}, {"label", 5}}), TypeError);
  // A finite double, but too large for an int pixel coordinate.
  EXPECT_THROW(render({{"xyxy", {1e300, 2, 3, 4}}}), ValueError);
  EXPECT_THROW(render_overlay(BLACK, Json::object(), true), TypeError);
}

}  // namespace
}  // namespace ostra::object_detect
