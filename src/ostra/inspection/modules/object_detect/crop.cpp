/*
 * Both crop paths narrow real coordinates to ints through one checked helper, so bad input throws
 * before any pixel is read. The dispatcher picks a path per detection: the box path grows, clamps
 * and copies a rectangle, while the rotated path scales the corners, puts them in a fixed order,
 * measures the edges and warps. An empty result means the region is too small, and an exception
 * means unusable input. No state is kept between calls.
 */
#include "ostra/inspection/modules/object_detect/crop.h"

#include <array>
#include <climits>
#include <cmath>
#include <string>

#include <opencv2/imgproc.hpp>

#include "ostra/core/errors.h"

namespace ostra::object_detect {
namespace {

// Converting a NaN, infinite or out-of-range real to int is undefined: refuse it here.
int to_int_checked(double v, const char* what) {
  // The limits lie one past the int range because the cast truncates: -2147483648.5 still becomes
  // INT_MIN. Both limits are exact in a double.
  if (!std::isfinite(v) || v <= static_cast<double>(INT_MIN) - 1.0 || v >= static_cast<double>(INT_MAX) + 1.0)
    throw ValueError(std::string(what) + " is not a finite pixel coordinate");
  return static_cast<int>(v);  // toward zero
}

// nearbyint follows the current rounding mode, by default ties to even: 2.5 gives 2, 3.5 gives 4.
// Rounding comes first so that the range check sees the final value.
int round_even_checked(double v, const char* what) {
  return to_int_checked(std::nearbyint(v), what);
}

}  // namespace

std::optional<cv::Mat> crop_detection(const cv::Mat& image, const detect::Detection& det,
                                      std::string_view mode, double pad) {
  if (mode == "obb" && det.obb) return crop_obb(image, *det.obb, pad);
  const std::array<double, 4> box{static_cast<double>(det.xyxy[0]), static_cast<double>(det.xyxy[1]),
                                  static_cast<double>(det.xyxy[2]), static_cast<double>(det.xyxy[3])};
  return crop_bbox(image, box, pad);
}

std::optional<cv::Mat> crop_bbox(const cv::Mat& image, std::span<const double> xyxy, double pad) {
  if (image.dims < 2) throw ValueError("crop_bbox: the image must have at least two dimensions");
  if (xyxy.size() != 4)
    throw ValueError("crop_bbox: xyxy must hold 4 values, got " + std::to_string(xyxy.size()));
  const int h = image.size[0];
  const int w = image.size[1];
  int x1 = to_int_checked(xyxy[0], "crop_bbox: x1");
  int y1 = to_int_checked(xyxy[1], "crop_bbox: y1");
  int x2 = to_int_checked(xyxy[2], "crop_bbox: x2");
  int y2 = to_int_checked(xyxy[3], "crop_bbox: y2");
  // Sizes come from the truncated corners, not the raw ones. Columns 10.9 to 20.2 count as 10 to
  // 20, width 10; pad 0.25 gives a margin of 2.5, rounded to 2, so the crop spans 8 to 22.
  const double bw = static_cast<double>(x2) - x1;
  const double bh = static_cast<double>(y2) - y1;
  // Margins in 64 bits: a huge pad then still clamps instead of overflowing.
  const long long px = round_even_checked(bw * pad, "crop_bbox: horizontal margin");
  const long long py = round_even_checked(bh * pad, "crop_bbox: vertical margin");
  const long long nx1 = x1 - px, ny1 = y1 - py, nx2 = x2 + px, ny2 = y2 + py;
  // Each edge is clamped against one border only, so a box right of a 100-wide image can end with
  // x1 = 150 and x2 = 100. The size test below must therefore run before any slicing.
  x1 = nx1 > 0 ? static_cast<int>(std::min<long long>(nx1, INT_MAX)) : 0;
  y1 = ny1 > 0 ? static_cast<int>(std::min<long long>(ny1, INT_MAX)) : 0;
  x2 = nx2 < w ? static_cast<int>(std::max<long long>(nx2, INT_MIN)) : w;
  y2 = ny2 < h ? static_cast<int>(std::max<long long>(ny2, INT_MIN)) : h;
  if (static_cast<long long>(x2) - x1 < 2 || static_cast<long long>(y2) - y1 < 2) return std::nullopt;
  if (image.dims == 2) return image(cv::Range(y1, y2), cv::Range(x1, x2)).clone();
  // Further dimensions are kept whole; only rows and columns are cut.
  std::vector<cv::Range> ranges(static_cast<std::size_t>(image.dims), cv::Range::all());
  ranges[0] = cv::Range(y1, y2);
  ranges[1] = cv::Range(x1, x2);
  return image(ranges).clone();
}

namespace detail {

cv::Mat scale_about_center(const cv::Mat& pts, double pad) {
  // Written as a negation so that a NaN pad also returns the points as they are.
  if (!(pad > 0)) return pts;
  cv::Mat p = pts.reshape(1, 4);
  float c[2] = {0, 0};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 2; ++j) c[j] += p.at<float>(i, j);
  for (float& v : c) v /= 4.0f;
  // Here pad is the total growth, not the growth per side: corners at 0 and 10 with pad 0.2 move
  // to -1 and 11, width 12, where crop_bbox would give 14.
  const float f = 1.0f + static_cast<float>(pad);
  cv::Mat out(4, 2, CV_32F);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 2; ++j) out.at<float>(i, j) = c[j] + (p.at<float>(i, j) - c[j]) * f;
  return out;
}

cv::Mat order_corners(const cv::Mat& pts) {
  cv::Mat p = pts.reshape(1, 4);
  int tl = 0, tr = 0, br = 0, bl = 0;
  // With y pointing down, the sum grows towards the bottom right and the difference towards the
  // top right. For (0,0), (10,0), (10,5), (0,5) the sums are 0, 10, 15, 5 and the differences 0,
  // 10, 5, -5.
  auto s = [&](int i) { return p.at<float>(i, 0) + p.at<float>(i, 1); };
  auto d = [&](int i) { return p.at<float>(i, 0) - p.at<float>(i, 1); };
  for (int i = 1; i < 4; ++i) {  // strict comparisons: the first point wins a tie
    if (s(i) < s(tl)) tl = i;
    if (s(i) > s(br)) br = i;
    if (d(i) > d(tr)) tr = i;
    if (d(i) < d(bl)) bl = i;
  }
  cv::Mat out(4, 2, CV_32F);
  const int order[4] = {tl, tr, br, bl};
  for (int r = 0; r < 4; ++r) p.row(order[r]).copyTo(out.row(r));
  return out;
}

}  // namespace detail

std::optional<cv::Mat> crop_obb(const cv::Mat& image, std::span<const double> obb, double pad) {
  if (obb.size() != 8)
    throw ValueError("crop_obb: obb must hold 8 values (four x, y corners), got " + std::to_string(obb.size()));
  cv::Mat pts(4, 2, CV_32F);
  for (int i = 0; i < 8; ++i) {
    const float v = static_cast<float>(obb[static_cast<std::size_t>(i)]);
    if (!std::isfinite(v)) throw ValueError("crop_obb: corner coordinates must be finite");
    pts.at<float>(i / 2, i % 2) = v;
  }
  const cv::Mat rect = detail::order_corners(detail::scale_about_center(pts, pad));
  // Each row of two floats is read as one point, which relies on order_corners returning a
  // continuous 4x2 matrix.
  const cv::Point2f tl = rect.at<cv::Point2f>(0), tr = rect.at<cv::Point2f>(1);
  const cv::Point2f br = rect.at<cv::Point2f>(2), bl = rect.at<cv::Point2f>(3);
  // Edge lengths in 32-bit floats like the corner arithmetic, so a length of exactly n + 0.5
  // rounds the same way the corners say.
  auto dist = [](cv::Point2f a, cv::Point2f b) {
    const float dx = a.x - b.x, dy = a.y - b.y;
    return static_cast<double>(std::sqrt(dx * dx + dy * dy));
  };
  // Finite corners can still give an infinite length when the squares overflow; the checked
  // rounding then throws. A length of 1.5 rounds to 2 and is kept.
  const int w = round_even_checked(std::max(dist(bl, br), dist(tl, tr)), "crop_obb: patch width");
  const int h = round_even_checked(std::max(dist(tr, br), dist(tl, bl)), "crop_obb: patch height");
  if (w < 2 || h < 2) return std::nullopt;
  const cv::Point2f dst[4] = {{0.f, 0.f}, {static_cast<float>(w - 1), 0.f},
                              {static_cast<float>(w - 1), static_cast<float>(h - 1)}, {0.f, static_cast<float>(h - 1)}};
  // Must list the corners in the same order as dst, or the patch comes out turned or mirrored.
  const cv::Point2f src[4] = {tl, tr, br, bl};
  const cv::Mat m = cv::getPerspectiveTransform(src, dst);
  cv::Mat out;
  cv::warpPerspective(image, out, m, cv::Size(w, h));
  return out;
}

}  // namespace ostra::object_detect
