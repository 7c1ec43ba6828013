// Image input and output helpers: decoding encoded files, the PNG/base64 overlay text, the square
// grey float image of the simple anomaly feature, and the input check of inspectors.
// Stateless and pure: any thread may call any function at once. OpenCV errors pass unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

namespace ostra::utils {

// Decodes an encoded image file held in `buf`, read in place: PNG, JPEG, BMP, TIFF, WebP or
// Netpbm (PBM, PGM, PPM: P1 to P6), recognised from the content (never from a file name).
// Always returns an owning CV_8UC3 BGR image: grey is expanded, alpha dropped, 16-bit samples
// reduced to 8 bits. Netpbm samples (8 or 16 bits) are scaled by their maxval to 0..255,
// rounded to the nearest level (maxval 255 is taken as it is); a bitmap's 1 is black. A Netpbm
// raster shorter than its header says, or a sample above maxval, is corrupt data.
// Throws ValueError "image decode failed: unsupported format or corrupt data" when the bytes do
// not decode (an empty buffer included), are of any other format, or have a header that does
// not state the picture's size: OpenCV's other decoders (DICOM, JPEG 2000, EXR, ...) are never
// reached, since some abort the process on damaged input and nothing here reads those formats.
// Throws ValueError "image decode failed: the header claims <w> x <h> pixels, more than the
// 268435456 an image may have" before anything is allocated for a picture larger than
// kMaxImagePixels: a few hundred bytes must not make the decoder ask for gigabytes.
cv::Mat decode_image(std::span<const std::uint8_t> buf);
cv::Mat decode_image(std::string_view buf);

// The most pixels decode_image accepts (768 MiB as 8-bit BGR); the largest camera sensors in
// use hold well under half of it.
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 28;

// True when `buf` begins with the signature of one of the formats decode_image reads.
bool is_supported_image(std::span<const std::uint8_t> buf);

struct ImageSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// The size the picture in `buf` states in its header, read the way the format's decoder reads
// it (PNG's IHDR, the BMP info header, JPEG's first frame header, the first TIFF directory,
// WebP's VP8, VP8L or VP8X header, the Netpbm header); nullopt when the format is not one
// decode_image reads or the header does not state a size.
std::optional<ImageSize> image_header_size(std::span<const std::uint8_t> buf);

// The overlay text: the whole PNG file (OpenCV's default PNG settings; 3 channels are BGR, a
// one-channel image gives a grey PNG) in standard Base64 with "=" padding and no line breaks.
// Throws ValueError "PNG encode failed" when the encoder reports failure; OpenCV's own
// exceptions (e.g. for an empty image) pass unchanged.
std::string encode_png_b64(const cv::Mat& img);

// Converts a BGR image (3 channels) to grey with BT.601 weights (a one-channel image is used as
// is), resizes it to size x size with area interpolation (aspect not kept) and returns CV_32FC1
// samples divided by 255.0 (8-bit input gives 0..1; 16-bit input up to 257.0).
// Other channel counts are not checked: OpenCV's errors pass unchanged.
cv::Mat to_gray_resized(const cv::Mat& img, int size = 256);

// A value handed to validate_image that need not be an array: how a caller with loosely typed
// input (a JSON value, a request field) says what it holds.
struct ImageArg {
  struct None {};
  using List = std::vector<ImageArg>;
  using Bytes = std::string;
  // An array known only by its shape (e.g. a 1-D array, which cv::Mat cannot express).
  struct Shape {
    std::vector<int> dims;
  };
  std::variant<None, cv::Mat, Bytes, List, Shape> value;
};

// The name of what `arg` holds, as validate_image reports it: "NoneType", "bytes", "list", or
// "ndarray" for a Mat or a Shape.
std::string type_name(const ImageArg& arg);

// The rank of `img` as an n-dimensional array: dims, plus one when it has more than one channel
// (a 480x640 BGR Mat has rank 3).
int image_rank(const cv::Mat& img);

// Checks an inspector's input, in this order:
//   not an array → TypeError "image must be an n-dimensional array, got <type_name>";
//   rank other than 2 or 3 → ValueError "bad image rank: ndim=<rank>";
//   no element → ValueError "empty image".
// A default-constructed Mat (no shape at all) counts as empty. An ImageArg::Shape is checked by
// its dims alone. Does not check the element type, channel count, layout or values.
void validate_image(const ImageArg& img);
void validate_image(const cv::Mat& img);

}  // namespace ostra::utils
