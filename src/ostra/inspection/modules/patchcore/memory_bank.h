// The PatchCore memory bank of one product: M representative patch embeddings (float32, M x C),
// built once from the good images' patch feature maps through the greedy coreset and kept in
// the product's model state as the array "bank". Immutable after construction: one bank may be
// read by any number of threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ostra/core/npy.h"

namespace ostra::patchcore {

class PatchFeatureBank {
 public:
  // Stores its own float32 copy of `bank` (always a new buffer, also for float32 input), so a
  // later change to the caller's array never reaches the bank. Shape is not checked.
  explicit PatchFeatureBank(const cv::Mat& bank);

  // Stacks the rows of every map (last axis = channels C of the first map; a 2-D multi-channel
  // Mat's channels, else its last dimension), in sequence and row-major order, and keeps the
  // greedy coreset of them (ratio, max, device passed on; seed 0).
  // Throws ValueError "PatchFeatureBank.build: good-sample features are empty" for no maps,
  // ValueError when a map's element count is not a multiple of C, and the coreset's errors.
  static PatchFeatureBank build(const std::vector<cv::Mat>& feature_maps, double coreset_ratio = 0.25,
                                std::int64_t coreset_max = 8000, const std::string& device = "cpu");

  // {"bank": bank}: the bank's own buffer (a Mat header sharing it), not a copy.
  NdArrays to_arrays() const;

  // A bank made from arrays["bank"] (copied to float32); other entries are ignored.
  // Throws KeyError "'bank'" when the entry is missing.
  static PatchFeatureBank from_arrays(const NdArrays& arrays);

  cv::Mat bank;  // CV_32F; invariant: depth is float32
};

}  // namespace ostra::patchcore
