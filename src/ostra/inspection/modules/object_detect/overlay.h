// Verdict overlay of detection instances: each judged instance drawn in the colour of its own
// verdict on a copy of the inspected image, with a tag giving the overall verdict and the
// instance count, returned as the overlay text (base64 PNG, no data-URL prefix).
// Stateless: any thread may call it at once; the caller's image is never drawn on.
#pragma once

#include <string>

#include <opencv2/core.hpp>

#include "ostra/core/json.h"

namespace ostra::object_detect {

// Colours in BGR order.
inline const cv::Scalar OK_COLOUR{90, 220, 90};  // green: instances judged "OK"; the tag of a pass
inline const cv::Scalar NG_COLOUR{90, 90, 255};  // red: every other instance; the tag of a fail

// Draws `instances` (a JSON array of maps, in order) on a copy of `image` (8-bit BGR, or grey,
// which is drawn on as BGR) and returns encode_png_b64 of the picture. Keys of an instance:
//   "verdict" — only the text "OK" (exactly) draws in OK_COLOUR; anything else, none or absent
//               draws in NG_COLOUR;
//   "obb"     — when present and not null: a flat list of an even number (at least 2) of numbers,
//               x, y of the polygon's corners, drawn closed, thickness 2; the first corner anchors
//               the label;
//   "xyxy"    — otherwise required: four numbers x1, y1, x2, y2, a rectangle outline, thickness 2;
//   "label"   — a non-empty text drawn at (anchor x, max(anchor y - 6, 14)), Hershey simplex 0.5.
// Coordinates are truncated toward zero. The tag "OK  inst=<n>" or "NG  inst=<n>" (n counts every
// instance) follows `passed` alone and is drawn last at (10, 28).
// Throws KeyError "'xyxy'" when an instance has neither obb nor xyxy; ValueError for an xyxy of
// other than four values, an obb of an odd count or fewer than two values, a coordinate that is
// not finite or does not fit an int; TypeError for a non-number coordinate, a label that is not
// text, an instance that is not a map or `instances` that is not an array; "PNG encode failed"
// (ValueError) from the encoder. OpenCV's errors (an image it cannot draw on) pass unchanged.
std::string render_overlay(const cv::Mat& image, const Json& instances, bool passed);

}  // namespace ostra::object_detect
