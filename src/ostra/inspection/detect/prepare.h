// Input preparation of the D-FINE detector: a camera image becomes the model's 1x3xSxS RGB
// tensor of values 0..1 (antialiasing resize, no mean/std normalisation, which the model was
// not trained with) and the image's own width and height. Deterministic and stateless: any
// thread may call it at once.
#pragma once

#include <array>
#include <cstdint>

#include <opencv2/core.hpp>

namespace ostra::detect {

// Side of the square model input in pixels.
inline constexpr int INPUT_SIZE = 640;

struct PreparedInput {
  // CV_32F, 4 dimensions {1, 3, S, S}, contiguous, planes R, G, B, samples divided by 255.
  cv::Mat tensor;
  // {width, height} of the source image (columns first).
  std::array<std::int64_t, 2> size{0, 0};
};

// Prepares `image`: 8-bit BGR (a fourth channel, BGRA, is dropped) or 8-bit grey (copied into
// all three planes), resized with antialias_bilinear_resize to size x size. The same image
// always gives bit-identical outputs.
// Throws ValueError for an empty image, samples other than 8-bit unsigned, or a channel count
// other than 1, 3 or 4 (the runner lets these reach its caller unchanged).
PreparedInput preprocess(const cv::Mat& image, int size = INPUT_SIZE);

}  // namespace ostra::detect
