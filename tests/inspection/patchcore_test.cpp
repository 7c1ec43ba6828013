// The `patchcore` inspector on a generated DINOv2-shaped stand-in model (tools/
// make_test_models.py: a patch embedding is the mean colour of its 14 x 14 patch): the bank
// path from teaching to the model state and back, the verdict rule and its failures. It
// checks the plumbing, not the accuracy of a real DINOv2.
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "ostra/core/errors.h"
#include "ostra/inspection/inspectors/patchcore_inspector.h"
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

}  // namespace
}  // namespace ostra::patchcore
