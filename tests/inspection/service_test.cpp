// The inspection service on real product folders: teaching from generated good images with the
// `anomaly` module, inspecting frames, combining several modules and regions, and keeping the
// line going when a module fails.
#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "ostra/core/errors.h"
#include "ostra/inspection/registry.h"
#include "ostra/inspection/service.h"
#include "ostra/utils/base64.h"
#include "ostra/utils/imaging.h"
#include "ostra/utils/pixel_budget.h"
#include "../support/support.h"
#include "fixtures.h"

namespace ostra {
namespace {

namespace fs = std::filesystem;

// Stand-in modules for the combination rules, where the verdict must be known in advance:
// "stand_in_ok" (score 0.1), "stand_in_ng" (score 0.9), "stand_in_throw" (inspect throws),
// "stand_in_broken" (teach throws), "stand_in_picky" (calibrate refuses its images).
class StandIn : public BaseInspector {
 public:
  // One class serves all the registered names; the name passed in selects which method misbehaves.
  explicit StandIn(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  ModelState teach(const std::vector<cv::Mat>& good, const Json&) override {
    // Deliberately not a ValueError, so the service has to treat it as a failure of the module and
    // not of its input.
    if (name_ == "stand_in_broken") throw std::runtime_error("sensor exploded");
    ModelState s;
    s.module = name_;
    s.threshold = 0.5;
    // Records how many images the teach received.
    s.params["images"] = good.size();
    return s;
  }
  InspectionResult inspect(const cv::Mat&, const ModelState*, bool) override {
    if (name_ == "stand_in_throw") throw std::runtime_error("sensor exploded");
    InspectionResult r;
    r.module = name_;
    r.threshold = 0.5;
    r.score = name_ == "stand_in_ng" ? 0.9 : 0.1;
    // The comparison is strict, so a score equal to the threshold would be OK. With 0.5 fixed, 0.9
    // gives NG and 0.1 gives OK.
    r.verdict = r.score > r.threshold ? Verdict::NG : Verdict::OK;
    // A plain text instead of an image, so a test can tell whose overlay the combined result
    // carries.
    r.overlay = name_ + "-overlay";
    return r;
  }
  ModelState& calibrate_threshold(ModelState& s, const std::vector<cv::Mat>&, const std::vector<cv::Mat>&) override {
    if (name_ == "stand_in_picky") throw ValueError("picky: needs defect images of the part's own size");
    return s;
  }

 private:
  std::string name_;
};

// Gives each test its own folder, store and service, while the modules are registered once for the
// whole suite.
class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    load_builtin_modules();
    // The factory captures n by value. It is a pointer to a string literal, so it stays valid long
    // after the loop when the service asks for an inspector.
    for (const char* n : {"stand_in_ok", "stand_in_ng", "stand_in_throw", "stand_in_broken", "stand_in_picky"})
      register_inspector(n, [n] { return std::make_unique<StandIn>(n); });
  }

  test::TempDir dir;
  // Tests write definitions through the same store object the service reads from. It needs dir,
  // and service needs both, so the order of these three members matters.
  std::shared_ptr<management::ProductStore> store = std::make_shared<management::ProductStore>(dir.path());
  InspectionService service{store, dir.path()};

  // A product with `definition` and `goods` generated good images (seeds 0..goods-1).
  void product(const std::string& id, const Json& definition, int goods = 10) {
    store->save(id, definition);
    // Numbering from 100 keeps the names equally long, g100.png to g109.png for ten images, so
    // name order is seed order. With goods at 0 only the definition is saved.
    for (int i = 0; i < goods; ++i)
      test::write_png(store->good_dir(id) / ("g" + std::to_string(100 + i) + ".png"), test::good_part(i));
  }
  // at() throws on a missing key or index, so a list that is too short fails the test instead of
  // reading out of bounds.
  static const Json& module_entry(const InspectionResult& r, std::size_t i) { return r.details.at("modules").at(i); }
};

TEST_F(ServiceTest, AnomalyTaughtFromGoodImagesFlagsExactlyTheDefects) {
  product("cap", {{"modules", {"anomaly"}}});
  const Json summary = service.teach("cap");
  EXPECT_EQ(summary["good_images"], 10);
  EXPECT_EQ(summary["modules"][0]["module"], "anomaly");
  EXPECT_TRUE(fs::exists(dir / "products/cap/models/anomaly.json"));
  EXPECT_TRUE(fs::exists(dir / "products/cap/models/anomaly.npz"));

  // 20 frames never seen in teaching; every fourth carries a defect somewhere.
  for (int i = 0; i < 20; ++i) {
    // True for i = 3, 7, 11, 15 and 19, so five frames of the twenty are defective.
    const bool defect = i % 4 == 3;
    // Seeds from 1000 up cannot meet the teaching seeds 0 to 9. The defect moves with i, from {17,
    // 54} at i = 3 to {65, 22} at i = 19.
    const cv::Mat frame = defect ? test::defect_part(1000 + i, {8 + 3 * i, 60 - 2 * i}) : test::good_part(1000 + i);
    const InspectionResult r = service.inspect("cap", frame, i);
    SCOPED_TRACE(i);
    EXPECT_EQ(r.verdict, defect ? Verdict::NG : Verdict::OK) << r.score << " vs " << r.threshold;
    EXPECT_EQ(r.module, "anomaly");
    EXPECT_EQ(r.frame_id, i);
    EXPECT_TRUE(r.inspected_at.has_value());
    EXPECT_TRUE(r.elapsed_ms.is_number());
    // The product defines no roi, and the result says so with null.
    EXPECT_TRUE(r.roi.is_null());
    ASSERT_TRUE(r.overlay.has_value());
    EXPECT_EQ(module_entry(r, 0)["verdict"], to_string(r.verdict));
  }
}

TEST_F(ServiceTest, CombinesModulesWorstFirstAndScoresByTheDecidingModule) {
  struct Case {
    std::vector<std::string> chain;
    Verdict verdict;
    std::string decider;
  };
  // The worst verdict decides, ERROR before NG before OK, wherever the module stands: in the last
  // chain the decider is second of three, behind an NG.
  const std::vector<Case> cases = {
      {{"stand_in_ok"}, Verdict::OK, "stand_in_ok"},
      {{"stand_in_ok", "stand_in_ng"}, Verdict::NG, "stand_in_ng"},
      {{"stand_in_ng", "stand_in_throw", "stand_in_ok"}, Verdict::ERROR, "stand_in_throw"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "p" + std::to_string(n++);
    // No teaching is needed, because StandIn::inspect ignores the state it is handed.
    store->save(id, {{"modules", c.chain}});
    const InspectionResult r = service.inspect(id, test::good_part(1), "f-1");
    SCOPED_TRACE(id);
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_EQ(r.module, c.decider);
    // Every module ran and is listed, in chain order, even after one threw.
    ASSERT_EQ(r.details["modules"].size(), c.chain.size());
    for (std::size_t i = 0; i < c.chain.size(); ++i) EXPECT_EQ(module_entry(r, i)["module"], c.chain[i]);
    // A module that threw returned neither score nor overlay, so there is nothing of its own to
    // compare.
    if (c.verdict != Verdict::ERROR) {
      EXPECT_EQ(r.overlay, c.decider + "-overlay");
      // The score is the decider's own and no average: the chain of 0.1 and 0.9 gives 0.9, not
      // 0.5.
      EXPECT_DOUBLE_EQ(r.score, c.decider == "stand_in_ng" ? 0.9 : 0.1);
    }
  }
}

TEST_F(ServiceTest, ThrowingModuleBecomesItsErrorAndTheRealModuleStillJudges) {
  product("cap", {{"modules", {"stand_in_throw", "anomaly"}}});
  // Succeeds for both modules, since stand_in_throw fails only in inspect.
  service.teach("cap");
  const InspectionResult r = service.inspect("cap", test::defect_part(2000), 7);
  EXPECT_EQ(r.verdict, Verdict::ERROR);
  EXPECT_EQ(module_entry(r, 0)["verdict"], "ERROR");
  // The exception's text is kept word for word in the entry of the module that threw.
  EXPECT_EQ(module_entry(r, 0)["details"]["error"], "sensor exploded");
  EXPECT_EQ(module_entry(r, 1)["module"], "anomaly");
  // The real module's NG stays readable in its entry although the result as a whole is ERROR.
  EXPECT_EQ(module_entry(r, 1)["verdict"], "NG");
}

TEST_F(ServiceTest, RegionsAreTaughtAndJudgedSeparatelyAndDrawnAsZones) {
  // The two rois split the 96 x 96 frame down the middle: left covers columns 0 to 47, right 48 to
  // 95.
  const Json left = {{"x", 0}, {"y", 0}, {"w", 48}, {"h", 96}};
  const Json right = {{"x", 48}, {"y", 0}, {"w", 48}, {"h", 96}};
  product("two", {{"regions", {{{"name", "left"}, {"roi", left}, {"modules", {"anomaly"}}},
                               {{"name", "right"}, {"roi", right}, {"modules", {"anomaly"}}}}}});
  const Json summary = service.teach("two");
  EXPECT_EQ(summary["modules"][1]["region"], "right");
  // Each region has its own model folder, so the same module taught in two regions does not
  // overwrite its state.
  EXPECT_TRUE(fs::exists(dir / "products/two/models/regions/left/anomaly.json"));
  EXPECT_TRUE(fs::exists(dir / "products/two/models/regions/right/anomaly.json"));

  // The defect is placed at x = 64, beyond the border at 48, so only the right region may react.
  const InspectionResult r = service.inspect("two", test::defect_part(3000, {64, 60}, 16), 1);
  EXPECT_EQ(r.verdict, Verdict::NG);
  EXPECT_EQ(module_entry(r, 0)["region"], "left");
  EXPECT_EQ(module_entry(r, 0)["verdict"], "OK");
  EXPECT_EQ(module_entry(r, 1)["region"], "right");
  EXPECT_EQ(module_entry(r, 1)["verdict"], "NG");
  const Json zones = r.details["zones"];
  ASSERT_EQ(zones.size(), 2u);
  // A zone repeats the roi from the definition, beside its own verdict.
  EXPECT_EQ(zones[0], (Json{{"name", "left"}, {"roi", left}, {"verdict", "OK"}}));
  EXPECT_EQ(zones[1]["verdict"], "NG");

  // The overlay is the zone map: each zone's frame in its verdict colour.
  ASSERT_TRUE(r.overlay.has_value());
  const auto png = utils::base64_decode(*r.overlay);
  // Has to hold before the value is dereferenced on the next line.
  ASSERT_TRUE(png.has_value());
  const cv::Mat map = utils::decode_image(std::span<const std::uint8_t>(*png));
  // The map has the size of the whole frame, not of one zone.
  ASSERT_EQ(map.size(), cv::Size(96, 96));
  // at() takes the row first: row 50, column 48, which is the first column of the right zone.
  EXPECT_EQ(map.at<cv::Vec3b>(50, 48), cv::Vec3b(90, 90, 255));  // right zone's left edge: NG
  EXPECT_EQ(map.at<cv::Vec3b>(50, 0), cv::Vec3b(0, 255, 255));   // left zone's left edge: OK
}

TEST_F(ServiceTest, ProductRoiCutsTheFrameAndIsReported) {
  // Only the lower-right 48 x 48 is the part; a scratch outside it must not count.
  const Json roi = {{"x", 48}, {"y", 48}, {"w", 48}, {"h", 48}};
  product("cut", {{"modules", {"anomaly"}}, {"roi", roi}});
  // The good images are full 96 x 96 pictures and the service is given no cut-out; the roi in the
  // definition is all it has to go by.
  service.teach("cut");
  // The scratch at {5, 5} lies above and left of the roi, which begins at {48, 48}.
  const InspectionResult outside = service.inspect("cut", test::defect_part(4000, {5, 5}), 1);
  EXPECT_EQ(outside.verdict, Verdict::OK);
  EXPECT_EQ(outside.roi, roi);
  // The counterpart: a defect at {60, 60} falls inside the roi, which shows that the cut part is
  // really inspected.
  EXPECT_EQ(service.inspect("cut", test::defect_part(4001, {60, 60}, 16), 2).verdict, Verdict::NG);
}

TEST_F(ServiceTest, FailuresToInspectAreErrorResultsSayingWhy) {
  product("taught", {{"modules", {"anomaly"}}});
  service.teach("taught");
  store->save("empty-chain", Json::object());
  store->save("untaught", {{"modules", {"anomaly"}}});
  // The save is accepted because this store was made without a module check; the unknown name
  // first matters when a frame is inspected.
  store->save("unknown-module", {{"modules", {"no_such_module"}}});
  // x = 500 lies outside a frame 96 pixels wide. The definition alone cannot show this, so it
  // comes out at inspection.
  store->save("off-image", {{"modules", {"stand_in_ok"}}, {"roi", {{"x", 500}, {"y", 0}}}});
  store->save("damaged", {{"modules", {"anomaly"}}});
  // A state file that exists but does not parse has to be told apart from a product that was never
  // taught.
  test::write_file(dir / "products/damaged/models/anomaly.json", "{broken");

  struct Case {
    std::string product;
    cv::Mat frame;
    std::string message;
  };
  // The id "../escape" must fail on its form; "no such product" would mean that it had been looked
  // up.
  const std::vector<Case> cases = {
      {"ghost", test::good_part(1), "no such product: ghost"},
      {"../escape", test::good_part(1), "invalid product id"},
      {"taught", cv::Mat(), "empty frame"},
      {"empty-chain", test::good_part(1), "has no inspection modules"},
      {"untaught", test::good_part(1), "not taught"},
      {"unknown-module", test::good_part(1), "no_such_module"},
      {"off-image", test::good_part(1), "leaves no pixel of the 96x96 image"},
      {"damaged", test::good_part(1), "cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    // Declared outside the macro, which wraps its statement in a block of its own.
    InspectionResult r;
    ASSERT_NO_THROW(r = service.inspect(c.product, c.frame, "f"));
    EXPECT_EQ(r.verdict, Verdict::ERROR);
    EXPECT_EQ(r.frame_id, "f");
    EXPECT_TRUE(r.inspected_at.has_value());
    // The dump takes in the result's own details and the entries of its modules, so the message is
    // found at either level.
    const std::string text = r.details.dump();
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  }
}

TEST_F(ServiceTest, TeachAndCalibrateRefuseWhatTheyCannotUse) {
  store->save("no-images", {{"modules", {"anomaly"}}});
  product("bad-file", {{"modules", {"anomaly"}}}, 2);
  // A picture that cannot be decoded makes the teach fail and is named, unlike an oversized one,
  // which is skipped.
  test::write_file(store->good_dir("bad-file") / "z.png", "not a png");
  product("no-defects", {{"modules", {"anomaly"}}});

  auto message = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    // Contains none of the expected texts, so a call that wrongly succeeds fails its search.
    return "(no error)";
  };
  EXPECT_NE(message([&] { service.teach("no-images"); }).find("has no good images"), std::string::npos);
  EXPECT_NE(message([&] { service.teach("bad-file"); }).find("z.png"), std::string::npos);
  EXPECT_THROW(service.teach("ghost"), KeyError);
  // The product is untaught as well, yet the absent defect images are reported first. Once one is
  // written below, the next call gets as far as the missing teaching.
  EXPECT_NE(message([&] { service.calibrate("no-defects"); }).find("has no defect images"), std::string::npos);
  test::write_png(store->defect_dir("no-defects") / "d.png", test::defect_part(1));
  EXPECT_NE(message([&] { service.calibrate("no-defects"); }).find("is not taught"), std::string::npos);
}

// Notes, for each picture a teach lets it see, how many pixels the process's decode budget
// holds at that moment.
class BudgetWatcher : public BaseInspector {
 public:
  // Static, because the service makes the inspector through the registered factory and the test
  // never holds the instance.
  static inline std::vector<std::uint64_t> held;
  std::string name() const override { return "stand_in_watcher"; }
  // Not the way in for this test: the service's teach fills held, which only teach_from does.
  ModelState teach(const std::vector<cv::Mat>&, const Json&) override { return ModelState(); }
  ModelState teach_from(const TeachingImages& good, const Json&) override {
    // Keeps the counts of one teach apart from those of an earlier one.
    held.clear();
    // Read inside the visit, while the current picture still holds its share of the budget.
    good.each([](std::size_t, const cv::Mat&) { held.push_back(utils::decode_pixel_budget().in_use()); });
    return ModelState();
  }
  InspectionResult inspect(const cv::Mat&, const ModelState*, bool) override { return InspectionResult(); }
  ModelState& calibrate_threshold(ModelState& s, const std::vector<cv::Mat>&, const std::vector<cv::Mat>&) override {
    return s;
  }
};

// A PNG whose header claims `w` x `h` pixels, with no pixel data behind it.
std::string png_header_only(std::uint32_t w, std::uint32_t h) {
  // PNG stores its numbers with the high byte first. Each cast keeps the low eight bits of the
  // shifted value.
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // The lengths are given because the second literal contains zero bytes, at which the plain
  // constructor would stop. 13 is the IHDR size: two 4-byte dimensions and 5 more bytes. The
  // checksums are simply 0, so the text serves for reading the size and not as a picture.
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) +
         std::string("\x08\x00\x00\x00\x00", 5) + be32(0) + be32(0) + "IEND" + be32(0);
}

// Stored pictures are decoded one at a time as a module visits them, each holding its share of
// the process's pixel budget only meanwhile; a picture over the pixel bound is skipped (never
// decoded) and named in the answer of teach and calibrate.
TEST_F(ServiceTest, StoredPicturesAreDecodedOneAtATimeAndOversizedOnesSkipped) {
  register_inspector("stand_in_watcher", [] { return std::make_unique<BudgetWatcher>(); });
  product("big", {{"modules", {"stand_in_watcher"}}}, 3);
  // 20000 x 20000 is 400,000,000 pixels, over the bound of 268,435,456.
  test::write_file(store->good_dir("big") / "vast.png", png_header_only(20000, 20000));
  const cv::Mat part = test::good_part(0);
  // Widened before the multiplication to match the budget's 64-bit counts; for a 96 x 96 part it
  // is 9216.
  const auto one = static_cast<std::uint64_t>(part.cols) * static_cast<std::uint64_t>(part.rows);

  const Json taught = service.teach("big");
  // Counts the pictures that were used; the skipped one is not among them.
  EXPECT_EQ(taught["good_images"], 3);
  EXPECT_EQ(taught["skipped_images"], (Json{"good/vast.png"}));
  // Three equal values show that each share is given back before the next picture is decoded.
  // Pictures held together would read one, two and three times the size.
  EXPECT_EQ(BudgetWatcher::held, (std::vector<std::uint64_t>{one, one, one}));
  // Nothing may stay reserved after the teach, or later decodes would find the budget smaller.
  EXPECT_EQ(utils::decode_pixel_budget().in_use(), 0u);

  test::write_png(store->defect_dir("big") / "d.png", test::defect_part(1));
  // 2^20 x 2^10 is 2^30 pixels, four times the bound, this time from a long, narrow shape.
  test::write_file(store->defect_dir("big") / "wide.png", png_header_only(1u << 20, 1u << 10));
  const Json calibrated = service.calibrate("big");
  EXPECT_EQ(calibrated["defect_images"], 1);
  // Calibration visits the good pictures too, so the vast one is named again, ahead of the defect
  // one. The folder in front tells the two sets apart.
  EXPECT_EQ(calibrated["skipped_images"], (Json{"good/vast.png", "ng/wide.png"}));

  // Only oversized pictures: nothing to teach from, and the answer says why.
  product("only-vast", {{"modules", {"stand_in_watcher"}}}, 0);
  test::write_file(store->good_dir("only-vast") / "vast.png", png_header_only(20000, 20000));
  try {
    service.teach("only-vast");
    ADD_FAILURE() << "taught from no picture";
  } catch (const ValueError& e) {
    // The bound in the message is 2^28, and the skipped file is named so the user knows which one
    // to replace.
    EXPECT_NE(std::string(e.what()).find("skipped as larger than 268435456 pixels: good/vast.png"), std::string::npos)
        << e.what();
  }
}

// A module refusing its settings or images is the caller's to mend and stays a ValueError (the
// server answers 400); any other failure of a module is a RuntimeError (500). Both name the
// product, the module and the cause.
TEST_F(ServiceTest, AModuleRefusingItsInputStaysAValueError) {
  // Json::array states the list outright; braces around a single Json value can be taken as that
  // value itself.
  product("bad-setting", {{"modules", Json::array({Json{{"type", "patchcore"}, {"img_size", "big"}}})}}, 1);
  product("picky", {{"modules", {"stand_in_picky"}}}, 1);
  // Without a defect image calibrate would stop earlier, before it reached the module whose
  // refusal is wanted.
  test::write_png(store->defect_dir("picky") / "d.png", test::defect_part(1));
  // Calibration needs a taught product. This teach passes because stand_in_picky refuses only in
  // calibrate_threshold.
  service.teach("picky");
  product("broken", {{"modules", {"stand_in_broken"}}}, 1);
  struct Case {
    std::function<void()> call;
    // Says which of the two handlers below the exception has to reach.
    bool value_error;
    std::string message;
  };
  const Case cases[] = {
      {[&] { service.teach("bad-setting"); }, true,
       "teaching module 'patchcore' of product 'bad-setting' failed: patchcore: setting 'img_size' must be a whole number"},
      {[&] { service.calibrate("picky"); }, true,
       "calibrating module 'stand_in_picky' of product 'picky' failed: picky: needs defect images"},
      {[&] { service.teach("broken"); }, false, "teaching module 'stand_in_broken' of product 'broken' failed: sensor exploded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_TRUE(c.value_error);
      // rfind with position 0 can match only at the start, so this checks that the message begins
      // with the expected text, with the service's prefix before the module's own words.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    } catch (const RuntimeError& e) {
      EXPECT_FALSE(c.value_error);
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

TEST_F(ServiceTest, CalibrationSetsTheThresholdBetweenGoodAndDefectScores) {
  product("cal", {{"modules", {"anomaly"}}});
  // Four defects at x = 10, 25, 40 and 55, all at y = 30, with seeds apart from those of the good
  // images.
  for (int i = 0; i < 4; ++i)
    test::write_png(store->defect_dir("cal") / ("d" + std::to_string(i) + ".png"),
                    test::defect_part(500 + i, {10 + 15 * i, 30}, 12));
  // Has to come before calibrate, which adjusts the threshold of an already taught state.
  service.teach("cal");
  const Json summary = service.calibrate("cal");
  EXPECT_EQ(summary["defect_images"], 4);
  // Loaded from disk to show that calibrate stored the new threshold and did not merely return it.
  const ModelState state = load_model_state(dir / "products/cal/models", "anomaly");
  EXPECT_EQ(state.params["threshold_method"], "youden_j");
  EXPECT_DOUBLE_EQ(state.threshold, summary["modules"][0]["threshold"].get<double>());
  // Youden's J is sensitivity plus specificity minus 1. The value 1.0 needs both to be complete:
  // 4/4 + 10/10 - 1, so the threshold parts the two sets without a mistake.
  EXPECT_EQ(state.params["calibration"]["youden_j"], 1.0);
  // A defect with a seed and place not used in calibration, judged by the same service object,
  // which therefore has to use the new threshold.
  EXPECT_EQ(service.inspect("cal", test::defect_part(900, {40, 40}, 12), 1).verdict, Verdict::NG);
}

TEST_F(ServiceTest, ChangesOnDiskAreSeenWithoutRestart) {
  product("live", {{"modules", {"anomaly"}}});
  EXPECT_EQ(service.inspect("live", test::good_part(1), 1).verdict, Verdict::ERROR);  // not taught yet
  service.teach("live");
  // The earlier "not taught" outcome must not be remembered: the same service object has to find
  // the new model.
  EXPECT_EQ(service.inspect("live", test::good_part(1), 2).verdict, Verdict::OK);
  // The definition edited behind the service's back (as the dashboard does).
  store->save("live", {{"modules", {"anomaly", "stand_in_ng"}}});
  // No new teach is needed: the anomaly state is still there and stand_in_ng works without one. A
  // good frame leaves anomaly at OK, so an NG can come only from the added module.
  const InspectionResult r = service.inspect("live", test::good_part(1), 3);
  EXPECT_EQ(r.verdict, Verdict::NG);
  EXPECT_EQ(r.module, "stand_in_ng");
}

TEST_F(ServiceTest, InspectingWhileTeachingAlwaysGivesAWholeResult) {
  product("busy", {{"modules", {"anomaly"}}});
  service.teach("busy");
  std::atomic<bool> stop{false};
  // Atomic because the inspecting thread counts while this one is teaching.
  std::atomic<int> bad{0}, frames{0};
  std::thread line([&] {
    // The limit of 2000 frames ends the thread even if stop were never raised.
    for (int i = 0; i < 2000 && !stop; ++i, ++frames)
      if (service.inspect("busy", test::good_part(7), i).verdict != Verdict::OK) ++bad;
  });
  // The same images are taught each time, so the verdict on the good frame should not change. A
  // frame that met a half-replaced model would show as ERROR or NG and be counted in bad.
  for (int i = 0; i < 3; ++i) service.teach("busy");
  // Raised before the join, so the thread does not have to work through the rest of its frames.
  stop = true;
  line.join();
  // Without a single inspected frame, zero bad ones would prove nothing.
  EXPECT_GT(frames.load(), 0);
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace ostra
