// The `patchcore` inspector on a generated DINOv2-shaped stand-in model (tools/
// make_test_models.py: a patch embedding is the mean colour of its 14 x 14 patch): the bank
// path from teaching to the model state and back, the verdict rule and its failures. It
// checks the plumbing, not the accuracy of a real DINOv2.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "ostra/core/errors.h"
#include "ostra/inspection/inspectors/patchcore_inspector.h"
#include "ostra/inspection/modules/anomaly/score_map.h"
#include "ostra/inspection/modules/patchcore/backbone.h"
#include "ostra/inspection/registry.h"
#include "ostra/inspection/service.h"
#include "../support/support.h"
#include "fixtures.h"

namespace ostra::patchcore {
namespace {

namespace fs = std::filesystem;

// The stand-in models, generated once per process; the weights lookup points at them for the
// whole run (runners are cached per process, so the folder must stay).
bool have_models() {
  static const bool ok = [] {
    if (!test::debian_python("numpy,onnx")) return false;
    static test::TempDir* dir = new test::TempDir();  // left behind on purpose: a few kB
    fs::create_directories(*dir / "weights/patchcore");
    std::string out;
    const std::string cmd = std::string("/usr/bin/python3 ") + OSTRA_TOOLS_SOURCE_DIR + "/make_test_models.py " +
                            (*dir / "weights/patchcore").string() + " 2>&1";
    if (test::run_command(cmd, &out) != 0) {
      ADD_FAILURE() << "model generator failed: " << out;
      return false;
    }
    setenv("OSTRA_WEIGHTS_DIR", (*dir / "weights").c_str(), 1);
    setenv("OSTRA_CACHE_DIR", (*dir / "cache").c_str(), 1);
    return true;
  }();
  return ok;
}

#define NEED_MODELS() \
  if (!have_models()) GTEST_SKIP() << "needs /usr/bin/python3 with numpy and onnx (python3-onnx)"

// Brute force: the distance of each row to its nearest bank row.
std::vector<float> brute(const cv::Mat& p, const cv::Mat& b) {
  std::vector<float> out;
  for (int i = 0; i < p.rows; ++i) {
    double best = INFINITY;
    for (int j = 0; j < b.rows; ++j) best = std::min(best, cv::norm(p.row(i), b.row(j), cv::NORM_L2));
    out.push_back(static_cast<float>(best));
  }
  return out;
}

TEST(NearestDistances, MatchesBruteForceAndGivesZeroForBankRows) {
  cv::RNG rng(3);
  for (const auto [n, m, c] : std::vector<std::array<int, 3>>{{1, 1, 1}, {7, 5, 3}, {64, 200, 384}}) {
    SCOPED_TRACE(std::to_string(n) + "x" + std::to_string(m) + "x" + std::to_string(c));
    cv::Mat p(n, c, CV_32F), b(m, c, CV_32F);
    rng.fill(p, cv::RNG::NORMAL, 0, 1);
    rng.fill(b, cv::RNG::NORMAL, 5, 1);  // far from the origin: the expansion must not lose it
    const cv::Mat d = nearest_distances(p, b);
    ASSERT_EQ(d.size(), cv::Size(1, n));
    const auto expected = brute(p, b);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(d.at<float>(i), expected[i], 1e-3f * (1 + expected[i]));
    // A bank row is its own nearest neighbour: never a negative square root (NaN).
    const cv::Mat self = nearest_distances(b, b);
    for (int i = 0; i < m; ++i) EXPECT_EQ(self.at<float>(i), 0.0f);
  }
}

TEST(NearestDistances, RefusesWhatItCannotCompare) {
  const cv::Mat a(2, 3, CV_32F, 0.0f), wide(2, 4, CV_32F, 0.0f), dbl(2, 3, CV_64F, 0.0);
  EXPECT_THROW(nearest_distances(a, wide), ValueError);
  EXPECT_THROW(nearest_distances(a, dbl), ValueError);
  EXPECT_THROW(nearest_distances(cv::Mat(), a), ValueError);
}

class PatchCoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { load_builtin_modules(); }
  const Json config = {{"img_size", 112}, {"device", "cpu"}};  // an 8 x 8 grid: quick on CPU
  PatchCoreInspector inspector;

  static std::vector<cv::Mat> goods(int n) {
    std::vector<cv::Mat> v;
    for (int i = 0; i < n; ++i) v.push_back(test::good_part(i, 112));
    return v;
  }
};

TEST_F(PatchCoreTest, TeachKeepsTheCoresetBankAndInspectJudgesAgainstIt) {
  NEED_MODELS();
  const ModelState state = inspector.teach(goods(8), config);
  EXPECT_EQ(state.module, "patchcore");
  const cv::Mat bank = state.arrays.at("bank");
  EXPECT_EQ(bank.type(), CV_32FC1);
  EXPECT_EQ(bank.cols, 4);              // the stand-in's embedding width
  EXPECT_EQ(bank.rows, 8 * 64 / 4);     // a quarter of 8 images x 64 patches
  EXPECT_EQ(state.params["img_size"], 112);
  EXPECT_EQ(state.params["threshold_method"], "auto(sigma)");
  EXPECT_GT(state.threshold, 0.0);

  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const InspectionResult ok = inspector.inspect(test::good_part(300 + i, 112), &state);
    EXPECT_EQ(ok.verdict, Verdict::OK) << ok.score << " vs " << ok.threshold;
    EXPECT_EQ(ok.details["grid"], 8);
    EXPECT_TRUE(ok.overlay.has_value());
    const InspectionResult ng = inspector.inspect(test::defect_part(300 + i, {10 + 12 * i, 70}, 28, 112), &state);
    EXPECT_EQ(ng.verdict, Verdict::NG) << ng.score << " vs " << ng.threshold;
    EXPECT_GT(ng.score, ng.threshold);
  }
}

// Calibration scores the good images it is given as teaching does, each against the bank without
// its own patches: scored in-sample, the taught images came out near 0 and the calibrated
// threshold fell below new good images (9 of 12 judged NG).
TEST_F(PatchCoreTest, CalibrationHoldsEachGoodImageOutOfTheBank) {
  NEED_MODELS();
  const std::vector<cv::Mat> taught = goods(12);
  ModelState state = inspector.teach(taught, config);
  std::vector<cv::Mat> fresh, defects;
  for (int i = 0; i < 12; ++i) fresh.push_back(test::good_part(500 + i, 112));
  for (int i = 0; i < 6; ++i) defects.push_back(test::defect_part(600 + i, {10 + 12 * i, 60}, 28, 112));
  auto count_ok = [&](const ModelState& st, const std::vector<cv::Mat>& images) {
    int ok = 0;
    for (const cv::Mat& img : images) ok += inspector.inspect(img, &st, false).verdict == Verdict::OK;
    return ok;
  };
  const int ok_taught = count_ok(state, fresh);

  inspector.calibrate_threshold(state, taught, defects);
  EXPECT_EQ(state.params["calibration"]["good_scored"], "held_out");
  EXPECT_EQ(state.params["threshold_method"], "youden_j");
  EXPECT_GE(count_ok(state, fresh), ok_taught) << "calibrated " << state.threshold;
  EXPECT_EQ(count_ok(state, defects), 0) << "calibrated " << state.threshold;
  // The held-out good scores are those teaching found for the same images.
  EXPECT_DOUBLE_EQ(state.params["calibration"]["good_max"].get<double>(),
                   std::max_element(state.params["good_scores"].begin(), state.params["good_scores"].end())->get<double>());
}

TEST_F(PatchCoreTest, NgExactlyAboveTheThreshold) {
  NEED_MODELS();
  ModelState state = inspector.teach(goods(4), config);
  const cv::Mat frame = test::defect_part(1, {30, 30}, 28, 112);
  const double score = inspector.inspect(frame, &state, false).score;
  state.threshold = score;
  EXPECT_EQ(inspector.inspect(frame, &state, false).verdict, Verdict::OK);  // equal is OK
  state.threshold = std::nextafter(score, 0.0);
  EXPECT_EQ(inspector.inspect(frame, &state, false).verdict, Verdict::NG);
}

TEST_F(PatchCoreTest, FailuresAreErrorResultsNeverOk) {
  NEED_MODELS();
  const ModelState good_state = inspector.teach(goods(3), config);
  auto with = [&](auto change) {
    ModelState s = good_state;
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    ModelState state;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no bank", with([](ModelState& s) { s.arrays.clear(); }), "'bank'"},
      {"bank of another width", with([](ModelState& s) { s.arrays["bank"] = cv::Mat(5, 7, CV_32F, 0.0f); }),
       "7-wide features"},
      {"damaged model", with([](ModelState& s) { s.params["model"] = "damaged"; }), ""},
      {"missing model", with([](ModelState& s) { s.params["model"] = "org/absent"; }), "absent"},
      {"NaN in the bank", with([](ModelState& s) { s.arrays["bank"].at<float>(0, 0) = NAN; }), "not finite"},
      {"NaN threshold", with([](ModelState& s) { s.threshold = NAN; }), "not finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InspectionResult r;
    ASSERT_NO_THROW(r = inspector.inspect(test::good_part(9, 112), &c.state));
    EXPECT_EQ(r.verdict, Verdict::ERROR);
    EXPECT_NE(r.details["error"].get<std::string>().find(c.message), std::string::npos) << r.details.dump();
  }
  EXPECT_EQ(inspector.inspect(test::good_part(9, 112), nullptr).verdict, Verdict::ERROR);
}

TEST_F(PatchCoreTest, ABankReplacedAfterInspectionIsPreparedAgain) {
  // The prepared bank is kept with the state: a stale one would keep scoring the old bank.
  NEED_MODELS();
  ModelState state = inspector.teach(goods(3), config);
  const cv::Mat frame = test::good_part(5, 112);
  const double near = inspector.inspect(frame, &state, false).score;
  const cv::Mat far_bank = state.arrays["bank"] + 100.0f;  // a new buffer, far from every patch
  state.arrays["bank"] = far_bank;
  const double far = inspector.inspect(frame, &state, false).score;
  EXPECT_GT(far, near + 100.0);
  // A copy prepares its own: a change made in place through it reaches only what it shares.
  ModelState copy = state;
  copy.arrays["bank"].setTo(cv::Scalar::all(NAN));
  EXPECT_EQ(inspector.inspect(frame, &copy, false).verdict, Verdict::ERROR);
}

TEST_F(PatchCoreTest, ServiceTeachesSavesReloadsAndInspects) {
  NEED_MODELS();
  test::TempDir dir;
  auto store = std::make_shared<management::ProductStore>(dir.path());
  store->save("pc", {{"modules", {Json{{"type", "patchcore"}, {"img_size", 112}, {"coreset_ratio", 0.5}}}}});
  for (int i = 0; i < 6; ++i) test::write_png(store->good_dir("pc") / ("g" + std::to_string(i) + ".png"), test::good_part(i, 112));
  InspectionService service(store, dir.path());
  service.teach("pc");
  const ModelState saved = load_model_state(dir / "products/pc/models", "patchcore");
  EXPECT_EQ(saved.arrays.at("bank").rows, 6 * 64 / 2);
  EXPECT_EQ(saved.params["coreset_ratio"], 0.5);

  InspectionService fresh(store, dir.path());  // a new process: the bank comes from disk
  const InspectionResult ok = fresh.inspect("pc", test::good_part(77, 112), 1);
  EXPECT_EQ(ok.verdict, Verdict::OK) << ok.score << " vs " << ok.threshold << " " << saved.params.dump();
  EXPECT_EQ(fresh.inspect("pc", test::defect_part(77, {50, 20}, 28, 112), 2).verdict, Verdict::NG);
}

// The score, verdict and map of the Parts, built from their pieces on a fixed frame: the bare
// session run on the pre-processed frame, the last layer's patch tokens pooled 3 x 3, each
// patch's distance to its nearest bank row, the largest of them.
struct Reference {
  double score;
  cv::Mat amap;
};

Reference reference(const cv::Mat& frame, const ModelState& state) {
  const int size = state.params["img_size"].get<int>(), grid = size / 14;
  const DinoV2Extractor& ex = get_extractor(state.params["model"].get<std::string>(), "cpu");
  const std::vector<Ort::Value> out = ex.run(DinoV2Extractor::preprocess(frame, size));
  const std::vector<int64_t> dims = out.front().GetTensorTypeAndShapeInfo().GetShape();
  const int64_t tokens = dims[2], c = dims[3];
  const float* last = out.front().GetTensorData<float>() + ((dims[0] - 1) * tokens + tokens - grid * grid) * c;
  const cv::Mat layer = cv::Mat(grid, grid, CV_32FC(static_cast<int>(c)), const_cast<float*>(last)).clone();
  const cv::Mat pooled = detail::avg_pool_same(layer, 3);
  Reference r;
  r.amap = nearest_distances(pooled.reshape(1, grid * grid), state.arrays.at("bank")).reshape(1, grid);
  cv::minMaxLoc(r.amap, nullptr, &r.score);
  return r;
}

TEST_F(PatchCoreTest, TheLinePathGivesTheReferenceScoreVerdictAndOverlay) {
  NEED_MODELS();
  const ModelState state = inspector.teach(goods(6), config);
  cv::Mat odd(130, 150, CV_8UC3);  // squeezed by a non-integer factor
  cv::randu(odd, 0, 256);
  cv::Mat grey;
  cv::cvtColor(test::defect_part(501, {60, 20}, 28, 112), grey, cv::COLOR_BGR2GRAY);
  const cv::Mat frames[] = {test::good_part(500, 112), test::defect_part(500, {40, 40}, 28, 112), odd, grey};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const cv::Mat& frame = frames[i];
    const Reference want = reference(frame, state);
    const Verdict verdict = want.score > state.threshold ? Verdict::NG : Verdict::OK;
    if (i < 2) {
      EXPECT_EQ(verdict, i == 0 ? Verdict::OK : Verdict::NG);
    }
    const std::string picture = anomaly::render_overlay(frame, want.amap, state.threshold);
    for (const OverlayWanted wanted : {OverlayWanted::always, OverlayWanted::unless_ok, OverlayWanted::none}) {
      const InspectionResult r = inspector.inspect_wanting(frame, &state, Json::object(), wanted);
      EXPECT_EQ(r.score, want.score);  // bit for bit
      EXPECT_EQ(r.verdict, verdict);
      const bool drawn = wanted == OverlayWanted::always || (wanted == OverlayWanted::unless_ok && verdict != Verdict::OK);
      ASSERT_EQ(r.overlay.has_value(), drawn) << static_cast<int>(wanted);
      if (drawn) {
        EXPECT_EQ(*r.overlay, picture);
      }
    }
  }
}

TEST_F(PatchCoreTest, ARunsResultsCarryTheOverlayOfNgOnly) {
  NEED_MODELS();
  test::TempDir dir;
  auto store = std::make_shared<management::ProductStore>(dir.path());
  store->save("pc", {{"modules", {Json{{"type", "patchcore"}, {"img_size", 112}}}}});
  for (int i = 0; i < 4; ++i) test::write_png(store->good_dir("pc") / ("g" + std::to_string(i) + ".png"), test::good_part(i, 112));
  InspectionService service(store, dir.path());
  service.teach("pc");
  int ng = 0;
  for (const cv::Mat& frame : {test::good_part(600, 112), test::defect_part(600, {30, 50}, 28, 112)}) {
    const InspectionResult shown = service.inspect("pc", frame, 1, true);
    const InspectionResult run = service.inspect("pc", frame, 1, OverlayWanted::unless_ok);
    EXPECT_EQ(run.score, shown.score);
    EXPECT_EQ(run.verdict, shown.verdict);
    EXPECT_EQ(run.details["modules"][0]["details"], shown.details["modules"][0]["details"]);
    ASSERT_TRUE(shown.overlay.has_value());
    EXPECT_EQ(run.overlay.has_value(), shown.verdict != Verdict::OK);
    if (run.overlay) {
      EXPECT_EQ(*run.overlay, *shown.overlay);
    }
    ng += run.verdict == Verdict::NG;
  }
  EXPECT_EQ(ng, 1);  // the good part passes, the defect does not
}

}  // namespace
}  // namespace ostra::patchcore
