// The `crane` module in the inspection service, in process, on the fake engine: teaching from a
// product's good folder, calibration with its defect folder, frames judged, the states read again
// by a new service, and a damaged state judged as an ERROR while the line goes on.
#include <gtest/gtest.h>

#include "crane/fake_crane_engine.h"
#include "ostra/inspection/registry.h"
#include "ostra/inspection/service.h"
#include "ostra/management/product.h"
#include "ostra/paths.h"
#include "inspection/fixtures.h"
#include "support/support.h"

namespace ostra::crane {
namespace {

namespace fs = std::filesystem;

// A flat grey part; a defect carries a white square of `defect` pixels a side.
cv::Mat part(int grey, int defect = 0) {
  // The square starts at (8, 8) in a 64 pixel image, so `defect` may be at most 56; a larger one
  // makes cv::Rect leave the image and OpenCV throws. The largest used below is 12 + 4 * 9 = 48.
  cv::Mat img(64, 64, CV_8UC3, cv::Scalar::all(grey));
  if (defect > 0) img(cv::Rect(8, 8, defect, defect)).setTo(cv::Scalar::all(255));
  return img;
}

// Modules are registered once for the suite, while the fake engine is installed before each test.
// `dir` is declared before `store` because members are initialised in that order and the store
// needs the path; on destruction the folder goes last.
class CraneService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { load_builtin_modules(); }
  void SetUp() override { test::install_fake(); }

  ostra::test::TempDir dir;
  std::shared_ptr<management::ProductStore> store = std::make_shared<management::ProductStore>(dir.path());

  fs::path models() const { return product_models_dir("widget", dir.path()); }
  // The returned reference points into `r`, so the result has to outlive it.
  static const Json& module_result(const InspectionResult& r) { return r.details.at("modules").at(0); }
};

// The control path is teach, calibrate, inspect. Each step leaves its outcome in the model state
// on disk, which the test reads back between the steps instead of trusting the return value alone.
TEST_F(CraneService, TaughtCalibratedAndJudgedAlsoByANewService) {
  store->save("widget", {{"modules", {"crane"}}});
  for (int i = 0; i < 8; ++i) ostra::test::write_png(store->good_dir("widget") / ("g" + std::to_string(i) + ".png"), part(100 + i));
  for (int i = 0; i < 4; ++i)
    ostra::test::write_png(store->defect_dir("widget") / ("d" + std::to_string(i) + ".png"), part(100 + i, 16 + 8 * i));

  std::vector<cv::Mat> frames;
  std::vector<Verdict> expected;
  for (int i = 0; i < 10; ++i) {
    frames.push_back(part(100 + i % 8));  // as the good samples
    expected.push_back(Verdict::OK);
    // Odd i give a grey the module was taught with plus a square of 16 to 48 pixels, so the square
    // is what differs. Even i give plain parts from 170 to 178, well above the taught 100 to 107.
    frames.push_back(i % 2 ? part(103, 12 + 4 * i) : part(170 + i));  // a white square, or far too bright
    expected.push_back(Verdict::NG);
  }

  // The verdicts are kept outside the block, while the first service is destroyed at its end. The
  // second service is never taught or calibrated itself, so equal verdicts show that the saved
  // state is enough.
  std::vector<Verdict> first;
  {
    InspectionService service(store, dir.path());
    const Json taught = service.teach("widget");
    EXPECT_EQ(taught["good_images"], 8);
    const ModelState st = load_model_state(models(), "crane");
    EXPECT_EQ(st.product_id, "widget");
    EXPECT_EQ(st.params["product_id"], "widget");
    EXPECT_EQ(st.params["mode"], "fewshot");
    EXPECT_EQ(st.params["n_good"], 8);

    service.calibrate("widget");
    const ModelState cal = load_model_state(models(), "crane");
    // Both folders hold images, so calibration replaces the taught threshold with the Youden one.
    // A J of 1.0 means the good and defect scores separate completely, and the earlier threshold
    // is kept as teach_threshold.
    EXPECT_EQ(cal.params["threshold_source"], "youden");
    EXPECT_EQ(cal.params["calibration"]["method"], "youden");
    EXPECT_EQ(cal.params["calibration"]["youden_j"], 1.0);
    EXPECT_EQ(cal.params["n_defect"], 4);
    EXPECT_EQ(cal.params["teach_threshold"], st.threshold);

    for (std::size_t i = 0; i < frames.size(); ++i) {
      const InspectionResult r = service.inspect("widget", frames[i], static_cast<int>(i), false);
      EXPECT_EQ(r.verdict, expected[i]) << "frame " << i << ": " << r.details.dump();
      EXPECT_EQ(module_result(r)["module"], "crane");
      first.push_back(r.verdict);
    }
  }
  InspectionService again(store, dir.path());
  for (std::size_t i = 0; i < frames.size(); ++i)
    EXPECT_EQ(again.inspect("widget", frames[i], static_cast<int>(i), false).verdict, first[i]) << "frame " << i;
}

// The second module is there to show that a failure in crane stays inside crane: count must still
// deliver its result, though the overall verdict is ERROR.
TEST_F(CraneService, DamagedStateIsAnErrorResultAndTheLineGoesOn) {
  store->save("widget", {{"modules", {"crane", Json{{"type", "count"}, {"expected_count", 0}}}}});
  ModelState damaged;
  damaged.module = "crane";
  damaged.threshold = 0.5;
  // The state can be saved and names a valid mode, so the gap shows when a frame is judged. The
  // missing key must appear in the module's error text, which tells an operator what is damaged.
  damaged.params = {{"mode", "fewshot"}};  // no fusion_stat
  damaged.arrays["memory_0"] = cv::Mat(16, 2, CV_32F, cv::Scalar(0.5));
  save_model_state(damaged, models());
  InspectionService service(store, dir.path());
  // A second frame shows that the first failure did not leave the service unable to judge.
  for (int frame = 0; frame < 2; ++frame) {
    const InspectionResult r = service.inspect("widget", part(100), frame, false);
    EXPECT_EQ(r.verdict, Verdict::ERROR);
    const Json& modules = r.details.at("modules");
    ASSERT_EQ(modules.size(), 2u) << r.details.dump();
    EXPECT_EQ(modules[0]["verdict"], "ERROR");
    EXPECT_NE(modules[0]["details"]["error"].get<std::string>().find("fusion_stat"), std::string::npos) << r.details.dump();
    EXPECT_EQ(modules[1]["module"], "count");
  }
}

}  // namespace
}  // namespace ostra::crane
