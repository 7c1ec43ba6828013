// The inspection side of VAZUD: the `vazud` module in a product's chain (loads, never taught by
// teach, no inference in this build) and the GPU memory guard asked before inspecting only
// while a training runs.
#include <atomic>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "ostra/core/errors.h"
#include "ostra/inspection/inspectors/vazud_inspector.h"
#include "ostra/inspection/registry.h"
#include "ostra/inspection/service.h"
#include "ostra/inspection/training_probe.h"
#include "../support/support.h"
#include "fixtures.h"

namespace ostra {
namespace {

namespace fs = std::filesystem;

const char* const NO_INFERENCE = "vazud inference is not available in this build";

class VazudInspectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { load_builtin_modules(); }
  void TearDown() override {
    inspection::set_training_probe({});
    inspection::detail::set_memory_guard({});
  }

  test::TempDir dir;
  std::shared_ptr<management::ProductStore> store = std::make_shared<management::ProductStore>(dir.path());
  InspectionService service{store, dir.path()};

  void product(const std::string& id, const Json& definition, int goods = 10) {
    store->save(id, definition);
    for (int i = 0; i < goods; ++i)
      test::write_png(store->good_dir(id) / ("g" + std::to_string(100 + i) + ".png"), test::good_part(i));
  }

  // Guard stand-in: records the module names it was asked with and answers `ok`.
  std::mutex asked_mutex;
  std::vector<std::vector<std::string>> asked;
  void guard_answers(bool ok) {
    inspection::detail::set_memory_guard([this, ok](const std::vector<std::string>& modules) {
      std::lock_guard<std::mutex> lock(asked_mutex);
      asked.push_back(modules);
      inspection::GuardResult g;
      g.ok = ok;
      g.cuda = true;
      g.message = ok ? "enough" : "GPU 메모리 부족 (stand-in)";
      return g;
    });
  }
};

TEST_F(VazudInspectionTest, TheModuleIsRegisteredAndAnswersAsDocumented) {
  EXPECT_TRUE(is_registered("vazud"));
  auto inspector = create_inspector("vazud");
  EXPECT_EQ(inspector->name(), "vazud");
  try {
    inspector->teach({test::good_part(0)}, Json::object());
    FAIL() << "teach must refuse";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "vazud is taught by a training job, not by teach (see: ostra vazud help)");
  }
  const InspectionResult r = inspector->inspect(test::good_part(0), nullptr);
  EXPECT_EQ(r.verdict, Verdict::ERROR);
  EXPECT_EQ(r.module, "vazud");
  EXPECT_EQ(r.details["error"], NO_INFERENCE);

  ModelState state;
  state.threshold = 0.37;
  state.params["kept"] = "as trained";
  ModelState& same = inspector->calibrate_threshold(state, {test::good_part(1)}, {test::defect_part(2)});
  EXPECT_EQ(&same, &state);
  EXPECT_EQ(state.threshold, 0.37);
  EXPECT_EQ(state.params, (Json{{"kept", "as trained"}}));
}

TEST_F(VazudInspectionTest, AVazudProductLoadsAndInspectsToTheNoInferenceError) {
  product("vz", {{"modules", {"vazud"}}});
  const InspectionResult r = service.inspect("vz", test::good_part(5), 1);
  EXPECT_EQ(r.verdict, Verdict::ERROR);
  EXPECT_EQ(r.module, "vazud");
  EXPECT_EQ(r.details["modules"][0]["details"]["error"], NO_INFERENCE);
}

TEST_F(VazudInspectionTest, TeachSkipsVazudSaysSoAndTeachesTheOtherModules) {
  const Json half = {{"x", 0}, {"y", 0}, {"w", 48}, {"h", 96}};
  product("mix", {{"modules", {"vazud", "anomaly"}},
                  {"regions", {{{"name", "left"}, {"roi", half}, {"modules", {"vazud"}}}}}});
  const Json summary = service.teach("mix");
  ASSERT_EQ(summary["modules"].size(), 1u);
  EXPECT_EQ(summary["modules"][0]["module"], "anomaly");
  EXPECT_EQ(summary["good_images"], 10);
  ASSERT_EQ(summary["skipped"].size(), 2u);
  EXPECT_EQ(summary["skipped"][0]["module"], "vazud");
  EXPECT_FALSE(summary["skipped"][0].contains("region"));
  EXPECT_EQ(summary["skipped"][1]["region"], "left");
  EXPECT_NE(summary["skipped"][0]["reason"].get<std::string>().find("training job"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "products/mix/models/anomaly.json"));
  EXPECT_FALSE(fs::exists(dir / "products/mix/models/vazud.json"));
  EXPECT_FALSE(fs::exists(dir / "products/mix/models/regions/left/vazud.json"));

  // A chain of vazud alone teaches nothing and needs no good image.
  product("only", {{"modules", {"vazud"}}}, 0);
  const Json only = service.teach("only");
  EXPECT_TRUE(only["modules"].empty());
  EXPECT_EQ(only["skipped"].size(), 1u);

  // Without vazud the answer has no "skipped" key.
  product("plain", {{"modules", {"anomaly"}}});
  EXPECT_FALSE(service.teach("plain").contains("skipped"));
}

TEST_F(VazudInspectionTest, TheGuardIsAskedOnlyWhileATrainingRuns) {
  const Json half = {{"x", 0}, {"y", 0}, {"w", 48}, {"h", 96}};
  product("cap", {{"modules", {"anomaly"}}, {"regions", {{{"name", "left"}, {"roi", half}, {"modules", {"color"}}}}}});
  service.teach("cap");
  guard_answers(false);

  // No training (no probe, a probe answering false, a probe that throws): the guard is not asked.
  const std::vector<inspection::TrainingProbe> idle = {
      {}, [] { return false; }, []() -> bool { throw std::runtime_error("registry gone"); }};
  for (const auto& probe : idle) {
    inspection::set_training_probe(probe);
    const InspectionResult r = service.inspect("cap", test::good_part(3), 1);
    EXPECT_EQ(r.details["modules"].size(), 2u);
  }
  EXPECT_TRUE(asked.empty());

  // A training runs and the guard refuses: ERROR from the service, no module ran.
  inspection::set_training_probe([] { return true; });
  const InspectionResult refused = service.inspect("cap", test::good_part(3), 2);
  EXPECT_EQ(refused.verdict, Verdict::ERROR);
  EXPECT_EQ(refused.module, "inspection");
  EXPECT_EQ(refused.details, (Json{{"error", "GPU 메모리 부족 (stand-in)"}}));
  EXPECT_EQ(refused.frame_id, 2);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (std::vector<std::string>{"anomaly", "color"}));

  // The guard lets it through: the modules judge as usual.
  guard_answers(true);
  const InspectionResult passed = service.inspect("cap", test::good_part(3), 3);
  EXPECT_NE(passed.verdict, Verdict::ERROR);
  EXPECT_EQ(passed.details["modules"].size(), 2u);
  EXPECT_EQ(asked.size(), 2u);
}

}  // namespace
}  // namespace ostra
