#include "ostra/utils/imaging.h"

#include <cassert>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ostra/core/errors.h"
#include "ostra/utils/base64.h"

namespace ostra::utils {

cv::Mat decode_image(std::span<const std::uint8_t> buf) {
  // imdecode asserts on an empty buffer; for the caller that is just bytes that do not decode.
  if (buf.empty()) throw ValueError("image decode failed: unsupported format or corrupt data");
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
