// Greedy k-center (farthest-point) coreset: picks M representative rows of an (N, C) array of
// patch embeddings for the PatchCore memory bank. Plain CPU work, O(M * N * C), memory O(N)
// beyond the input. Stateless: calls on different inputs may run on any threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace ostra::patchcore {

// Selects M = min(max_size, max(1, round_half_even(N * ratio))) rows of `features` (a 2-D,
// single-channel Mat of N rows by C columns, any depth, any layout):
//   - N <= M: returns `features` itself (a header sharing its data), unchecked, with no draw;
//   - else the first row is a start drawn from `seed` (fixed mapping, the same on every
//     platform), then each next row is the one farthest (Euclidean, float32) from its nearest
//     chosen row, ties to the lowest index; once every row is covered, row 0 repeats.
// Returns an (M, C) Mat of the input's rows in selection order and in the input's depth.
// `device` is accepted for the callers' settings and ignored (always CPU). The result is the
// same for any thread count.
// Throws ValueError when a selection is needed and `features` is not 2-D single-channel.
cv::Mat greedy_coreset(const cv::Mat& features, double ratio = 0.25, std::int64_t max_size = 8000,
                       const std::string& device = "cpu", std::int64_t seed = 0);

namespace detail {

// The target M for N rows (see greedy_coreset); may be <= 0 when max_size is.
std::int64_t coreset_target(std::int64_t n, double ratio, std::int64_t max_size);

// The start row for `seed` among n > 0 rows: the first output of std::mt19937_64 seeded with
// `seed` (its sequence is fixed by the C++ standard), mapped to 0..n-1 by a 128-bit multiply.
std::int64_t start_row(std::int64_t seed, std::int64_t n);

// The selection itself on a continuous CV_32FC1 (N, C) Mat with N > 0: `count` indices (at
// least the start). `threads` 0 picks a count from the hardware and N.
std::vector<std::int64_t> select_rows(const cv::Mat& feats, std::int64_t count, std::int64_t seed,
                                      unsigned threads = 0);

// Euclidean distances (float32) from every row of `feats` (continuous CV_32FC1) to `point`
// (C floats): an (N, 1) CV_32F Mat.
cv::Mat dist_to(const cv::Mat& feats, const float* point);

// The threads select_rows uses for n rows when asked for 0.
unsigned default_threads(std::int64_t n);

}  // namespace detail
}  // namespace ostra::patchcore
