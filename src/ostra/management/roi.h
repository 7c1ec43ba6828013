// The product's region of interest (ROI): the fixed-rectangle crop taken before inspection and
// the zone map that draws one verdict per region of a multi-region inspection.
// Stateless: any thread may call any function at any time.
//
// An ROI is a JSON object with the optional pixel keys "x", "y" (top-left corner, default 0) and
// "w", "h" (size, default the image's width and height); x is the column, y the row. Each value
// is converted when used: a number is truncated toward zero, a text must spell a decimal integer
// ("10", " -3 ", "1_000"); anything else is refused (see roi_int).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "ostra/core/json.h"

namespace ostra::management {

// Cuts `image` (grey or with channels) down to `roi` for inspection. Returns a header over the
// same pixels (writing into the crop writes into the frame), all channels kept. Returns `image`
// itself (same header, same data) when `roi` is null or an empty object, or when the rectangle
// leaves no pixel inside the image. A rectangle that starts left of or above the image keeps its
// full width or height from column or row 0 (x -10 with w 50 gives columns 0..49); one that
// reaches past the right or bottom edge is cut there.
// Throws TypeError when `roi` is neither null nor an object, and ValueError / TypeError for a
// value that does not convert.
cv::Mat apply_roi(const cv::Mat& image, const Json& roi);

// Draws `zones` (a JSON array of objects {"name", "roi", "verdict"}, every key optional) in list
// order on a BGR copy of `image` (grey input is expanded) and returns the Base64 PNG text of the
// result (utils::encode_png_b64). Each zone gets a 2 px rectangle in its verdict colour (see
// VERDICT_COLOR; a missing verdict is coloured as "OK", any other value grey) and the label
// "<name>: <verdict>" at 4 px right of and 18 px below the rectangle's top-left corner. A zone
// without "roi" (or with null or an empty object) frames the whole image inset by one pixel.
// The zone's rectangle is clamped at the top-left to 0 and at the bottom-right to the image
// size, and is drawn even when it is empty or lies outside (OpenCV clips what falls outside).
// `image` is never modified.
// Throws TypeError when `zones` is not an array or a zone or its "roi" is not an object (a null
// "roi" is fine); ValueError / TypeError for an ROI value that does not convert (the whole map
// fails); ValueError "PNG encode failed" when encoding fails.
std::string render_zone_map(const cv::Mat& image, const Json& zones);

namespace detail {

struct VerdictColor {
  const char* verdict;
  std::uint8_t b, g, r;
};
// Zone-map colours per verdict text, looked up exactly (no case folding).
inline constexpr std::array<VerdictColor, 3> VERDICT_COLOR{{
    {"OK", 0, 255, 255},
    {"NG", 90, 90, 255},
    {"ERROR", 71, 181, 255},
}};
inline constexpr VerdictColor OTHER_VERDICT_COLOR{"", 200, 200, 200};

// The whole number an ROI value stands for, as Python's int() gives it: a number truncated
// toward zero (true is 1), a text holding an optionally signed decimal integer with optional
// surrounding whitespace and single underscores between digits. Magnitudes are capped at 2^53,
// far beyond any image, so sums of two values cannot overflow.
// Throws ValueError "invalid literal for int() with base 10: '<text>'" for other texts and for
// NaN or infinite numbers; TypeError for null, arrays and objects.
std::int64_t roi_int(const Json& value);

// roi_int of roi[key], or `fallback` when the key is absent. `roi` must be an object.
std::int64_t roi_get(const Json& roi, const char* key, std::int64_t fallback);

}  // namespace detail
}  // namespace ostra::management
