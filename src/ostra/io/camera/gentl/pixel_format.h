// Pixel-format conversion of a GenICam buffer component into the system's image (8-bit BGR,
// rows x columns x 3, owning its memory). Pure functions: no state, safe on any thread; the
// component's memory is only read, and only during the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace ostra::io::gentl {

// The first payload component of a fetched buffer, as the GenTL consumer fills it.
// `data` is lent by the producer's buffer pool for the duration of to_bgr only.
struct Component {
  const void* data = nullptr;  // null when the payload is empty
  std::size_t bytes = 0;       // bytes readable at `data`
  int elem_bits = 8;           // 8 or 16 (native byte order); packed formats are read as bytes
  std::size_t width = 0;
  std::size_t height = 0;
  std::optional<std::string> data_format;                // PFNC name the producer gives the buffer
  std::optional<std::size_t> num_components_per_pixel;  // missing or 0 counts as 1
  std::size_t x_padding = 0;  // bytes after each row (0 when none or unknown)
  // 32-bit PFNC value of the name the conversion uses (the buffer's, or the PixelFormat node
  // entry's when node_fmt is given); bits 16-23 are the occupied bits per pixel.
  std::optional<std::uint32_t> pfnc_code;
};

// Converts `comp` into a newly allocated CV_8UC3 BGR image (CV_8UC<n> for the BGR
// pass-through of n components) that never shares memory with comp.data.
// `node_fmt`: the camera's PixelFormat node value; when non-empty it is trusted over
// comp.data_format (a missing data_format counts as "Mono8"). `bayer_cv_code`: when non-empty,
// the OpenCV conversion name (e.g. "COLOR_BayerBG2BGR") used for every Bayer format.
// Throws CameraError, in this order of checks: "empty payload (unsupported payload type?)";
// "unusable frame size ..." for a side above 2^20 pixels or more than CV_CN_MAX components;
// for a packed name, an unsupported packing, a payload too small or a width or height of 0
// ("unusable frame size"); otherwise a payload
// smaller than expected or at least 1.4 times larger (sizes include x_padding per row), then
// a width or height of 0 ("unusable frame size");
// more occupied bits (pfnc_code) than the path reads; then an unsupported Bayer format, an
// unknown OpenCV code name or an unsupported pixel format. An error of OpenCV's conversion
// itself (cv::Exception) passes unchanged.
cv::Mat to_bgr(const Component& comp, std::string_view node_fmt = {},
               std::string_view bayer_cv_code = {});

namespace detail {

// One match of "(\d+)(p|Packed)$" searched in a text: where it starts, the digits, the suffix.
struct PackMatch {
  std::size_t pos = 0;
  std::string digits;
  std::string suffix;
};
std::optional<PackMatch> pack_search(std::string_view text);

// (mode, bits) of a format name: ("lsb", n) for "...<n>p", ("gvsp", n) for "...<n>Packed",
// ("none", 0) otherwise; only the text before the first "_" is looked at.
std::pair<std::string, long long> packing_of(std::string_view fmt);

// Exactly `count` samples unpacked from the packed bytes `data`: 12 bits in either mode, 10
// bits in "lsb". Throws CameraError "<bits>-bit packed payload too small: <size> < <need>" or
// the unsupported-packing error ("지원하지 않는 팩 포맷: ...") for any other packing.
std::vector<std::uint16_t> unpack(const std::uint8_t* data, std::size_t size, long long bits,
                                  std::string_view mode, std::size_t count);

// Right shift that brings samples of `fmt` to 8 bits: the last run of digits minus 8,
// clamped to 0..8 ("YCbCr422_8" -> 0, "Mono12" -> 4, "Mono16" -> 8); 0 without digits.
int bit_shift(std::string_view fmt);

// The format family: text before the first "_", without the packing match, without trailing
// digits ("BayerRG12p" -> "BayerRG", "Mono12Packed" -> "Mono", "YUV422_8_UYVY" -> "YUV").
std::string base_of(std::string_view fmt);

// Bayer base -> OpenCV conversion name, in table order.
const std::vector<std::pair<std::string, std::string>>& BAYER_MAP();

// The OpenCV colour-conversion code of a constant name ("COLOR_BayerRG2BGR"), or nullopt
// for a name outside the table (it holds the *2BGR, *2RGB and *2GRAY codes of every colour
// family the cameras deliver, Bayer demosaicing variants included).
std::optional<int> cv_color_code(std::string_view name);

}  // namespace detail
}  // namespace ostra::io::gentl
