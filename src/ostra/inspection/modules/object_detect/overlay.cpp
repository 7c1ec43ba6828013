/*
 * Turns a list of judged instances into an annotated picture, encoded as base64 PNG text.
 * Instances are validated and drawn in one pass, in list order, so later shapes cover earlier
 * ones. An invalid instance throws partway through; the half-drawn canvas is then dropped and the
 * caller gets no picture. Every coordinate goes through one conversion helper that refuses values
 * an int cannot hold.
 */
#include "ostra/inspection/modules/object_detect/overlay.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "ostra/core/errors.h"
#include "ostra/utils/imaging.h"

namespace ostra::object_detect {
namespace {

int coordinate(const Json& v, const char* key) {
  if (!v.is_number())
    throw TypeError(std::string("overlay: ") + key + " values must be numbers, got " + v.dump());
  if (v.is_number_integer()) {
    // Unsigned values are capped before the cast: 2^64 - 1 would otherwise turn into -1 and pass
    // the range check below. Capped at LLONG_MAX, it is refused there.
    const long long i = v.is_number_unsigned() ? static_cast<long long>(std::min<std::uint64_t>(v.get<std::uint64_t>(), LLONG_MAX))
                                               : v.get<long long>();
    if (i < INT_MIN || i > INT_MAX) throw ValueError(std::string("overlay: ") + key + " value out of range: " + v.dump());
    return static_cast<int>(i);
  }
  // The bounds below are open and one past the int range, because truncation comes after the
  // check: 2147483647.9 still passes and becomes 2147483647.
  const double d = v.get<double>();
  // A NaN or out-of-range real cast to int is undefined: refuse it instead of drawing garbage.
  if (!std::isfinite(d) || d <= static_cast<double>(INT_MIN) - 1.0 || d >= static_cast<double>(INT_MAX) + 1.0)
    throw ValueError(std::string("overlay: ") + key + " value is not a finite pixel coordinate: " + v.dump());
  return static_cast<int>(d);
}

}  // namespace

std::string render_overlay(const cv::Mat& image, const Json& instances, bool passed) {
  if (!instances.is_array()) throw TypeError("overlay: instances must be a list");
  cv::Mat canvas;
  // Both branches give the canvas its own pixels; plain Mat assignment would share the caller's
  // buffer and draw on it.
  if (image.dims == 2 && image.channels() == 1)
    cv::cvtColor(image, canvas, cv::COLOR_GRAY2BGR);
  else
    canvas = image.clone();

  for (const Json& inst : instances) {
    if (!inst.is_object()) throw TypeError("overlay: each instance must be a map");
    const auto verdict = inst.find("verdict");
    // The type test comes before get, which would throw on a non-string; a numeric verdict thus
    // just draws as NG.
    const bool ok = verdict != inst.end() && verdict->is_string() && verdict->get<std::string>() == "OK";
    const cv::Scalar colour = ok ? OK_COLOUR : NG_COLOUR;
    cv::Point anchor;
    const auto obb = inst.find("obb");
    if (obb != inst.end() && !obb->is_null()) {
      if (!obb->is_array()) throw TypeError("overlay: obb must be a list of numbers");
      // The minimum of two values also guarantees that poly.front() exists below.
      if (obb->size() < 2 || obb->size() % 2 != 0)
        throw ValueError("overlay: obb must hold an even number (at least 2) of values, got " +
                         std::to_string(obb->size()));
      std::vector<cv::Point> poly;
      for (std::size_t i = 0; i < obb->size(); i += 2)
        poly.emplace_back(coordinate((*obb)[i], "obb"), coordinate((*obb)[i + 1], "obb"));
      cv::polylines(canvas, poly, true, colour, 2);
      anchor = poly.front();
    } else {
      // Reached only when obb is absent or null; otherwise xyxy is not even checked.
      const auto xyxy = inst.find("xyxy");
      if (xyxy == inst.end()) throw KeyError("'xyxy'");
      if (!xyxy->is_array()) throw TypeError("overlay: xyxy must be a list of four numbers");
      if (xyxy->size() != 4)
        throw ValueError(xyxy->size() > 4 ? "overlay: too many values to unpack in xyxy (expected 4)"
                                          : "overlay: not enough values to unpack in xyxy (expected 4, got " +
                                                std::to_string(xyxy->size()) + ")");
      const cv::Point p1(coordinate((*xyxy)[0], "xyxy"), coordinate((*xyxy)[1], "xyxy"));
      const cv::Point p2(coordinate((*xyxy)[2], "xyxy"), coordinate((*xyxy)[3], "xyxy"));
      cv::rectangle(canvas, p1, p2, colour, 2);
      anchor = p1;
    }
    const auto label = inst.find("label");
    if (label != inst.end() && !label->is_null()) {
      if (!label->is_string()) throw TypeError("overlay: label must be text, got " + label->dump());
      const std::string& text = label->get_ref<const std::string&>();
      // The 6LL widens the subtraction so that an anchor near INT_MIN cannot overflow. An anchor y
      // of 100 gives baseline 94; 10 gives 4, raised to 14 to keep the text below the top edge.
      if (!text.empty())
        cv::putText(canvas, text, {anchor.x, static_cast<int>(std::max<long long>(anchor.y - 6LL, 14))}, cv::FONT_HERSHEY_SIMPLEX, 0.5,
                    colour, 1, cv::LINE_AA);
    }
  }

  // An empty list is valid and still gets a tag, such as "OK  inst=0".
  const std::string tag = std::string(passed ? "OK" : "NG") + "  inst=" + std::to_string(instances.size());
  cv::putText(canvas, tag, {10, 28}, cv::FONT_HERSHEY_SIMPLEX, 0.8, passed ? OK_COLOUR : NG_COLOUR, 2, cv::LINE_AA);
  return utils::encode_png_b64(canvas);
}

}  // namespace ostra::object_detect
