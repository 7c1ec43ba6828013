// Greedy k-center coreset and the PatchCore memory bank built from it.
#include <cmath>

#include <gtest/gtest.h>

#include "ostra/core/errors.h"
#include "ostra/core/npy.h"
#include "ostra/inspection/modules/patchcore/coreset.h"
#include "ostra/inspection/modules/patchcore/memory_bank.h"
#include "../support/support.h"

namespace ostra::patchcore {
namespace {

// A seed whose start row is `row` among n rows (the mapping is fixed; the search is bounded).
std::int64_t seed_for(std::int64_t row, std::int64_t n) {
  for (std::int64_t s = 0; s < 10000; ++s) {
    if (detail::start_row(s, n) == row) return s;
  }
  ADD_FAILURE() << "no seed starts at row " << row;
  return 0;
}

// Farthest-point selection written the plain way, on data whose squared distances are small
// integers (exact in float32 whatever the summation order).
std::vector<std::int64_t> reference(const cv::Mat& f, std::int64_t count, std::int64_t start) {
  std::vector<std::int64_t> sel{start};
  std::vector<double> md(f.rows, INFINITY);
  while (static_cast<std::int64_t>(sel.size()) < count) {
    for (int i = 0; i < f.rows; ++i) {
      double s = 0;
      for (int j = 0; j < f.cols; ++j) {
        double d = f.at<float>(i, j) - f.at<float>(static_cast<int>(sel.back()), j);
        s += d * d;
      }
      md[i] = std::min(md[i], std::sqrt(s));
    }
    sel.push_back(std::max_element(md.begin(), md.end()) - md.begin());
  }
  return sel;
}

TEST(Coreset, TargetSize) {
  struct Case {
    std::int64_t n;
    double ratio;
    std::int64_t max_size, m;
  };
  const Case cases[] = {
      {10, 0.25, 8000, 2},  // 2.5 rounds to even
      {14, 0.25, 8000, 4},  // 3.5 rounds to even
      {2, 0.25, 8000, 1},   // 0.5 -> 0 -> at least 1
      {40000, 0.25, 8000, 8000},
      {100, 0.0, 8000, 1},
      {100, -2.0, 8000, 1},
      {100, 0.25, 0, 0},
      {100, 0.25, -7, -7},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::coreset_target(c.n, c.ratio, c.max_size), c.m) << c.n << " " << c.ratio;
}

TEST(Coreset, SeedToStartMappingIsFixed) {
  // Banks are reproducible across builds and platforms only while this mapping stays put.
  EXPECT_EQ(detail::start_row(0, 1000), 159);
  EXPECT_EQ(detail::start_row(0, 1), 0);
  for (std::int64_t s = 0; s < 50; ++s) {
    std::int64_t r = detail::start_row(s, 7);
    EXPECT_TRUE(r >= 0 && r < 7);
  }
}

TEST(Coreset, InputReturnedWholeWhenNothingToSelect) {
  cv::Mat empty;
  EXPECT_EQ(greedy_coreset(empty).data, empty.data);
  cv::Mat ints(3, 4, CV_16S, cv::Scalar(5));
  cv::Mat out = greedy_coreset(ints, 1.0);
  EXPECT_EQ(out.data, ints.data);  // the same array, not a copy
  EXPECT_EQ(out.type(), CV_16S);
  cv::Mat one(1, 384, CV_64F, cv::Scalar(1));
  EXPECT_EQ(greedy_coreset(one).data, one.data);
  // A wrong-rank input that needs no selection is not checked.
  int dims[] = {1, 2, 3};
  cv::Mat cube(3, dims, CV_32F, cv::Scalar(0));
  EXPECT_EQ(greedy_coreset(cube).data, cube.data);
}

TEST(Coreset, MatchesPlainFarthestPointSelection) {
  cv::Mat f(300, 37, CV_32F);  // 37 columns: the vector body and the scalar tail both run
  cv::RNG rng(7);
  for (int i = 0; i < f.rows; ++i)
    for (int j = 0; j < f.cols; ++j) f.at<float>(i, j) = static_cast<float>(rng.uniform(-20, 21));
  for (std::int64_t seed : {0, 1, 99}) {
    auto got = detail::select_rows(f, 40, seed, 1);
    EXPECT_EQ(got, reference(f, 40, detail::start_row(seed, f.rows))) << "seed " << seed;
    cv::Mat rows = greedy_coreset(f, 40.0 / 300.0, 8000, "cpu", seed);
    ASSERT_EQ(rows.rows, 40);
    for (int k = 0; k < rows.rows; ++k) EXPECT_EQ(cv::norm(rows.row(k), f.row(static_cast<int>(got[k])), cv::NORM_INF), 0.0);
  }
}

TEST(Coreset, TiesGoToLowestRowAndCoveredDataRepeatsRowZero) {
  // Rows 1 and 2 are both 5 away from row 0: row 1 wins.
  cv::Mat line = (cv::Mat_<float>(3, 1) << 0.f, 5.f, -5.f);
  EXPECT_EQ(detail::select_rows(line, 2, seed_for(0, 3), 1), (std::vector<std::int64_t>{0, 1}));

  cv::Mat same(10, 3, CV_32F, cv::Scalar(2.5));
  const std::int64_t s = seed_for(6, 10);
  EXPECT_EQ(detail::select_rows(same, 4, s, 1), (std::vector<std::int64_t>{6, 0, 0, 0}));
  cv::Mat out = greedy_coreset(same, 0.4, 8000, "cpu", s);
  EXPECT_EQ(out.rows, 4);  // exactly M rows, with repeats
}

TEST(Coreset, SizesAndTypes) {
  cv::Mat f(40, 6, CV_64F);
  cv::randu(f, -1.0, 1.0);
  struct Case {
    double ratio;
    std::int64_t max_size;
    int rows;
  };
  const Case cases[] = {{0.25, 8000, 10}, {0.25, 3, 3}, {0.0, 8000, 1}, {-1.0, 8000, 1}, {0.25, 0, 1}, {0.25, -4, 1}};
  const std::int64_t start = detail::start_row(0, 40);
  for (const Case& c : cases) {
    cv::Mat out = greedy_coreset(f, c.ratio, c.max_size);
    EXPECT_EQ(out.rows, c.rows) << c.ratio << " " << c.max_size;
    EXPECT_EQ(out.type(), CV_64F);  // the input's own rows, not the float32 working copy
    EXPECT_EQ(cv::norm(out.row(0), f.row(static_cast<int>(start)), cv::NORM_INF), 0.0);
  }
  // Non-continuous input (a column range) works on its values.
  cv::Mat wide(40, 10, CV_32F);
  cv::randu(wide, 0.0, 1.0);
  cv::Mat view = wide.colRange(2, 8);
  cv::Mat copy = view.clone();
  EXPECT_EQ(cv::norm(greedy_coreset(view), greedy_coreset(copy), cv::NORM_INF), 0.0);
}

TEST(Coreset, SameResultForAnyThreadCountAndDevice) {
  cv::Mat f(20000, 64, CV_32F);
  cv::randn(f, 0.0, 1.0);
  auto one = detail::select_rows(f, 60, 3, 1);
  EXPECT_EQ(detail::select_rows(f, 60, 3, 2), one);
  EXPECT_EQ(detail::select_rows(f, 60, 3, 7), one);
  EXPECT_EQ(detail::select_rows(f, 60, 3, 0), one);
  EXPECT_EQ(cv::norm(greedy_coreset(f, 0.003, 8000, "cuda", 3), greedy_coreset(f, 0.003, 8000, "cpu", 3),
                     cv::NORM_INF),
            0.0);
  EXPECT_NE(detail::select_rows(f, 60, 4, 1), one);  // another seed, another start
}

TEST(Coreset, WrongRankIsValueError) {
  int dims[] = {10, 4, 3};
  cv::Mat cube(3, dims, CV_32F, cv::Scalar(0));
  cv::Mat multi(10, 4, CV_32FC3, cv::Scalar(0, 0, 0));
  for (const cv::Mat& m : {cube, multi}) {
    try {
      greedy_coreset(m);
      FAIL() << "accepted a non-2-D input";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("(10, 4, 3)"), std::string::npos) << e.what();
    }
  }
}

TEST(Coreset, DistToIsEuclidean) {
  cv::Mat f = (cv::Mat_<float>(2, 3) << 3.f, 4.f, 0.f, 1.f, 1.f, 1.f);
  const float p[] = {0.f, 0.f, 0.f};
  cv::Mat d = detail::dist_to(f, p);
  EXPECT_FLOAT_EQ(d.at<float>(0), 5.0f);
  EXPECT_FLOAT_EQ(d.at<float>(1), std::sqrt(3.0f));
}

// A (grid, grid, C) feature map as a 2-D Mat with C channels whose patch (y, x) holds base + y*grid + x.
cv::Mat grid_map(int grid, int c, float base) {
  cv::Mat m(grid, grid, CV_32FC(c));
  for (int y = 0; y < grid; ++y)
    for (int x = 0; x < grid; ++x)
      for (int k = 0; k < c; ++k) m.ptr<float>(y)[x * c + k] = base + static_cast<float>(y * grid + x);
  return m;
}

TEST(PatchFeatureBank, BuildFlattensRowMajorAndSelectsAcrossImages) {
  // ratio 1 keeps every row: the order shows the flattening (patch (y, x) -> row y*grid + x).
  PatchFeatureBank all = PatchFeatureBank::build({grid_map(3, 2, 0.f), grid_map(3, 2, 100.f)}, 1.0);
  ASSERT_EQ(all.bank.rows, 18);
  ASSERT_EQ(all.bank.cols, 2);
  for (int r = 0; r < 18; ++r) EXPECT_EQ(all.bank.at<float>(r, 1), r < 9 ? r : 100 + (r - 9));

  // n-dimensional maps (more than 512 channels) flatten the same way.
  int dims[] = {2, 2, 600};
  cv::Mat nd(3, dims, CV_64F, cv::Scalar(0));
  nd.at<double>(1, 0, 599) = 7.0;
  PatchFeatureBank b = PatchFeatureBank::build({nd}, 1.0);
  EXPECT_EQ(b.bank.type(), CV_32F);
  EXPECT_EQ(b.bank.cols, 600);
  EXPECT_EQ(b.bank.at<float>(2, 599), 7.0f);

  // Two far-apart images, two rows kept: the farthest point comes from the other image.
  PatchFeatureBank two = PatchFeatureBank::build({grid_map(2, 4, 0.f), grid_map(2, 4, 1000.f)}, 0.25);
  ASSERT_EQ(two.bank.rows, 2);
  EXPECT_NE(two.bank.at<float>(0, 0) >= 1000.f, two.bank.at<float>(1, 0) >= 1000.f);
}

TEST(PatchFeatureBank, ErrorsAndOwnership) {
  try {
    PatchFeatureBank::build({});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "PatchFeatureBank.build: good-sample features are empty");
  }
  EXPECT_THROW(PatchFeatureBank::build({grid_map(2, 4, 0.f), cv::Mat(1, 6, CV_32F, cv::Scalar(0))}), ValueError);
  try {
    PatchFeatureBank::from_arrays({{"other", cv::Mat(2, 2, CV_32F)}});
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_NE(std::string(e.what()).find("bank"), std::string::npos);
  }

  cv::Mat src(3, 4, CV_64F, cv::Scalar(1.5));
  PatchFeatureBank b(src);
  EXPECT_EQ(b.bank.type(), CV_32F);
  src.setTo(9.0);
  EXPECT_EQ(b.bank.at<float>(0, 0), 1.5f);  // the caller's array does not reach the bank

  cv::Mat f32(3, 4, CV_32F, cv::Scalar(2.0));
  PatchFeatureBank c(f32);
  EXPECT_NE(c.bank.data, f32.data);  // float32 input is copied too

  NdArrays arrays = c.to_arrays();
  arrays["bank"].at<float>(0, 0) = 4.0f;
  EXPECT_EQ(c.bank.at<float>(0, 0), 4.0f);  // to_arrays shares the bank's own array
  arrays["extra"] = cv::Mat(1, 1, CV_8U, cv::Scalar(1));
  PatchFeatureBank back = PatchFeatureBank::from_arrays(arrays);
  EXPECT_NE(back.bank.data, c.bank.data);
  EXPECT_EQ(cv::norm(back.bank, c.bank, cv::NORM_INF), 0.0);
}

TEST(PatchFeatureBank, SurvivesModelStateArchive) {
  test::TempDir dir;
  PatchFeatureBank b = PatchFeatureBank::build({grid_map(4, 8, 0.f)}, 0.5);
  npy::save_npz(dir / "patchcore.npz", b.to_arrays());
  PatchFeatureBank back = PatchFeatureBank::from_arrays(npy::load_npz(dir / "patchcore.npz"));
  ASSERT_EQ(back.bank.size(), b.bank.size());
  EXPECT_EQ(cv::norm(back.bank, b.bank, cv::NORM_INF), 0.0);
}

}  // namespace
}  // namespace ostra::patchcore
