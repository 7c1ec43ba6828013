#include "ostra/utils/imaging.h"

#include <algorithm>
#include <cassert>
#include <string_view>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ostra/core/errors.h"
#include "ostra/utils/base64.h"

namespace ostra::utils {

bool is_supported_image(std::span<const std::uint8_t> buf) {
  const auto at = [&](std::size_t pos, std::string_view sig) {
    return buf.size() >= pos + sig.size() &&
           std::equal(sig.begin(), sig.end(), buf.begin() + static_cast<std::ptrdiff_t>(pos),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
  };
  using namespace std::string_view_literals;
  // OpenCV offers a buffer to its decoders in a fixed order and the first one whose signature
  // check passes reads it. For PNG, JPEG, BMP and classic TIFF that check is these bytes alone.
  // The WebP check asks libwebp; a RIFF header it refuses travels on to the later decoders, of
  // which the DICOM one (which aborts the process on damaged files) looks for "DICM" at byte 128.
  if (at(0, "\x89PNG\r\n\x1a\n"sv) || at(0, "\xff\xd8\xff"sv) || at(0, "BM"sv) || at(0, "II*\0"sv) ||
      at(0, "MM\0*"sv))
    return true;
  return at(0, "RIFF"sv) && at(8, "WEBP"sv) && !at(128, "DICM"sv);
}

cv::Mat decode_image(std::span<const std::uint8_t> buf) {
  // Checked before imdecode, which would try every decoder OpenCV was built with. An empty buffer
  // (on which imdecode asserts) fails here too.
  if (!is_supported_image(buf))
    throw ValueError("image decode failed: unsupported format or corrupt data");
  // A header over the caller's bytes, no copy; imdecode only reads it.
  const cv::Mat raw(1, static_cast<int>(buf.size()), CV_8UC1,
                    const_cast<std::uint8_t*>(buf.data()));
  cv::Mat img = cv::imdecode(raw, cv::IMREAD_COLOR);
  if (img.empty()) throw ValueError("image decode failed: unsupported format or corrupt data");
  return img;
}

cv::Mat decode_image(std::string_view buf) {
  return decode_image(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size()));
}

std::string encode_png_b64(const cv::Mat& img) {
  std::vector<std::uint8_t> png;
  if (!cv::imencode(".png", img, png)) throw ValueError("PNG encode failed");
  return base64_encode(png);
}

cv::Mat to_gray_resized(const cv::Mat& img, int size) {
  cv::Mat gray;
  if (image_rank(img) == 3) {
    cv::cvtColor(img, gray, cv::COLOR_BGR2GRAY);
  } else {
    gray = img;
  }
  cv::Mat small;
  cv::resize(gray, small, cv::Size(size, size), 0, 0, cv::INTER_AREA);
  cv::Mat out;
  small.convertTo(out, CV_32F);
  // A true float division, not a multiplication by 1/255: the values must match a float32
  // division bit for bit.
  assert(out.isContinuous());
  float* p = out.ptr<float>();
  const std::size_t n = out.total() * static_cast<std::size_t>(out.channels());
  for (std::size_t i = 0; i < n; ++i) p[i] = p[i] / 255.0f;
  return out;
}

int image_rank(const cv::Mat& img) { return img.dims + (img.channels() > 1 ? 1 : 0); }

std::string type_name(const ImageArg& arg) {
  struct Visitor {
    std::string operator()(const ImageArg::None&) const { return "NoneType"; }
    std::string operator()(const cv::Mat&) const { return "ndarray"; }
    std::string operator()(const ImageArg::Bytes&) const { return "bytes"; }
    std::string operator()(const ImageArg::List&) const { return "list"; }
    std::string operator()(const ImageArg::Shape&) const { return "ndarray"; }
  };
  return std::visit(Visitor{}, arg.value);
}

namespace {

void check_rank_and_size(int rank, bool empty) {
  if (rank != 2 && rank != 3) throw ValueError("bad image rank: ndim=" + std::to_string(rank));
  if (empty) throw ValueError("empty image");
}

}  // namespace

void validate_image(const cv::Mat& img) {
  // A default-constructed Mat has no shape at all (dims 0): it is an image that was never
  // filled, so it is reported as empty rather than as a rank-0 array.
  if (img.dims == 0) throw ValueError("empty image");
  check_rank_and_size(image_rank(img), img.total() == 0);
}

void validate_image(const ImageArg& arg) {
  if (const auto* m = std::get_if<cv::Mat>(&arg.value)) return validate_image(*m);
  if (const auto* s = std::get_if<ImageArg::Shape>(&arg.value)) {
    bool empty = false;
    for (int d : s->dims) empty = empty || d == 0;
    return check_rank_and_size(static_cast<int>(s->dims.size()), empty);
  }
  throw TypeError("image must be an n-dimensional array, got " + type_name(arg));
}

}  // namespace ostra::utils
