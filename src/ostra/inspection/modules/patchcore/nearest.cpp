#include "ostra/inspection/modules/patchcore/nearest.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "ostra/core/blas.h"
#include "ostra/core/errors.h"

namespace ostra::patchcore {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// A calling thread's working buffers, grown to the largest search it has run and never shrunk.
// The workers of a search write only into the buffers of the thread that started it.
struct Arena {
  std::vector<float> rows;   // the queries, centred or scaled to length 1: N x C
  std::vector<float> tiles;  // one tile of products per worker: workers x bank rows x queries
  std::vector<float> best;   // per worker and query: the smallest key so far
  std::vector<int> index;    // per worker and query: the bank row that gave it (-1: none)
};

Arena& arena() {
  thread_local Arena a;
  return a;
}

template <class T>
T* take(std::vector<T>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
}

void check_matrix(const cv::Mat& m, const char* who, const char* what) {
  if (m.type() != CV_32FC1 || m.dims != 2)
    throw ValueError(std::string(who) + ": " + what + " must be 2-D float32 single-channel");
}

void check_queries(const cv::Mat& q, int width, const char* who, const char* what) {
  if (q.empty()) throw ValueError(std::string(who) + ": empty " + what);
  check_matrix(q, who, what);
  if (q.cols != width)
    throw ValueError(std::string(who) + ": " + what + " width " + std::to_string(q.cols) + " differs from bank width " +
                     std::to_string(width));
}

// Folds one row of products into the running minimum: key = v[i] + add for query i, kept with
// bank row `row` when strictly smaller (so among equal keys the earlier, lower row stays, and a
// NaN key is never taken).
void fold_row_scalar(const float* v, int n, float add, int row, float* best, int* index) {
  for (int i = 0; i < n; ++i) {
    const float key = v[i] + add;
    if (key < best[i]) {
      best[i] = key;
      index[i] = row;
    }
  }
}

__attribute__((target("avx2"))) void fold_row_avx2(const float* v, int n, float add, int row, float* best,
                                                    int* index) {
  const __m256 a = _mm256_set1_ps(add);
  const __m256 r = _mm256_castsi256_ps(_mm256_set1_epi32(row));
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 key = _mm256_add_ps(_mm256_loadu_ps(v + i), a);
    const __m256 b = _mm256_loadu_ps(best + i);
    const __m256 lt = _mm256_cmp_ps(key, b, _CMP_LT_OQ);  // false for NaN, as `<` is
    _mm256_storeu_ps(best + i, _mm256_blendv_ps(b, key, lt));
    float* ip = reinterpret_cast<float*>(index + i);  // lanes moved as bits, never as numbers
    _mm256_storeu_ps(ip, _mm256_blendv_ps(_mm256_loadu_ps(ip), r, lt));
  }
  fold_row_scalar(v + i, n - i, add, row, best + i, index + i);
}

using FoldRow = void (*)(const float*, int, float, int, float*, int*);

FoldRow fold_row() {
  static const FoldRow f = __builtin_cpu_supports("avx2") ? fold_row_avx2 : fold_row_scalar;
  return f;
}

// One search: for each of the n query rows `q` (stride c), the bank row in the ranges
// [lo[0], hi[0]) and [lo[1], hi[1]) with the smallest key offset[j] + alpha * q.b_j (offset null:
// 0). The work is cut into tiles of bank rows x query rows, handed out one at a time to whichever
// worker is free; each worker folds its tiles into its own running minimum, merged at the end.
// Tile k covers bank tile k / blocks and query block k % blocks, so any one worker meets the bank
// tiles of a query block in rising row order.
struct Search {
  const float* q;
  int n, c;
  const float* bank;
  const float* offset;
  float alpha;
  int lo[2], hi[2];
  detail::Tiling tiling;
  int bank_tiles[2];  // per range
  int blocks;         // query blocks
  float* products;    // workers x bank rows x queries of one tile
  float* best;        // workers x n
  int* index;         // workers x n
  std::atomic<int> next{0};
};

void search_tiles(void* context, int worker, int) noexcept {
  Search& s = *static_cast<Search*>(context);
  const std::size_t n = static_cast<std::size_t>(s.n);
  const int rows = s.tiling.bank_rows, block = s.tiling.queries;
  float* t = s.products + static_cast<std::size_t>(worker) * rows * block;
  float* best = s.best + worker * n;
  int* index = s.index + worker * n;
  std::fill(best, best + n, std::numeric_limits<float>::infinity());
  std::fill(index, index + n, -1);
  const FoldRow fold = fold_row();
  const int total = (s.bank_tiles[0] + s.bank_tiles[1]) * s.blocks;
  for (int k = s.next.fetch_add(1); k < total; k = s.next.fetch_add(1)) {
    const int tile = k / s.blocks, q0 = (k % s.blocks) * block;
    const int range = tile < s.bank_tiles[0] ? 0 : 1;
    const int j0 = s.lo[range] + (tile - (range == 0 ? 0 : s.bank_tiles[0])) * rows;
    const int m = std::min(rows, s.hi[range] - j0), qn = std::min(block, s.n - q0);
    blas::gemm_abt(m, qn, s.c, s.alpha, s.bank + static_cast<std::size_t>(j0) * s.c, s.c,
                   s.q + static_cast<std::size_t>(q0) * s.c, s.c, 0.0f, t, qn);
    for (int r = 0; r < m; ++r)
      fold(t + static_cast<std::size_t>(r) * qn, qn, s.offset != nullptr ? s.offset[j0 + r] : 0.0f, j0 + r, best + q0,
           index + q0);
  }
}

// Runs the search on every worker; returns each query's chosen row (-1: every key was NaN), in
// the arena. Among equal keys the lowest row wins, whichever worker saw it.
const int* search(Arena& a, const float* q, int n, int c, const float* bank, const float* offset, float alpha,
                  cv::Range first, cv::Range second, detail::Tiling tiling) {
  const int workers = blas::threads();
  tiling.bank_rows = std::max(1, tiling.bank_rows);
  tiling.queries = std::clamp(tiling.queries, 1, n);
  const std::size_t nn = static_cast<std::size_t>(n);
  Search s{q,
           n,
           c,
           bank,
           offset,
           alpha,
           {first.start, second.start},
           {first.end, second.end},
           tiling,
           {0, 0},
           (n + tiling.queries - 1) / tiling.queries,
           take(a.tiles, static_cast<std::size_t>(workers) * tiling.bank_rows * tiling.queries),
           take(a.best, (workers + 1) * nn),
           take(a.index, (workers + 1) * nn)};
  for (int r = 0; r < 2; ++r)
    s.bank_tiles[r] = s.hi[r] > s.lo[r] ? (s.hi[r] - s.lo[r] + tiling.bank_rows - 1) / tiling.bank_rows : 0;
  blas::run_on_workers(search_tiles, &s);
  // The merge goes into the row after the workers' rows.
  float* best = s.best + static_cast<std::size_t>(workers) * nn;
  int* index = s.index + static_cast<std::size_t>(workers) * nn;
  std::copy(s.best, s.best + nn, best);
  std::copy(s.index, s.index + nn, index);
  for (int w = 1; w < workers; ++w) {
    const float* wb = s.best + w * nn;
    const int* wi = s.index + w * nn;
    for (std::size_t i = 0; i < nn; ++i)
      if (wi[i] >= 0 && (index[i] < 0 || wb[i] < best[i] || (wb[i] == best[i] && wi[i] < index[i]))) {
        best[i] = wb[i];
        index[i] = wi[i];
      }
  }
  return index;
}

// `src` scaled to length 1 into `dst` (c values); a zero row stays zero, a NaN stays NaN.
void unit_row(const float* src, int c, float* dst) {
  double sq = 0;
  for (int k = 0; k < c; ++k) sq += static_cast<double>(src[k]) * src[k];
  const double inv = sq == 0 ? 0.0 : 1.0 / std::sqrt(sq);
  for (int k = 0; k < c; ++k) dst[k] = static_cast<float>(src[k] * inv);
}

}  // namespace

EuclideanBank::EuclideanBank(const cv::Mat& bank) {
  if (bank.empty()) throw ValueError("nearest_distances: empty bank");
  check_matrix(bank, "nearest_distances", "the bank");
  cv::reduce(bank, mean_, 0, cv::REDUCE_AVG, CV_32F);
  const int m = bank.rows, c = bank.cols;
  centred_.create(m, c, CV_32F);
  sq_norms_.resize(static_cast<std::size_t>(m));
  const float* mu = mean_.ptr<float>();
  for (int j = 0; j < m; ++j) {
    const float* b = bank.ptr<float>(j);
    float* d = centred_.ptr<float>(j);
    double sq = 0;
    for (int k = 0; k < c; ++k) {
      d[k] = b[k] - mu[k];
      sq += static_cast<double>(d[k]) * d[k];
    }
    sq_norms_[static_cast<std::size_t>(j)] = static_cast<float>(sq);
  }
}

void detail::nearest_distances(const cv::Mat& patches, const EuclideanBank& bank, cv::Mat& out, Tiling tiling) {
  check_queries(patches, bank.cols(), "nearest_distances", "patches");
  const int n = patches.rows, c = patches.cols;
  Arena& a = arena();
  // Both sides moved by the bank's mean, the same float subtraction as the bank's own rows, so a
  // patch equal to a bank row meets it exactly.
  float* q = take(a.rows, static_cast<std::size_t>(n) * c);
  const float* mu = bank.mean().ptr<float>();
  for (int i = 0; i < n; ++i) {
    const float* p = patches.ptr<float>(i);
    float* d = q + static_cast<std::size_t>(i) * c;
    for (int k = 0; k < c; ++k) d[k] = p[k] - mu[k];
  }
  // |p - b|^2 = |p|^2 + (|b|^2 - 2 p.b): |p|^2 is the same for every b, so the fold keeps the rest.
  const float* b = bank.centred().ptr<float>();
  const int* index = search(a, q, n, c, b, bank.sq_norms().data(), -2.0f, cv::Range(0, bank.rows()),
                            cv::Range(0, 0), tiling);

  out.create(n, 1, CV_32F);
  float* o = out.ptr<float>();
  for (int i = 0; i < n; ++i) {
    if (index[i] < 0) {  // every key NaN: the inputs hold NaN
      o[i] = NaN;
      continue;
    }
    // The expansion finds the neighbour; its distance is then taken exactly, so a patch equal
    // to a bank row scores 0, not the rounding noise of the expansion.
    const float* pi = q + static_cast<std::size_t>(i) * c;
    const float* bj = b + static_cast<std::size_t>(index[i]) * c;
    double d2 = 0;
    for (int k = 0; k < c; ++k) {
      const double d = static_cast<double>(pi[k]) - bj[k];
      d2 += d * d;
    }
    o[i] = static_cast<float>(std::sqrt(d2));
  }
}

void nearest_distances(const cv::Mat& patches, const EuclideanBank& bank, cv::Mat& out) {
  detail::nearest_distances(patches, bank, out, detail::default_tiling(patches.rows));
}

cv::Mat nearest_distances(const cv::Mat& patches, const cv::Mat& bank) {
  if (patches.empty() || bank.empty()) throw ValueError("nearest_distances: empty patches or bank");
  check_queries(patches, bank.cols, "nearest_distances", "patches");
  cv::Mat out;
  nearest_distances(patches, EuclideanBank(bank), out);
  return out;
}

CosineMemory::CosineMemory(const cv::Mat& memory) {
  if (memory.empty()) throw ValueError("max_cosine_similarity: empty memory");
  check_matrix(memory, "max_cosine_similarity", "the memory");
  unit_.create(memory.rows, memory.cols, CV_32F);
  for (int j = 0; j < memory.rows; ++j) {
    const float* m = memory.ptr<float>(j);
    for (int k = 0; k < memory.cols; ++k) has_nan_ = has_nan_ || std::isnan(m[k]);
    unit_row(m, memory.cols, unit_.ptr<float>(j));
  }
}

void detail::max_cosine_similarity(const cv::Mat& queries, const CosineMemory& memory, cv::Mat& out,
                                   cv::Range exclude, Tiling tiling) {
  check_queries(queries, memory.cols(), "max_cosine_similarity", "queries");
  const int m = memory.rows();
  const int ex_lo = std::clamp(exclude.start, 0, m), ex_hi = std::clamp(exclude.end, ex_lo, m);
  if (ex_hi - ex_lo == m)
    throw ValueError("max_cosine_similarity: leaving out rows " + std::to_string(ex_lo) + " to " +
                     std::to_string(ex_hi - 1) + " leaves no memory row to compare with");
  const int n = queries.rows, c = queries.cols;
  Arena& a = arena();
  float* q = take(a.rows, static_cast<std::size_t>(n) * c);
  for (int i = 0; i < n; ++i) unit_row(queries.ptr<float>(i), c, q + static_cast<std::size_t>(i) * c);
  // The smallest -q.m is the largest similarity.
  const float* u = memory.unit().ptr<float>();
  const int* index =
      search(a, q, n, c, u, nullptr, -1.0f, cv::Range(0, ex_lo), cv::Range(ex_hi, m), tiling);

  out.create(n, 1, CV_32F);
  float* o = out.ptr<float>();
  for (int i = 0; i < n; ++i) {
    if (index[i] < 0 || memory.has_nan()) {
      o[i] = NaN;
      continue;
    }
    const float* qi = q + static_cast<std::size_t>(i) * c;
    const float* mj = u + static_cast<std::size_t>(index[i]) * c;
    double dot = 0;
    for (int k = 0; k < c; ++k) dot += static_cast<double>(qi[k]) * mj[k];
    o[i] = static_cast<float>(dot);
  }
}

void max_cosine_similarity(const cv::Mat& queries, const CosineMemory& memory, cv::Mat& out, cv::Range exclude) {
  detail::max_cosine_similarity(queries, memory, out, exclude, detail::default_tiling(queries.rows));
}

detail::Tiling detail::default_tiling(int queries) {
  constexpr int MAX_QUERIES = 1024;
  constexpr std::size_t TILE_BYTES = 512u << 10;
  const int block = std::clamp(queries, 1, MAX_QUERIES);
  return {static_cast<int>(std::max<std::size_t>(16, TILE_BYTES / (sizeof(float) * block))), block};
}

}  // namespace ostra::patchcore
