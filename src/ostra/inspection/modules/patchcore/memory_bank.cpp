/*
 * Turns a set of feature maps into one float32 bank and moves that bank in and out of named
 * arrays. Building counts the rows of every map, copies them into one matrix, and lets
 * greedy_coreset pick the rows that the constructor then copies.
 */
#include "ostra/inspection/modules/patchcore/memory_bank.h"

#include <cassert>

#include "ostra/core/errors.h"
#include "ostra/inspection/modules/patchcore/coreset.h"

namespace ostra::patchcore {
namespace {

// Length of the last axis as numpy sees the Mat (channels count as the last axis).
int last_axis(const cv::Mat& m) {
  // A 2-D Mat of 28 x 28 with 512 channels gives 512, and so does a single-channel Mat of 28 x 28
  // x 512.
  if (m.channels() > 1) return m.channels();
  return m.dims >= 1 ? m.size[m.dims - 1] : 0;
}

}  // namespace

PatchFeatureBank::PatchFeatureBank(const cv::Mat& b) {
  // convertTo reuses the destination only when it is the source; a fresh Mat always gets new data.
  b.convertTo(bank, CV_32F);
  if (bank.data == b.data) bank = bank.clone();
  assert(bank.empty() || bank.depth() == CV_32F);
}

PatchFeatureBank PatchFeatureBank::build(const std::vector<cv::Mat>& feature_maps, double coreset_ratio,
                                         std::int64_t coreset_max, const std::string& device) {
  if (feature_maps.empty()) throw ValueError("PatchFeatureBank.build: good-sample features are empty");
  const int c = last_axis(feature_maps.front());
  int depth = feature_maps.front().depth();
  std::int64_t rows = 0;
  for (const cv::Mat& m : feature_maps) {
    const std::int64_t elems = static_cast<std::int64_t>(m.total()) * m.channels();
    // Testing c first keeps the remainder from dividing by zero.
    if (c <= 0 || elems % c != 0) {
      throw ValueError("cannot reshape array of size " + std::to_string(elems) + " into shape (-1, " +
                       std::to_string(c) + ")");
    }
    rows += elems / c;
    if (m.depth() != depth) depth = CV_64F;  // the common type of mixed maps
  }
  cv::Mat stacked(static_cast<int>(rows), c, CV_MAKETYPE(depth, 1));
  int at = 0;
  for (const cv::Mat& m : feature_maps) {
    // The view below wraps the raw pointer with no row stride, so a Mat with gaps between rows
    // must be packed first.
    cv::Mat flat = m.isContinuous() ? m : m.clone();
    const int r = static_cast<int>(static_cast<std::int64_t>(flat.total()) * flat.channels() / c);
    cv::Mat view(r, c, CV_MAKETYPE(flat.depth(), 1), flat.data);
    // The target already has the right size and type, so the conversion writes into the stacked
    // matrix's own memory.
    view.convertTo(stacked.rowRange(at, at + r), stacked.type());
    at += r;
  }
  return PatchFeatureBank(greedy_coreset(stacked, coreset_ratio, coreset_max, device));
}

NdArrays PatchFeatureBank::to_arrays() const { return NdArrays{{"bank", bank}}; }

PatchFeatureBank PatchFeatureBank::from_arrays(const NdArrays& arrays) {
  auto it = arrays.find("bank");
  if (it == arrays.end()) throw KeyError("'bank'");
  return PatchFeatureBank(it->second);
}

}  // namespace ostra::patchcore
