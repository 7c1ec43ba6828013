#include "ostra/inspection/detect/prepare.h"

#include <opencv2/imgproc.hpp>

#include "ostra/core/errors.h"
#include "ostra/inspection/detect/pil_resize.h"

namespace ostra::detect {

PreparedInput preprocess(const cv::Mat& image, int size) {
  if (image.empty() || image.dims != 2)
    throw ValueError("detector input must be a non-empty image of rows x columns");
  if (image.depth() != CV_8U)
    throw ValueError("detector input must have 8-bit samples, got " + cv::typeToString(image.type()));
  const int cn = image.channels();
  if (cn != 1 && cn != 3 && cn != 4)
    throw ValueError("detector input must be grey, BGR or BGRA, got " + std::to_string(cn) +
                     " channels");

  // Channels are resampled independently, so resizing in BGR order and writing the planes in
  // reverse equals converting to RGB first, without the extra full-size pass.
  cv::Mat src = image;
  if (cn == 4) cv::cvtColor(image, src, cv::COLOR_BGRA2BGR);
  PreparedInput out;
  const int dims[] = {1, 3, size, size};
  out.tensor.create(4, dims, CV_32F);
  const std::size_t plane = static_cast<std::size_t>(size) * size;
  float* r = out.tensor.ptr<float>();
  float* g = r + plane;
  float* b = g + plane;
  const bool grey = src.channels() == 1;
  // Each resized row goes straight into the three planes while it is in cache.
  detail::resize_rows(src, size, size, [&](int y, const std::uint8_t* p) {
    const std::size_t o = static_cast<std::size_t>(y) * size;
    if (grey) {
      for (int x = 0; x < size; ++x) r[o + x] = g[o + x] = b[o + x] = p[x] / 255.0f;
    } else {
      for (int x = 0; x < size; ++x) {
        b[o + x] = p[3 * x] / 255.0f;
        g[o + x] = p[3 * x + 1] / 255.0f;
        r[o + x] = p[3 * x + 2] / 255.0f;
      }
    }
  });
  out.size = {image.cols, image.rows};
  return out;
}

}  // namespace ostra::detect
