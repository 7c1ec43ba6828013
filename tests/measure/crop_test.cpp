// Detection crops: margins, clamping, the 2-pixel rule and the upright warp of rotated boxes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "ostra/core/errors.h"
#include "ostra/inspection/modules/object_detect/crop.h"

namespace ostra::object_detect {
namespace {

// Every pixel tells where it came from: B = column % 256, G = row % 256, R = column / 256.
cv::Mat coordinate_image(int rows, int cols) {
  // The wrap at 256 stores column 300 as B 44, R 1, so columns stay distinct in a 640-wide image,
  // while rows 44 and 300 share one G value.
  cv::Mat m(rows, cols, CV_8UC3);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x)
      m.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x % 256), static_cast<uchar>(y % 256), static_cast<uchar>(x / 256));
  return m;
}

// The region fields are not read when some is false, so the zeros in those table rows are filler.
struct BoxCase {
  const char* name;
  std::vector<double> xyxy;
  double pad;
  bool some;
  int row0, col0, rows, cols;  // expected region of the 480 x 640 source
};

TEST(CropBbox, RegionsTable) {
  const cv::Mat img = coordinate_image(480, 640);
  // A pad is a fraction of the box's own width or height, added at both ends and rounded half to
  // even: width 25 at 0.1 gives 2.5, hence 2, and columns 98 up to 127 make 29; width 35 gives 4,
  // and 96 up to 139 make 43. Corners lose their fractions and are clamped to the image; a side
  // under 2 pixels means no crop.
  const std::vector<BoxCase> cases = {
      {"pad 0.1 adds 10 and 5", {200, 100, 300, 150}, 0.1, true, 95, 190, 60, 120},
      {"pad -0.1 shrinks", {200, 100, 300, 150}, -0.1, true, 105, 210, 40, 80},
      {"2.5 rounds to 2", {100, 100, 125, 200}, 0.1, true, 90, 98, 120, 29},
      {"3.5 rounds to 4", {100, 100, 135, 200}, 0.1, true, 90, 96, 120, 43},
      {"clamped at top-left", {-5, -5, 30, 30}, 0.0, true, 0, 0, 30, 30},
      {"clamped at the right edge", {630, 10, 700, 50}, 0.0, true, 10, 630, 40, 10},
      {"fractions dropped", {10.9, 20.9, 50.9, 60.9}, 0.0, true, 20, 10, 40, 40},
      {"negative fractions toward zero", {-3.7, -0.5, 4.2, 5.9}, 0.0, true, 0, 0, 5, 4},
      {"exactly 2 columns kept", {638, 10, 700, 50}, 0.0, true, 10, 638, 40, 2},
      {"1 column gives none", {639, 10, 700, 50}, 0.0, false, 0, 0, 0, 0},
      {"right of the image", {700, 10, 800, 50}, 0.0, false, 0, 0, 0, 0},
      {"below the image", {10, 500, 50, 600}, 0.0, false, 0, 0, 0, 0},
      {"x2 less than x1", {50, 10, 40, 50}, 0.5, false, 0, 0, 0, 0},
      {"exactly 2 x 2", {5, 5, 7, 7}, 0.0, true, 5, 5, 2, 2},
  };
  for (const BoxCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = crop_bbox(img, c.xyxy, c.pad);
    ASSERT_EQ(got.has_value(), c.some);
    if (!c.some) continue;
    ASSERT_EQ(got->rows, c.rows);
    ASSERT_EQ(got->cols, c.cols);
    EXPECT_EQ(cv::norm(*got, img(cv::Rect(c.col0, c.row0, c.cols, c.rows)), cv::NORM_INF), 0.0);
  }
}

TEST(CropBbox, OwnsItsPixelsAndKeepsTheImageKind) {
  const cv::Mat img = coordinate_image(50, 60);
  const auto c = crop_bbox(img, std::vector<double>{1, 1, 11, 11});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->type(), CV_8UC3);
  // The data pointer of a view would fall between these bounds, and later writes to the image
  // would show in the crop.
  EXPECT_FALSE(c->data >= img.datastart && c->data < img.dataend);  // not a view
  cv::Mat grey;
  cv::cvtColor(img, grey, cv::COLOR_BGR2GRAY);
  const auto g = crop_bbox(grey, std::vector<double>{1, 1, 11, 11});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->type(), CV_8UC1);
}

TEST(CropBbox, BadBoxesAreValueErrors) {
  const cv::Mat img = coordinate_image(50, 60);
  EXPECT_THROW(crop_bbox(img, std::vector<double>{1, 2, 3}), ValueError);
  EXPECT_THROW(crop_bbox(img, std::vector<double>{1, 2, 3, 4, 5}), ValueError);
  // Casting these to int would be undefined: they are refused instead.
  EXPECT_THROW(crop_bbox(img, std::vector<double>{NAN, 2, 30, 40}), ValueError);
  EXPECT_THROW(crop_bbox(img, std::vector<double>{1, 2, INFINITY, 40}), ValueError);
  // Finite, yet far beyond the int range, so a check for NaN and infinity alone would let it
  // through.
  EXPECT_THROW(crop_bbox(img, std::vector<double>{1, 2, 1e20, 40}), ValueError);
  EXPECT_THROW(crop_bbox(img, std::vector<double>{1, 2, 30, 40}, NAN), ValueError);
  EXPECT_THROW(crop_bbox(cv::Mat(), std::vector<double>{1, 2, 30, 40}), ValueError);
}

std::vector<double> rect_corners(std::vector<int> order) {
  // Indices 0 to 3 run clockwise on screen from the top-left of a 100 x 40 rectangle; the result
  // is the flat x, y list that crop_obb takes.
  const double c[4][2] = {{10, 20}, {110, 20}, {110, 60}, {10, 60}};
  std::vector<double> v;
  for (int i : order) {
    v.push_back(c[i][0]);
    v.push_back(c[i][1]);
  }
  return v;
}

TEST(CropObb, AxisRectangleInAnyCornerOrder) {
  const cv::Mat img = coordinate_image(100, 200);
  for (const auto& order : std::vector<std::vector<int>>{{0, 1, 2, 3}, {2, 0, 3, 1}, {3, 2, 1, 0}}) {
    const auto patch = crop_obb(img, rect_corners(order));
    ASSERT_TRUE(patch);
    EXPECT_EQ(patch->size(), cv::Size(100, 40));
    EXPECT_EQ(patch->at<cv::Vec3b>(0, 0), img.at<cv::Vec3b>(20, 10));
    // The outermost patch pixels land on the corners themselves: 99 steps across the patch cover
    // 100 source columns, so column 99 reads column 110, not 109.
    EXPECT_EQ(patch->at<cv::Vec3b>(39, 99), img.at<cv::Vec3b>(60, 110));
  }
}

TEST(CropObb, PadScalesAboutTheCentre) {
  const cv::Mat img = coordinate_image(100, 200);
  // Here the pad is the growth of the full side, unlike crop_bbox, which adds it at both ends.
  // About the centre (60, 40) the half sides 50 and 20 become 55 and 22: x 5 to 115, y 18 to 62, a
  // 110 x 44 patch.
  const auto grown = crop_obb(img, rect_corners({0, 1, 2, 3}), 0.1);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->size(), cv::Size(110, 44));
  EXPECT_EQ(grown->at<cv::Vec3b>(0, 0), img.at<cv::Vec3b>(18, 5));
  EXPECT_EQ(grown->at<cv::Vec3b>(43, 109), img.at<cv::Vec3b>(62, 115));
  // A negative pad counts as none for a rotated box, whereas crop_bbox shrinks by it.
  const auto shrunk = crop_obb(img, rect_corners({0, 1, 2, 3}), -0.1);
  const auto plain = crop_obb(img, rect_corners({0, 1, 2, 3}), 0.0);
  ASSERT_TRUE(shrunk && plain);
  EXPECT_EQ(cv::norm(*shrunk, *plain, cv::NORM_INF), 0.0);

  cv::Mat pts = (cv::Mat_<float>(4, 2) << 10, 20, 110, 20, 110, 60, 10, 60);
  const cv::Mat scaled = detail::scale_about_center(pts, 0.1);
  const cv::Mat expect = (cv::Mat_<float>(4, 2) << 5, 18, 115, 18, 115, 62, 5, 62);
  EXPECT_LT(cv::norm(scaled, expect, cv::NORM_INF), 1e-4);
}

TEST(CropObb, HalfLengthsRoundToEven) {
  const cv::Mat img = coordinate_image(100, 200);
  // Widths 20.5 and 21.5 lie exactly between two integers: half to even gives 20 and 22, where
  // half up would give 21 and 22.
  const auto a = crop_obb(img, std::vector<double>{10, 10, 30.5, 10, 30.5, 30, 10, 30});
  const auto b = crop_obb(img, std::vector<double>{10, 10, 31.5, 10, 31.5, 30, 10, 30});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->cols, 20);
  EXPECT_EQ(b->cols, 22);
}

TEST(CropObb, OutsideTheImageIsBlackAndTinyIsNone) {
  const cv::Mat img(50, 50, CV_8UC3, cv::Scalar(200, 200, 200));
  // The box runs from x 30 to 80 in an image 50 wide, so patch column 5 reads near source column
  // 35 and column 45 near 76, beyond the edge.
  const auto p = crop_obb(img, std::vector<double>{30, 10, 80, 10, 80, 30, 30, 30});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size(), cv::Size(50, 20));
  EXPECT_EQ(p->at<cv::Vec3b>(10, 5), cv::Vec3b(200, 200, 200));
  EXPECT_EQ(p->at<cv::Vec3b>(10, 45), cv::Vec3b(0, 0, 0));
  EXPECT_FALSE(crop_obb(img, std::vector<double>{10, 10, 11, 10, 11, 30, 10, 30}));
  EXPECT_THROW(crop_obb(img, std::vector<double>{1, 2, 3, 4, 5, 6}), ValueError);
  EXPECT_THROW(crop_obb(img, std::vector<double>{0, 0, NAN, 0, 10, 10, 0, 10}), ValueError);
}

TEST(CropObb, TurnedBoxesComeOutUpright) {
  // A 120 x 40 box turned by 30 degrees keeps its long side horizontal; by 60 degrees its long
  // side becomes the patch's height.
  const cv::Mat img(400, 400, CV_8UC3, cv::Scalar(0, 0, 0));
  for (const double deg : {30.0, 60.0}) {
    cv::Point2f c[4];
    cv::RotatedRect({200, 200}, {120, 40}, static_cast<float>(deg)).points(c);
    std::vector<double> obb;
    for (const auto& p : c) {
      obb.push_back(p.x);
      obb.push_back(p.y);
    }
    const auto patch = crop_obb(img, obb);
    ASSERT_TRUE(patch);
    if (deg == 30.0)
      EXPECT_GT(patch->cols, patch->rows);
    else
      EXPECT_LT(patch->cols, patch->rows);
  }
}

TEST(OrderCorners, LabelsAndTies) {
  const cv::Mat mixed = (cv::Mat_<float>(4, 2) << 110, 60, 10, 20, 10, 60, 110, 20);
  const cv::Mat want = (cv::Mat_<float>(4, 2) << 10, 20, 110, 20, 110, 60, 10, 60);
  EXPECT_EQ(cv::norm(detail::order_corners(mixed), want, cv::NORM_INF), 0.0);
  // A square turned 45 degrees: the first point takes both tl and bl.
  const cv::Mat diamond = (cv::Mat_<float>(4, 2) << 0, 10, 10, 0, 20, 10, 10, 20);
  // The sums x + y tie at 10 for the first two points, and y - x ties at 10 for the first and
  // last. The earlier point wins, so (0, 10) fills rows 0 and 3 and (10, 20) is dropped.
  const cv::Mat labels = (cv::Mat_<float>(4, 2) << 0, 10, 10, 0, 20, 10, 0, 10);
  EXPECT_EQ(cv::norm(detail::order_corners(diamond), labels, cv::NORM_INF), 0.0);
  const auto patch = crop_obb(cv::Mat(40, 40, CV_8UC3, cv::Scalar::all(0)), std::vector<double>{0, 10, 10, 0, 20, 10, 10, 20});
  ASSERT_TRUE(patch);
  // With a doubled corner the opposite sides differ: top 14.1 and bottom 20, left 0 and right
  // 14.1. The longer of each pair counts, giving 20 x 14.
  EXPECT_EQ(patch->size(), cv::Size(20, 14));
}

TEST(CropDetection, ModeChoosesThePath) {
  const cv::Mat img = coordinate_image(100, 200);
  detect::Detection det{0, "person", 0.9, {10, 20, 60, 50}, std::nullopt};
  const auto bbox = crop_bbox(img, std::vector<double>{10, 20, 60, 50}, 0.1);
  // No obb is stored yet, so the mode falls back to the axis-aligned box instead of failing.
  auto same = crop_detection(img, det, "obb", 0.1);
  ASSERT_TRUE(bbox && same);
  EXPECT_EQ(cv::norm(*same, *bbox, cv::NORM_INF), 0.0);

  det.obb = rect_corners({0, 1, 2, 3});
  // The mode is matched with its case: OBB takes the plain box although a rotated one is now
  // present.
  const auto upper = crop_detection(img, det, "OBB");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->size(), cv::Size(50, 30));  // the axis-aligned box
  const auto straight = crop_detection(img, det, "obb");
  ASSERT_TRUE(straight);
  EXPECT_EQ(straight->size(), cv::Size(100, 40));
  // A malformed obb is an error; it must not slip back to xyxy, which is still valid here.
  det.obb = std::vector<double>{1, 2, 3};
  EXPECT_THROW(crop_detection(img, det, "obb"), ValueError);
}

}  // namespace
}  // namespace ostra::object_detect
