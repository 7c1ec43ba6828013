// The antialiasing bilinear resize of the detector input: Pillow's Image.resize(..., BILINEAR)
// reproduced bit for bit (triangle filter whose support grows with the shrink factor, 22-bit
// fixed-point coefficients, horizontal pass first, 8-bit rounding between the passes).
// OpenCV's INTER_LINEAR and INTER_AREA are different filters and change the detections.
// Stateless: any thread may call it at once.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <opencv2/core.hpp>

namespace ostra::detect {

// Resizes `image` (8-bit samples, 1 to 4 interleaved channels, each channel resampled alike and
// independently; the detector passes RGB) to width x height. Returns a new owning image; a
// size equal to the source's returns a copy. Throws ValueError for an empty image, samples
// other than 8-bit unsigned, more than 4 channels, or a target side below 1.
cv::Mat antialias_bilinear_resize(const cv::Mat& image, int width, int height);

namespace detail {

// The filter of one axis from `in_size` source samples to `out_size` targets, before the
// fixed-point step: target i reads `count[i]` source samples from `first[i]` with the weights
// weights[i * ksize ...], which add up to 1.
struct AxisWeights {
  int ksize = 0;
  std::vector<int> first;
  std::vector<int> count;
  std::vector<double> weights;
};
AxisWeights bilinear_weights(int in_size, int out_size);

// Receives output row y (width x channels samples, valid only during the call). Called once per
// row, from several threads at once: it must only write what belongs to row y.
using RowSink = std::function<void(int y, const std::uint8_t* row)>;

// antialias_bilinear_resize without the output image: each finished row goes to `sink`, so a
// caller that converts the result (the detector's float planes) needs no second pass over it.
// Throws as antialias_bilinear_resize does, before calling `sink`.
void resize_rows(const cv::Mat& image, int width, int height, const RowSink& sink);

// The same resize done the plain way, both passes over whole images with scalar loops and no
// fixed-length windows: slow, kept as the reference the fast paths are tested against. Unlike
// antialias_bilinear_resize it always resamples both axes (also an equal size: weight 1 each).
cv::Mat reference_resize(const cv::Mat& image, int width, int height);

}  // namespace detail
}  // namespace ostra::detect
