// The CRANE inspector's settings merge and its score primitives and threshold rules, on plain
// values (the engine lookup runs through the fake engine factory).
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "crane/fake_crane_engine.h"
#include "ostra/core/npy.h"
#include "ostra/core/pyfmt.h"
#include "ostra/inspection/modules/crane/inspector.h"

namespace ostra::crane {
namespace {

using detail::DEFAULTS;

// Scans the process-wide runner cache for an entry by its model text. The device key is not
// compared, so a runner on another device would match too.
bool in_snapshot(const std::string& model) {
  for (const RunnerInfo& r : cache_snapshot())
    if (r.model == model) return true;
  return false;
}

// The comparison is on serialised text, so key order and number type both count. A real that
// became an integer would print as 1 instead of 1.0 and fail here, while a comparison of Json
// values would treat the two as equal.
TEST(CraneDefaults, ThirteenKeysInOrderRealsStayReals) {
  EXPECT_EQ(py::json_dumps(DEFAULTS()),
            "{\"variant\": \"cranep\", \"train_src\": \"visa\", \"image_size\": 336, \"fewshot\": true, "
            "\"fusion_w\": 0.3, \"topk_ratio\": 0.01, \"threshold_margin\": 1.0, \"cal_method\": \"good_max\", "
            "\"cal_iqr_k\": 1.5, \"global_beta\": 0.0, \"global_knn_k\": 5, \"cal_sigma\": 3.0, "
            "\"overlay_sigma\": 4.0}");
}

// cfg_ layers two maps over the defaults: first the persisted state, then the config. The two are
// not symmetric. A null in the config means "not given" and lets the lower layer through, whereas
// a null in the persisted state is a value and replaces the default. Unknown keys are added from
// the config but dropped from the state.
TEST(CraneCfg, PrecedenceConfigThenPersistedKnownKeyThenDefault) {
  const CraneInspector c;
  Json merged = c.cfg_(nullptr);
  EXPECT_EQ(merged, DEFAULTS());
  merged["fusion_w"] = 0.9;  // a separate map
  EXPECT_EQ(DEFAULTS()["fusion_w"], 0.3);
  // Empty objects must behave like null arguments: neither layer changes anything.
  EXPECT_EQ(c.cfg_(Json::object(), Json::object()), DEFAULTS());

  struct Case {
    const char* name;
    Json config;
    Json state;
    const char* key;
    Json expected;  // null with `absent`: the key is not in the map
    bool absent = false;
  };
  const Case cases[] = {
      {"config none keeps the default", {{"fusion_w", nullptr}}, nullptr, "fusion_w", 0.3},
      {"config value", {{"fusion_w", 0.5}}, nullptr, "fusion_w", 0.5},
      {"unknown config key added", {{"threshold", 0.2}}, nullptr, "threshold", 0.2},
      {"persisted known key", nullptr, {{"fusion_w", 0.7}, {"mode", "fewshot"}}, "fusion_w", 0.7},
      {"persisted unknown key ignored", nullptr, {{"fusion_w", 0.7}, {"mode", "fewshot"}}, "mode", nullptr, true},
      {"persisted none taken", nullptr, {{"cal_method", nullptr}}, "cal_method", nullptr},
      {"config beats persisted", {{"cal_sigma", 2.0}}, {{"cal_sigma", 4.0}}, "cal_sigma", 2.0},
      {"config none leaves persisted", {{"cal_sigma", nullptr}}, {{"cal_sigma", 4.0}}, "cal_sigma", 4.0},
  };
  for (const Case& k : cases) {
    const Json m = c.cfg_(k.config, k.state);
    EXPECT_EQ(m.contains(k.key), !k.absent) << k.name;
    // The lookup is guarded because m is const, and operator[] on a const Json object needs the
    // key to exist; the absent case may only ask contains().
    if (!k.absent) EXPECT_EQ(m[k.key], k.expected) << k.name;
  }
  // Known keys keep the defaults' places; an added key comes last.
  const Json m = c.cfg_(Json{{"extra", 1}, {"variant", "v2"}}, Json{{"overlay_sigma", 1.0}, {"fewshot", false}});
  // The count of 14 is the thirteen defaults plus "extra". The variant, overlay_sigma and fewshot
  // overrides replace values in place and add no entry.
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "variant");
  EXPECT_EQ(keys.back(), "extra");
  EXPECT_EQ(keys.size(), 14u);
}

TEST(CraneEngineLookup, PersistedImageSizeIsTruncatedAndNamesAreTexts) {
  test::install_fake();
  const CraneInspector c;
  c.engine_(c.cfg_(Json::object(), Json{{"image_size", 224.9}}));
  EXPECT_TRUE(in_snapshot("crane_cranep_visa.onnx@224"));
  c.engine_(c.cfg_(Json{{"variant", 7}, {"train_src", "mvtec"}}));
  EXPECT_TRUE(in_snapshot("crane_7_mvtec.onnx@336"));
  // A persisted null survives the merge as a value, so the failure comes later, when the size is
  // needed as a number, and is a TypeError rather than a silent return to 336.
  EXPECT_THROW(c.engine_(c.cfg_(Json::object(), Json{{"image_size", nullptr}})), TypeError);
  EXPECT_THROW(c.engine_(c.cfg_(Json{{"variant", "broken"}})), CraneError);
}

TEST(CranePrimitives, MinmaxStatUnclippedWithEpsilon) {
  struct Case {
    double x, lo, hi, expected, tol;
  };
  const Case cases[] = {
      {0.5, 0.2, 0.4, 1.5, 1e-6},
      {0.5, 0.4, 0.4, 1e8, 1.0},  // a zero range divides by 1e-9
      {0.1, 0.2, 0.4, -0.5, 1e-6},
      {0.3, 0.2, 0.4, 0.5, 1e-6},
  };
  for (const Case& c : cases) EXPECT_NEAR(detail::minmax_stat(c.x, c.lo, c.hi), c.expected, c.tol) << c.x;
  // The scalar, vector and matrix overloads have to agree on the formula. The matrix one also
  // widens float input to CV_64F, so reading it with at<float> would give wrong values.
  const std::vector<double> list = detail::minmax_stat(std::vector<double>{0.2, 0.4}, 0.2, 0.4);
  EXPECT_NEAR(list[1], 1.0, 1e-6);
  const cv::Mat in = (cv::Mat_<float>(1, 2) << 0.2f, 0.5f);
  const cv::Mat m = detail::minmax_stat(in, 0.2, 0.4);
  EXPECT_EQ(m.type(), CV_64F);
  EXPECT_NEAR(m.at<double>(1), 1.5, 1e-6);
}

// Each score is first scaled by its own range, then weighted with w for text and 1 - w for
// reference. For (0.5, 0.2) the text part is 0.4 / 0.4 = 1 and the reference part 0, giving 0.3.
// For (0.1, 0.6) the parts swap, giving 0.7.
TEST(CranePrimitives, FusionWeighsTextAndReference) {
  const Json stat = {{"t_min", 0.1}, {"t_max", 0.5}, {"r_min", 0.2}, {"r_max", 0.6}};
  EXPECT_NEAR(detail::fuse_scalar(0.5, 0.2, stat, 0.3), 0.3, 1e-6);
  EXPECT_NEAR(detail::fuse_scalar(0.1, 0.6, stat, 0.3), 0.7, 1e-6);
  // Here the text part is 2 and the reference part 1.75, so the result is 0.6 + 1.225 = 1.825.
  // Scores beyond the calibrated range keep their distance from it instead of piling up at 1.
  EXPECT_GT(detail::fuse_scalar(0.9, 0.9, stat, 0.3), 1.0);  // unclipped
  EXPECT_LT(detail::fuse_scalar(0.0, 0.0, stat, 0.3), 0.0);
  const auto arr = detail::fuse_array({0.5, 0.1}, {0.2, 0.6}, stat, 0.3);
  EXPECT_NEAR(arr[0], 0.3, 1e-6);
  EXPECT_NEAR(arr[1], 0.7, 1e-6);
  // Each of the four bounds is required. Removing them one at a time shows that none is replaced
  // by a default, and that the error text is the missing key in single quotes.
  for (const char* key : {"t_min", "t_max", "r_min", "r_max"}) {
    Json partial = stat;
    partial.erase(key);
    try {
      detail::fuse_scalar(0.3, 0.3, partial, 0.3);
      ADD_FAILURE() << key;
    } catch (const KeyError& e) {
      EXPECT_EQ(std::string(e.what()), "'" + std::string(key) + "'");
    }
  }
}

// Unlike minmax_stat, minmax takes its bounds from the map itself and returns CV_32F even for
// double input. A constant map has no range and must become all zeros; the ramp 2, 4, 6 becomes 0,
// 0.5, 1.
TEST(CranePrimitives, MinmaxScalesEachMapByItsOwnRange) {
  const cv::Mat constant(3, 4, CV_64F, cv::Scalar(7));
  const cv::Mat z = detail::minmax(constant);
  EXPECT_EQ(z.type(), CV_32F);
  EXPECT_EQ(cv::countNonZero(z), 0);
  const cv::Mat ramp = (cv::Mat_<double>(1, 3) << 2, 4, 6);
  const cv::Mat r = detail::minmax(ramp);
  EXPECT_NEAR(r.at<float>(0), 0.0f, 1e-6);
  EXPECT_NEAR(r.at<float>(1), 0.5f, 1e-6);
  EXPECT_NEAR(r.at<float>(2), 1.0f, 1e-6);
}

// References written by tools/make_crane_fixtures.py (numpy, the formulas as stated).
NdArrays crane_fixture(const char* name) {
  // The environment variable takes precedence, so the fixtures can be found when the build-time
  // path does not apply. Without it, the root is the parent of the tools folder compiled into the
  // test.
  const char* src = std::getenv("OSTRA_SOURCE_DIR");
  const std::filesystem::path root =
      src ? std::filesystem::path(src) : std::filesystem::path(OSTRA_TOOLS_SOURCE_DIR).parent_path();
  return npy::load_npz(root / "tests" / "fixtures" / "crane" / name);
}

// Flat maps used to come out as noise (a constant 0.7 gave -11.92 everywhere): the expression
// was evaluated as f * (1 / d) - lo * (1 / d) with d = 1e-9.
TEST(CranePrimitives, MinmaxMatchesNumpy) {
  const NdArrays f = crane_fixture("minmax.npz");
  for (const std::string set : {"constant", "near_constant", "random"}) {
    const cv::Mat& maps = f.at("maps_" + set);
    const cv::Mat& expected = f.at("expected_" + set);
    // Constant maps must come out as exactly zero, so they get no tolerance; the other sets allow
    // for float32 rounding.
    const double tol = set == "constant" ? 0.0 : 1e-6;
    for (int i = 0; i < maps.rows; ++i) {
      const cv::Mat got = detail::minmax(maps.row(i).reshape(1, 6));  // the map's shape plays no part
      ASSERT_EQ(got.type(), CV_32F);
      // The result is reshaped back to one row to match the layout of the stored expectation.
      // NORM_INF gives the largest single difference, so one bad pixel cannot be averaged away.
      const double diff = cv::norm(got.reshape(1, 1), expected.row(i), cv::NORM_INF);
      EXPECT_LE(diff, tol) << set << " map " << i << " (first value " << maps.at<float>(i, 0) << ")";
    }
  }
  // The double-valued normalisation keeps a flat input flat too.
  const cv::Mat flat(2, 3, CV_64F, cv::Scalar(0.7));
  EXPECT_EQ(cv::countNonZero(detail::minmax_stat(flat, 0.7, 0.7)), 0);
}

// Clustered float32 banks: the three close rows of [[100,100],[100.01,100],[100,100.01],
// [-100,-100]] are 0.010002 apart, not 0.01699 as the product of the bank with itself gives.
TEST(CranePrimitives, GlobalDistancesMatchNumpyOnClusteredBanks) {
  const NdArrays f = crane_fixture("global.npz");
  // The fixtures are numbered from 0 and each loop stops at the first missing number. The counters
  // are checked at the end, since a fixture file without these arrays would otherwise pass without
  // comparing anything.
  int loo_cases = 0, score_cases = 0;
  for (int i = 0; f.count("loo_bank_" + std::to_string(i)); ++i, ++loo_cases) {
    const std::string n = std::to_string(i);
    const cv::Mat& bank = f.at("loo_bank_" + n);
    ASSERT_EQ(bank.type(), CV_32F);
    const int k = static_cast<int>(f.at("loo_k_" + n).at<int>(0));
    const cv::Mat& expected = f.at("loo_expected_" + n);
    const cv::Mat got = detail::global_loo(bank, k);
    ASSERT_EQ(got.rows, bank.rows);
    for (int r = 0; r < bank.rows; ++r) {
      const double want = expected.at<double>(r);
      // The tolerance is relative to the expected distance, so small distances inside a cluster
      // are held to the same precision as large ones. An expected distance of 0 must be met
      // exactly.
      EXPECT_LE(std::abs(got.at<float>(r) - want), 1e-5 * want) << "bank " << i << " row " << r << " k " << k;
    }
  }
  for (int i = 0; f.count("score_bank_" + std::to_string(i)); ++i, ++score_cases) {
    const std::string n = std::to_string(i);
    const double want = f.at("score_expected_" + n).at<double>(0);
    const double got = detail::global_score(f.at("score_query_" + n), f.at("score_bank_" + n),
                                            static_cast<int>(f.at("score_k_" + n).at<int>(0)));
    EXPECT_LE(std::abs(got - want), 1e-5 * want) << "score case " << i;
  }
  EXPECT_GE(loo_cases, 10);
  EXPECT_GE(score_cases, 4);
}

// global_loo gives each bank row its mean distance to its k nearest other rows; global_score does
// the same for a query against the whole bank. A one-row bank leaves no neighbour, so its
// leave-one-out distance is infinity.
TEST(CranePrimitives, GlobalDistances) {
  const cv::Mat one = (cv::Mat_<float>(1, 2) << 1, 1);
  const cv::Mat loo1 = detail::global_loo(one, 5);
  ASSERT_EQ(loo1.rows, 1);
  EXPECT_TRUE(std::isinf(loo1.at<float>(0)));
  // Rows 0, (3, 4), (6, 8): pairwise distances 5, 10, 5.
  const cv::Mat three = (cv::Mat_<float>(3, 2) << 0, 0, 3, 4, 6, 8);
  // k is larger than the two neighbours that exist, so both are averaged: rows 0 and 2 get (5 +
  // 10) / 2 = 7.5, and the middle row gets (5 + 5) / 2 = 5.
  const cv::Mat loo = detail::global_loo(three, 5);
  EXPECT_EQ(loo.type(), CV_32F);
  EXPECT_FLOAT_EQ(loo.at<float>(0), 7.5f);
  EXPECT_FLOAT_EQ(loo.at<float>(1), 5.0f);
  EXPECT_FLOAT_EQ(loo.at<float>(2), 7.5f);
  const cv::Mat nearest = detail::global_loo(three, 1);
  EXPECT_FLOAT_EQ(nearest.at<float>(0), 5.0f);
  EXPECT_EQ(detail::global_loo(cv::Mat_<double>(three), 5).type(), CV_64F);
  // Near-identical vectors far from the origin (CLS vectors of similar good images): the
  // float32 product path agrees with the exact double one.
  cv::Mat close(6, 1024, CV_32F);
  // The squared norm of such a row is about 1024 * 1000^2 = 1.024e9, where float32 values lie 64
  // apart, while a squared distance between two rows is at most about 1024 * 0.02^2 = 0.41.
  // Subtracting float32 squares would lose it entirely.
  cv::randu(close, 999.99, 1000.01);
  const cv::Mat fast = detail::global_loo(close, 2), exact = detail::global_loo(cv::Mat_<double>(close), 2);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(fast.at<float>(i), exact.at<double>(i), 1e-4 * exact.at<double>(i)) << i;

  const cv::Mat q = (cv::Mat_<float>(1, 2) << 0, 0);
  EXPECT_DOUBLE_EQ(detail::global_score(q, three, 5), 5.0);  // all three rows: (0 + 5 + 10) / 3
  // The query equals the first bank row and that zero distance counts, as nothing is left out
  // here: (0 + 5) / 2 = 2.5.
  EXPECT_DOUBLE_EQ(detail::global_score(q, three, 2), 2.5);
  EXPECT_DOUBLE_EQ(detail::global_score(q.t(), three, 1), 0.0);  // a column vector is the same vector
  // A query of three values cannot be compared with a bank of two columns and is refused.
  EXPECT_THROW(detail::global_score(cv::Mat_<float>(1, 3, 0.0f), three, 1), ValueError);
}

// Layers are ordered by the number after "memory_", not by text, which would put 10 before 2. Each
// matrix holds its own layer number so that the order can be read from the values. Positions in
// the result are ranks: layer 10 is found at index 2.
TEST(CranePrimitives, MemoryFromStateByLayerNumber) {
  ModelState s;
  const int numbers[] = {10, 2, 0};
  for (int n : numbers) s.arrays["memory_" + std::to_string(n)] = cv::Mat(1, 1, CV_32F, cv::Scalar(n));
  s.arrays["cls_bank"] = cv::Mat(1, 1, CV_32F, cv::Scalar(99));
  const auto mem = detail::memory_from_state(s);
  ASSERT_EQ(mem.size(), 3u);
  EXPECT_EQ(mem[0].at<float>(0), 0.0f);
  EXPECT_EQ(mem[1].at<float>(0), 2.0f);
  EXPECT_EQ(mem[2].at<float>(0), 10.0f);
  EXPECT_TRUE(detail::memory_from_state(ModelState{}).empty());
  // The prefix alone carries no layer number. It raises an error instead of being passed over like
  // cls_bank, which does not have the prefix.
  s.arrays["memory_"] = cv::Mat(1, 1, CV_32F);
  EXPECT_THROW(detail::memory_from_state(s), ValueError);
}

// "adaptive" takes the smaller of the maximum and q3 + k * (q3 - q1), with k = 1.5 here. In the
// first case that is 0.4 + 1.5 * 0.2 = 0.7, which keeps the outlier 1.0 from setting the
// threshold. Any other method name in the table uses the maximum. The margin multiplies the
// result: 1.0 * 1.1 = 1.1.
TEST(CraneThresholds, FewshotRule) {
  struct Case {
    std::vector<double> scores;
    const char* method;
    double margin;
    double expected;
    const char* source;
  };
  const Case cases[] = {
      {{0.1, 0.2, 0.3, 0.4, 1.0}, "adaptive", 1.0, 0.7, "adaptive(min(max,iqr))"},  // q1 .2, q3 .4
      {{0.1, 0.2, 0.3, 0.4, 1.0}, "good_max", 1.0, 1.0, "good_fused_max"},
      {{0.1, 0.2, 0.3, 0.4, 1.0}, "good_max", 1.1, 1.1, "good_fused_max"},
      {{0.2, 0.4, 0.6, 0.8}, "adaptive", 1.0, 0.8, "adaptive(min(max,iqr))"},  // upper 1.1 > max
      {{0.2, 0.4, 0.6, 0.8}, "whatever", 1.0, 0.8, "good_fused_max"},
      {{0.0}, "adaptive", 2.0, 0.0, "adaptive(min(max,iqr))"},
  };
  for (const Case& c : cases) {
    const auto [t, source] = detail::calibrate_threshold(c.scores, c.method, c.margin, 1.5);
    EXPECT_NEAR(t, c.expected, 1e-9) << c.method << " " << c.margin;
    EXPECT_EQ(source, c.source);
  }
  EXPECT_THROW(detail::calibrate_threshold({}, "good_max"), ValueError);
}

// With both kinds of samples the threshold maximises J, the share of defects above it minus the
// share of good samples above it; a score equal to the threshold counts as good. In the tie case,
// 0.1 gives 1 - 0.5 and 0.4 gives 0.5 - 0, and the lower one wins. Good samples alone use the mean
// plus three population standard deviations, defects alone their minimum, and no samples 0.5.
TEST(CraneThresholds, YoudenAndItsFallbacks) {
  struct Case {
    const char* name;
    std::vector<double> good, defect;
    double threshold;
    Json record;
  };
  const Case cases[] = {
      {"nothing", {}, {}, 0.5, {{"method", "good_only"}, {"n_good", 0}, {"n_defect", 0}}},
      {"good only", {0.1, 0.2, 0.3}, {}, 0.2 + 3 * std::sqrt(0.02 / 3),
       {{"method", "good_only"}, {"n_good", 3}, {"n_defect", 0}}},
      {"defect only", {}, {0.8, 0.6}, 0.6, {{"method", "defect_only"}, {"n_good", 0}, {"n_defect", 2}}},
      {"separated", {0.1, 0.2, 0.3}, {0.5, 0.9}, 0.3,
       {{"method", "youden"}, {"youden_j", 1.0}, {"n_good", 3}, {"n_defect", 2}, {"good_max", 0.3}, {"defect_min", 0.5}}},
      {"equal J keeps the lower", {0.1, 0.4}, {0.3, 0.5}, 0.1,
       {{"method", "youden"}, {"youden_j", 0.5}, {"n_good", 2}, {"n_defect", 2}, {"good_max", 0.4}, {"defect_min", 0.3}}},
  };
  for (const Case& c : cases) {
    const auto [t, rec] = detail::youden_threshold(c.good, c.defect);
    EXPECT_NEAR(t, c.threshold, 1e-12) << c.name;
    // Comparing the dumped text also pins the order of the keys and whether a number is an integer
    // or a real.
    EXPECT_EQ(py::json_dumps(rec), py::json_dumps(c.record)) << c.name;
  }
  EXPECT_NEAR(detail::youden_threshold({0.1, 0.2, 0.3}, {}).first, 0.4449, 1e-4);
}

}  // namespace
}  // namespace ostra::crane
