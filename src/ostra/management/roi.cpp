/*
 * Cuts an image to its ROI, and draws inspection zones with coloured frames and labels onto a copy
 * of an image that is returned as encoded text. Both jobs read an ROI map the same way: no_roi
 * settles whether there is a cut at all, roi_get picks a key or its fallback, and roi_int converts
 * the value much as Python's int() would. Converted numbers stay within ±2^53, so the
 * corner-plus-size sums need no overflow checks. Nothing is kept between calls.
 */
#include "ostra/management/roi.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <opencv2/imgproc.hpp>

#include "ostra/core/errors.h"
#include "ostra/core/pyfmt.h"
#include "ostra/utils/imaging.h"

namespace ostra::management {

static_assert(std::string_view(detail::VERDICT_COLOR[0].verdict) == "OK",
              "a zone without a verdict is drawn in the first colour");

namespace detail {
namespace {

// A double holds this bound exactly, so the float comparisons in roi_int are not blurred by
// rounding. Two capped values add up to at most 2^54, well inside int64.
constexpr std::int64_t kCap = std::int64_t{1} << 53;

std::int64_t cap(std::int64_t v) { return std::clamp(v, -kCap, kCap); }

[[noreturn]] void bad_literal(const std::string& text) {
  throw ValueError("invalid literal for int() with base 10: " + py::repr(text));
}

// " -1_000 " is trimmed, its sign noted, and gives -1000; "_1", "1_", "1__0", "- 5" and a lone
// sign throw, quoting the text untrimmed.
std::int64_t parse_int_text(const std::string& text) {
  std::string_view s(text);
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) bad_literal(text);
  std::int64_t value = 0;
  bool prev_digit = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      // Python allows one underscore between two digits only.
      if (!prev_digit || i + 1 >= s.size() || s[i + 1] < '0' || s[i + 1] > '9') bad_literal(text);
      prev_digit = false;
      continue;
    }
    if (c < '0' || c > '9') bad_literal(text);
    prev_digit = true;
    // Capping at each digit keeps a very long number from overflowing, while the loop still
    // reaches and rejects a bad character further on.
    value = std::min(kCap, value * 10 + (c - '0'));
  }
  return negative ? -value : value;
}

}  // namespace

std::int64_t roi_int(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return cap(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::min<std::uint64_t>(value.get<std::uint64_t>(), kCap);
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
      // Truncates toward zero, so -2.9 gives -2. The bounds must be tested before the cast,
      // because converting a double outside int64's range is undefined behaviour.
      const double t = std::trunc(d);
      if (t >= static_cast<double>(kCap)) return kCap;
      if (t <= -static_cast<double>(kCap)) return -kCap;
      return static_cast<std::int64_t>(t);
    }
    case Json::value_t::string:
      return parse_int_text(value.get_ref<const std::string&>());
    case Json::value_t::null:
      throw TypeError(
          "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'");
    default:
      throw TypeError(std::string("int() argument must be a string, a bytes-like object or a "
                                  "real number, not '") +
                      (value.is_array() ? "list" : "dict") + "'");
  }
}

// The fallback serves an absent key only; a key that is present with null reaches roi_int and
// throws TypeError.
std::int64_t roi_get(const Json& roi, const char* key, std::int64_t fallback) {
  const auto it = roi.find(key);
  return it == roi.end() ? fallback : roi_int(*it);
}

}  // namespace detail

namespace {

using detail::roi_get;

// True when `roi` asks for no cut at all; throws for a value that is no ROI.
bool no_roi(const Json& roi, const char* what) {
  if (roi.is_null()) return true;
  if (!roi.is_object()) throw TypeError(std::string(what) + " must be a map or None, got " + py::repr(roi));
  return roi.empty();
}

// The text a zone shows for a value: texts as they are, anything else in Python's str() form.
std::string text_form(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return py::repr(v);
}

// A missing verdict and an unknown one differ: a verdict that is null, not text or not in the
// table gets OTHER_VERDICT_COLOR. The Scalar is filled in OpenCV's BGR order.
cv::Scalar zone_color(const Json& zone) {
  const auto it = zone.find("verdict");
  detail::VerdictColor c = detail::OTHER_VERDICT_COLOR;
  if (it == zone.end()) {
    c = detail::VERDICT_COLOR[0];  // no verdict is drawn as "OK"
  } else if (it->is_string()) {
    for (const auto& entry : detail::VERDICT_COLOR)
      if (it->get_ref<const std::string&>() == entry.verdict) c = entry;
  }
  return cv::Scalar(c.b, c.g, c.r);
}

// Drawing coordinates: far-off values are pulled in to a range OpenCV's integer drawing code
// handles safely; anything that far outside the canvas is clipped either way.
int draw_coord(std::int64_t v) {
  constexpr std::int64_t kLimit = std::int64_t{1} << 24;
  return static_cast<int>(std::clamp(v, -kLimit, kLimit));
}

}  // namespace

// The result is a header over the caller's pixels, not a copy, so writing to it changes `image`.
cv::Mat apply_roi(const cv::Mat& image, const Json& roi) {
  if (no_roi(roi, "roi")) return image;
  const std::int64_t h = image.rows, w = image.cols;
  const std::int64_t x = std::max<std::int64_t>(0, roi_get(roi, "x", 0));
  const std::int64_t y = std::max<std::int64_t>(0, roi_get(roi, "y", 0));
  const std::int64_t rw = roi_get(roi, "w", w);
  const std::int64_t rh = roi_get(roi, "h", h);
  // The size is added to the clamped corner: an ROI starting left of the image keeps its width.
  const std::int64_t x2 = std::min(w, x + rw);
  const std::int64_t y2 = std::min(h, y + rh);
  // An ROI with nothing inside the image gives the whole image, unlike detail::crop, which shrinks
  // to a strip. With w = 100, x = 120 makes x2 = 100, so nothing is cut.
  if (x2 <= x || y2 <= y) return image;
  return image(cv::Range(static_cast<int>(y), static_cast<int>(y2)),
               cv::Range(static_cast<int>(x), static_cast<int>(x2)));
}

std::string render_zone_map(const cv::Mat& image, const Json& zones) {
  if (!zones.is_array()) throw TypeError("zones must be a list of maps, got " + py::repr(zones));
  for (const auto& zone : zones)
    if (!zone.is_object()) throw TypeError("each zone must be a map, got " + py::repr(zone));

  cv::Mat canvas;
  // Grey input is expanded so the zone colours show; other input is cloned, since a plain Mat
  // assignment would share pixels and the drawing would alter the caller's image.
  if (image.channels() == 1) {
    cv::cvtColor(image, canvas, cv::COLOR_GRAY2BGR);
  } else {
    canvas = image.clone();
  }
  const std::int64_t h = canvas.rows, w = canvas.cols;
  for (const auto& zone : zones) {
    const cv::Scalar color = zone_color(zone);
    const auto r_it = zone.find("roi");
    const Json r = r_it == zone.end() ? Json() : *r_it;
    // Without an ROI the frame runs just inside the border: (1, 1) to (639, 479) on a 640x480
    // canvas.
    std::int64_t x = 1, y = 1, x2 = w - 1, y2 = h - 1;
    if (!no_roi(r, "zone roi")) {
      x = std::max<std::int64_t>(0, roi_get(r, "x", 0));
      y = std::max<std::int64_t>(0, roi_get(r, "y", 0));
      x2 = std::min(w, x + roi_get(r, "w", w));
      y2 = std::min(h, y + roi_get(r, "h", h));
    }
    cv::rectangle(canvas, cv::Point(draw_coord(x), draw_coord(y)),
                  cv::Point(draw_coord(x2), draw_coord(y2)), color, 2);
    const auto n_it = zone.find("name");
    const auto v_it = zone.find("verdict");
    const std::string label = (n_it == zone.end() ? "" : text_form(*n_it)) + ": " +
                              (v_it == zone.end() ? "" : text_form(*v_it));
    // The point is the left end of the text's baseline, so the label sits inside the zone's top
    // left corner.
    cv::putText(canvas, label, cv::Point(draw_coord(x + 4), draw_coord(y + 18)),
                cv::FONT_HERSHEY_SIMPLEX, 0.55, color, 2, cv::LINE_AA);
  }
  return utils::encode_png_b64(canvas);
}

}  // namespace ostra::management
