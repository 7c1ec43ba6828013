// Nearest-neighbour search of feature rows against a memory bank, on one matrix product run in
// tiles of bank rows, each tile reduced as soon as it is made, so the whole product never exists:
//   - PatchCore: the Euclidean distance of each patch to its nearest bank row;
//   - CRANE: the largest cosine similarity of each patch to a row of a patch memory, optionally
//     leaving out one range of memory rows (an image's own patches).
// The bank is prepared once (EuclideanBank, CosineMemory) and is then immutable: any number of
// threads may search one prepared bank at once. Each thread keeps its own working buffers, grown
// to the largest search it has run and reused for the thread's life, so a steady stream of frames
// of one size allocates nothing. The tiles are shared out over the product threads of
// core/blas.h, each tile one single-threaded OpenBLAS product folded by the thread that made it.
//
// The product only chooses the neighbour: the reported value is then computed exactly (in double)
// for the chosen row. Between candidates whose product values lie within float rounding of each
// other the choice may differ with the thread count or tile size; among exactly equal values the
// lowest row index wins.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace ostra::patchcore {

// A memory bank ready for Euclidean search: its rows moved by their mean (distances stay the
// same, while the squared norms, and with them float32's cancellation error in
// |p|^2 + |b|^2 - 2 p.b, stay small) and their squared norms.
class EuclideanBank {
 public:
  // Prepares a copy of `bank` (M x C, 2-D, single-channel float32, M and C >= 1).
  // Throws ValueError for an empty bank or another type or shape.
  explicit EuclideanBank(const cv::Mat& bank);

  int rows() const { return centred_.rows; }
  int cols() const { return centred_.cols; }

  // Constant after construction.
  const cv::Mat& mean() const { return mean_; }          // 1 x C
  const cv::Mat& centred() const { return centred_; }    // M x C, continuous
  const std::vector<float>& sq_norms() const { return sq_norms_; }  // M values of |row - mean|^2

 private:
  cv::Mat mean_;
  cv::Mat centred_;
  std::vector<float> sq_norms_;
};

// Euclidean distance of each row of `patches` (N x C, 2-D, single-channel float32, any row
// stride) to its nearest row of `bank`, into `out`: N x 1 CV_32F, reused when it already has
// that size and type (so a steady stream of frames allocates nothing). A patch equal to a bank
// row gives 0. NaN in a patch gives that patch NaN; NaN anywhere in the bank gives every patch
// NaN (the mean carries it into every row). Throws ValueError for empty patches, another type or
// shape, or a width other than the bank's; `out` is then unchanged.
void nearest_distances(const cv::Mat& patches, const EuclideanBank& bank, cv::Mat& out);

// The same for a bank not prepared beforehand: prepares it, then searches. Returns a new N x 1
// CV_32F Mat. Throws ValueError for empty inputs, other types or differing C.
cv::Mat nearest_distances(const cv::Mat& patches, const cv::Mat& bank);

// A patch memory ready for cosine search: its rows scaled to length 1; a zero row stays zero,
// so its similarity to anything is 0.
class CosineMemory {
 public:
  // Prepares a copy of `memory` (M x C, 2-D, single-channel float32, M and C >= 1).
  // Throws ValueError for an empty memory or another type or shape.
  explicit CosineMemory(const cv::Mat& memory);

  int rows() const { return unit_.rows; }
  int cols() const { return unit_.cols; }
  bool has_nan() const { return has_nan_; }

  // Constant after construction.
  const cv::Mat& unit() const { return unit_; }  // M x C, continuous

 private:
  cv::Mat unit_;
  bool has_nan_ = false;
};

// The largest cosine similarity of each row of `queries` (N x C, as for nearest_distances) to a
// row of `memory` outside the rows `exclude` ([start, end), clipped to the memory; empty: none
// left out), into `out` (N x 1 CV_32F, reused as above). A zero query row gives 0; values lie in
// [-1, 1] up to rounding. 1 minus it is CRANE's reference value of a patch; leaving out an
// image's own rows scores it against the memory of the other images.
// NaN in a query gives that row NaN; NaN anywhere in the memory gives every row NaN.
// Throws ValueError for empty queries, another type or shape, a width other than the memory's,
// or an `exclude` that leaves no row; `out` is then unchanged.
void max_cosine_similarity(const cv::Mat& queries, const CosineMemory& memory, cv::Mat& out,
                           cv::Range exclude = cv::Range(0, 0));

namespace detail {

// The cut of a search into tiles: bank rows x query rows.
struct Tiling {
  int bank_rows;
  int queries;
};

// Up to 1,024 query rows per tile (more would make each tile's products outgrow the cache; fewer
// would pack the bank tile again for each block) and bank rows for about 512 KB of products,
// which one worker makes and folds while they sit in its core's L2 cache; at least 16 rows.
Tiling default_tiling(int queries);

// The searches above with the tiling given (tests reach tiles smaller than the inputs with it).
void nearest_distances(const cv::Mat& patches, const EuclideanBank& bank, cv::Mat& out, Tiling tiling);
void max_cosine_similarity(const cv::Mat& queries, const CosineMemory& memory, cv::Mat& out, cv::Range exclude,
                           Tiling tiling);

}  // namespace detail
}  // namespace ostra::patchcore
