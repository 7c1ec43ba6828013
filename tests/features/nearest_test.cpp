// The tiled nearest-neighbour kernel against plain double-precision loops: both reductions
// (Euclidean minimum, cosine maximum), shapes at the edges of the tiling, NaN, the left-out row
// range, and the same output whatever OpenBLAS's thread count.
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostra/core/blas.h"
#include "ostra/core/errors.h"
#include "ostra/inspection/modules/patchcore/nearest.h"

namespace ostra::patchcore {
namespace {

cv::Mat random_rows(int n, int c, double mean, std::uint64_t seed) {
  cv::Mat m(n, c, CV_32F);
  cv::RNG(seed).fill(m, cv::RNG::NORMAL, mean, 1.0);
  return m;
}

double sq_norm(const float* a, int c) {
  double s = 0;
  for (int k = 0; k < c; ++k) s += static_cast<double>(a[k]) * a[k];
  return s;
}

// Plain loops in double: the smallest squared distance of each patch to a bank row.
std::vector<double> brute_sq_distances(const cv::Mat& p, const cv::Mat& b) {
  std::vector<double> out;
  for (int i = 0; i < p.rows; ++i) {
    double best = INFINITY;
    for (int j = 0; j < b.rows; ++j) {
      double s = 0;
      for (int k = 0; k < p.cols; ++k) {
        const double d = static_cast<double>(p.at<float>(i, k)) - b.at<float>(j, k);
        s += d * d;
      }
      best = std::min(best, s);
    }
    out.push_back(best);
  }
  return out;
}

// Plain loops in double: the largest cosine similarity of each query to a memory row outside
// [skip_lo, skip_hi); a zero row has similarity 0 with anything.
std::vector<double> brute_max_cosine(const cv::Mat& q, const cv::Mat& m, int skip_lo = 0, int skip_hi = 0) {
  std::vector<double> out;
  for (int i = 0; i < q.rows; ++i) {
    double best = -INFINITY;
    const double nq = std::sqrt(sq_norm(q.ptr<float>(i), q.cols));
    for (int j = 0; j < m.rows; ++j) {
      if (j >= skip_lo && j < skip_hi) continue;
      const double nm = std::sqrt(sq_norm(m.ptr<float>(j), m.cols));
      double dot = 0;
      for (int k = 0; k < q.cols; ++k) dot += static_cast<double>(q.at<float>(i, k)) * m.at<float>(j, k);
      best = std::max(best, nq == 0 || nm == 0 ? 0.0 : dot / (nq * nm));
    }
    out.push_back(best);
  }
  return out;
}

struct Shape {
  const char* name;
  int n, m, c;
  detail::Tiling tiling;  // {0, 0}: the default for n
};

// Tiles smaller than the bank and than the queries, last tiles that are not full, a tile of one
// row, and query counts that are not a multiple of the eight lanes the fold runs on.
const std::vector<Shape> SHAPES = {
    {"one patch", 1, 37, 8, {16, 1024}},
    {"one bank row", 9, 1, 8, {16, 1024}},
    {"one patch, one row, one channel", 1, 1, 1, {16, 1024}},
    {"bank not a multiple of the tile", 33, 100, 16, {16, 1024}},
    {"queries not a multiple of the tile", 33, 100, 16, {16, 8}},
    {"tile of one row and one query", 5, 7, 3, {1, 1}},
    {"DINOv2 width, default tiles", 70, 300, 384, {0, 0}},
    {"DINOv2 width, tiles of 128 x 24", 64, 300, 384, {128, 24}},
};

detail::Tiling tiling_of(const Shape& s) {
  return s.tiling.bank_rows > 0 ? s.tiling : detail::default_tiling(s.n);
}

TEST(NearestKernel, EuclideanMatchesPlainLoopsWithinTheProductsRounding) {
  for (const Shape& s : SHAPES) {
    SCOPED_TRACE(s.name);
    // Both far from the origin, where the expansion must not lose the small differences.
    const cv::Mat p = random_rows(s.n, s.c, 5.0, 10), b = random_rows(s.m, s.c, 5.0, 11);
    const EuclideanBank bank(b);
    cv::Mat d;
    detail::nearest_distances(p, bank, d, tiling_of(s));
    ASSERT_EQ(d.size(), cv::Size(1, s.n));
    ASSERT_EQ(d.type(), CV_32F);
    const std::vector<double> want = brute_sq_distances(p, b);
    // The product may pick a row whose expanded distance lies within float rounding of the best
    // one: |p.b| summed over c terms, for centred rows whose norms stay near sqrt(c).
    double max_b = 0;
    for (int j = 0; j < s.m; ++j) max_b = std::max(max_b, sq_norm(bank.centred().ptr<float>(j), s.c));
    for (int i = 0; i < s.n; ++i) {
      cv::Mat centred_p = p.row(i) - bank.mean();
      const double tol = 4.0 * s.c * FLT_EPSILON * (sq_norm(centred_p.ptr<float>(), s.c) + max_b) + 1e-6 * want[i];
      const double got = static_cast<double>(d.at<float>(i));
      EXPECT_NEAR(got * got, want[i], tol) << "patch " << i;
    }
    // The plain entry prepares, then runs the same search.
    const cv::Mat plain = nearest_distances(p, b);
    EXPECT_EQ(cv::norm(plain, d, cv::NORM_INF), 0.0);
  }
}

TEST(NearestKernel, CosineMatchesPlainLoopsWithinTheProductsRounding) {
  for (const Shape& s : SHAPES) {
    SCOPED_TRACE(s.name);
    const cv::Mat q = random_rows(s.n, s.c, 0.3, 20), m = random_rows(s.m, s.c, 0.3, 21);
    cv::Mat sim;
    detail::max_cosine_similarity(q, CosineMemory(m), sim, cv::Range(0, 0), tiling_of(s));
    ASSERT_EQ(sim.size(), cv::Size(1, s.n));
    const std::vector<double> want = brute_max_cosine(q, m);
    for (int i = 0; i < s.n; ++i) EXPECT_NEAR(sim.at<float>(i), want[i], 4.0 * s.c * FLT_EPSILON) << "query " << i;
  }
}

TEST(NearestKernel, LeavingOutARowRangeSearchesOnlyTheOtherRows) {
  // Rows 0-2 repeat the queries (an image's own patches): left out, the others must answer.
  const cv::Mat q = random_rows(3, 12, 0.0, 30);
  cv::Mat m;
  cv::vconcat(q, random_rows(40, 12, 0.0, 31), m);
  const CosineMemory memory(m);
  struct Case {
    const char* name;
    cv::Range exclude;
    int lo, hi;  // what the plain loop skips
  };
  for (const Case& c : std::vector<Case>{{"none", cv::Range(0, 0), 0, 0},
                                         {"own rows", cv::Range(0, 3), 0, 3},
                                         {"middle rows", cv::Range(10, 20), 10, 20},
                                         {"range past the end is clipped", cv::Range(30, 99), 30, 43}}) {
    SCOPED_TRACE(c.name);
    cv::Mat sim;
    detail::max_cosine_similarity(q, memory, sim, c.exclude, {7, 2});  // ranges cut across tiles
    const std::vector<double> want = brute_max_cosine(q, m, c.lo, c.hi);
    for (int i = 0; i < q.rows; ++i) EXPECT_NEAR(sim.at<float>(i), want[i], 1e-5) << "query " << i;
  }
  cv::Mat own;
  max_cosine_similarity(q, memory, own);
  for (int i = 0; i < q.rows; ++i) EXPECT_NEAR(own.at<float>(i), 1.0f, 1e-6f);  // meets itself

  cv::Mat untouched(2, 1, CV_32F, 7.0f);
  try {
    max_cosine_similarity(q, memory, untouched, cv::Range(0, 43));
    FAIL() << "no row left must be refused";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("leaves no memory row"), std::string::npos) << e.what();
  }
  EXPECT_EQ(untouched.rows, 2);
}

TEST(NearestKernel, ZeroRowsHaveSimilarityZero) {
  // Every memory row points away from the query but one, which is zero: the best is 0, not a
  // negative similarity and not NaN; a zero query is 0 against anything.
  cv::Mat m = (cv::Mat_<float>(3, 2) << -1, 0, 0, 0, 0, -1);
  cv::Mat q = (cv::Mat_<float>(2, 2) << 1, 1, 0, 0);
  cv::Mat sim;
  max_cosine_similarity(q, CosineMemory(m), sim);
  EXPECT_EQ(sim.at<float>(0), 0.0f);
  EXPECT_EQ(sim.at<float>(1), 0.0f);
  // Without the zero row, the nearest of the two others at 135 degrees.
  max_cosine_similarity(q.row(0), CosineMemory(m), sim, cv::Range(1, 2));
  EXPECT_NEAR(sim.at<float>(0), -std::sqrt(0.5), 1e-6);
}

TEST(NearestKernel, NanInABankReachesEveryRowNanInAQueryOnlyItsOwn) {
  cv::Mat p = random_rows(10, 6, 0.0, 40);
  cv::Mat b = random_rows(50, 6, 0.0, 41);
  p.at<float>(3, 2) = NAN;
  for (const bool euclidean : {true, false}) {
    SCOPED_TRACE(euclidean ? "euclidean" : "cosine");
    auto search = [&](const cv::Mat& bank) {
      cv::Mat out;
      if (euclidean)
        nearest_distances(p, EuclideanBank(bank), out);
      else
        max_cosine_similarity(p, CosineMemory(bank), out);
      return out;
    };
    const cv::Mat clean = search(b);
    for (int i = 0; i < p.rows; ++i) EXPECT_EQ(std::isnan(clean.at<float>(i)), i == 3) << i;
    cv::Mat dirty = b.clone();
    dirty.at<float>(17, 4) = NAN;
    const cv::Mat all = search(dirty);
    for (int i = 0; i < p.rows; ++i) EXPECT_TRUE(std::isnan(all.at<float>(i))) << i;
  }
}

TEST(NearestKernel, ThreadCountsOneTwoAndAllGiveTheSameOutput) {
  // Random rows: no two candidates lie within rounding of each other, so every thread count
  // must choose the same rows and report the same exact values.
  const cv::Mat p = random_rows(200, 64, 0.0, 50), b = random_rows(1000, 64, 0.0, 51);
  const EuclideanBank bank(b);
  const CosineMemory memory(b);
  const int all = blas::threads();
  std::vector<cv::Mat> dist, sim;
  for (const int t : {1, 2, all}) {
    blas::set_threads(t);
    dist.emplace_back();
    sim.emplace_back();
    nearest_distances(p, bank, dist.back());
    max_cosine_similarity(p, memory, sim.back());
  }
  blas::set_threads(all);
  for (std::size_t k = 1; k < dist.size(); ++k) {
    EXPECT_EQ(cv::norm(dist[0], dist[k], cv::NORM_INF), 0.0) << k;
    EXPECT_EQ(cv::norm(sim[0], sim[k], cv::NORM_INF), 0.0) << k;
  }
}

TEST(NearestKernel, RefusesWhatItCannotCompare) {
  const cv::Mat rows(4, 3, CV_32F, 1.0f);
  const EuclideanBank bank(rows);
  const CosineMemory memory(rows);
  cv::Mat out;
  EXPECT_THROW(EuclideanBank(cv::Mat()), ValueError);
  EXPECT_THROW(CosineMemory(cv::Mat(2, 3, CV_64F, 0.0)), ValueError);
  EXPECT_THROW(nearest_distances(cv::Mat(2, 4, CV_32F, 0.0f), bank, out), ValueError);
  EXPECT_THROW(nearest_distances(cv::Mat(), bank, out), ValueError);
  EXPECT_THROW(max_cosine_similarity(cv::Mat(2, 3, CV_32FC2), memory, out), ValueError);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace ostra::patchcore
