// The `crane` inspector's teaching, inspection and calibration on the fake engine behind the
// runner's real cache (see fake_crane_engine.h): scripted scores give the figures of each case.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "crane/fake_crane_engine.h"
#include "ostra/core/pyfmt.h"
#include "ostra/inspection/modules/crane/inspector.h"
#include "support/support.h"

namespace ostra::crane {
namespace {

using test::BROKEN;

// All three channels hold the same value, so the fake's default score is value / 255: 51 gives
// 0.2.
cv::Mat grey_image(int value, int h = 32, int w = 32) { return cv::Mat(h, w, CV_8UC3, cv::Scalar::all(value)); }

// Greys 100, 110, 120 and so on: distinct images, so unscripted teaching gets differing scores
// instead of a zero range. n = 0 gives an empty list.
std::vector<cv::Mat> images(int n) {
  std::vector<cv::Mat> out;
  for (int i = 0; i < n; ++i) out.push_back(grey_image(100 + 10 * i));
  return out;
}

// Returns the keys in stored order, so comparing two lists checks the order of the settings as
// well as their presence.
std::vector<std::string> keys_of(const Json& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.items()) keys.push_back(k);
  return keys;
}

// Expected key order of a taught state: the defaults first, then what config and teaching append.
// `tail` must leave out keys the defaults already hold, because those are overwritten in place.
std::vector<std::string> with_defaults(std::vector<std::string> tail) {
  std::vector<std::string> keys = keys_of(detail::DEFAULTS());
  keys.insert(keys.end(), tail.begin(), tail.end());
  return keys;
}

const std::vector<std::string> ZEROSHOT_KEYS = {"product_id",      "mode",          "n_good",          "good_score_mean",
                                                "good_score_max", "good_scores",   "threshold_source"};
const std::vector<std::string> FEWSHOT_KEYS = {"product_id",      "mode",           "n_good",      "n_mem_layers",
                                               "mem_size",        "fusion_stat",    "good_fused_max", "good_fused_mean",
                                               "good_scores",     "threshold_source", "global_stat"};  // global_beta
                                                                                                   // stays where the defaults hold it

class Crane : public ::testing::Test {
 protected:
  // The test framework builds a new fixture for each test, so each one starts with empty queues
  // and an empty call log. A test that needs a clean engine midway must call install_fake() again:
  // the cached forwarders look up the current fake, not this pointer.
  std::shared_ptr<test::FakeCraneEngine> fake = test::install_fake();
  CraneInspector c;

  // A scripted few-shot teaching: one memory layer per value of `layers`, 16 rows each.
  void script_teach(std::vector<double> text, std::vector<double> ref, int layers = 2) {
    // Captured by value, because the script runs later, inside teach(), when the arguments of this
    // helper are gone.
    fake->queue_teach([=] {
      FewshotMemory m;
      // Each layer is filled with its own index, which lets a later test recognise the layers by
      // value.
      for (int l = 0; l < layers; ++l) m.memory.push_back(cv::Mat(16, 2, CV_32F, cv::Scalar(l)));
      m.text_raw = text;
      m.ref_raw = ref;
      return m;
    });
  }
  void script_cls(const std::vector<std::vector<float>>& rows) {
    // `true` copies the numbers: the queued function and its `r` are destroyed after the call, and
    // a matrix that only pointed at them would dangle. reshape turns the n x 1 column into the 1 x
    // n row the engine returns.
    for (const auto& r : rows) fake->queue_cls([r](const cv::Mat&) { return cv::Mat(r, true).reshape(1, 1); });
  }

  // A few-shot state judged by fused = 0.3 t + 0.7 r (statistics 0..1), threshold `threshold`.
  static ModelState fewshot_state(double threshold, Json extra = Json::object()) {
    ModelState s;
    s.module = "crane";
    s.threshold = threshold;
    s.params = detail::DEFAULTS();
    s.params["fusion_stat"] = {{"t_min", 0.0}, {"t_max", 1.0}, {"r_min", 0.0}, {"r_max", 1.0}};
    s.params["global_beta"] = 0.0;
    s.params["global_stat"] = nullptr;
    // Applied last, so a test's entries replace the defaults and the neutral values set above.
    for (auto it = extra.begin(); it != extra.end(); ++it) s.params[it.key()] = it.value();
    // Having a memory layer is what lets the state be judged as few-shot; zeroshot_state has none.
    // The tests script their scores where the figures matter, so 0.5 is only a filler.
    s.arrays["memory_0"] = cv::Mat(16, 2, CV_32F, cv::Scalar(0.5));
    return s;
  }
  // The defaults ask for few-shot, but without memory arrays inspection uses the zero-shot score.
  static ModelState zeroshot_state(double threshold) {
    ModelState s;
    s.module = "crane";
    s.threshold = threshold;
    s.params = detail::DEFAULTS();
    return s;
  }
};

// The automatic threshold is mean + cal_sigma x population deviation, at most 1. For {0.2, 0.4}
// the mean is 0.3 and the deviation 0.1, so three sigma give 0.6 and one sigma 0.4. {0.8, 1.0}
// would give 0.9 + 0.3 = 1.2 and is cut to 1.0. A single image has deviation 0, so its own score
// 0.37 is the threshold. A manual threshold is not cut: 1.7 stays 1.7.
TEST_F(Crane, ZeroshotTeachingThresholds) {
  struct Case {
    const char* name;
    std::vector<double> scores;
    Json config;
    double threshold;
    const char* source;
  };
  const Case cases[] = {
      {"no images", {}, {{"fewshot", false}}, 0.5, "zero_shot_default"},
      {"no images, few-shot asked", {}, Json::object(), 0.5, "zero_shot_default"},
      {"no images, manual", {}, {{"threshold", 0.25}}, 0.25, "manual"},
      {"mean plus three sigma", {0.2, 0.4}, {{"fewshot", false}}, 0.6, "good_dist"},
      {"clipped to 1", {0.8, 1.0}, {{"fewshot", false}}, 1.0, "good_dist"},
      {"one image", {0.37}, {{"fewshot", false}}, 0.37, "good_dist"},
      {"cal_sigma 1", {0.2, 0.4}, {{"fewshot", false}, {"cal_sigma", 1.0}}, 0.4, "good_dist"},
      {"manual beats the scores", {0.2, 0.4}, {{"fewshot", false}, {"threshold", 1.7}}, 1.7, "manual"},
  };
  for (const Case& k : cases) {
    // One script per image, taken in image order, so nothing is left over for the next case.
    for (double s : k.scores) fake->queue_predict_score(s);
    const ModelState st = c.teach(images(static_cast<int>(k.scores.size())), k.config);
    EXPECT_NEAR(st.threshold, k.threshold, 1e-12) << k.name;
    EXPECT_EQ(st.params["threshold_source"], k.source) << k.name;
    EXPECT_EQ(st.params["mode"], "zeroshot");
    EXPECT_TRUE(st.arrays.empty());
    EXPECT_EQ(st.params["n_good"], k.scores.size());
    // The scripted scores have at most two decimals, so the stored list can be compared exactly.
    Json rounded = Json::array();
    for (double s : k.scores) rounded.push_back(s);
    EXPECT_EQ(st.params["good_scores"], rounded) << k.name;
    // Without images there is no mean or maximum. Both keys are still stored, as null, so the key
    // list does not depend on the number of images.
    if (k.scores.empty()) {
      EXPECT_TRUE(st.params["good_score_mean"].is_null());
      EXPECT_TRUE(st.params["good_score_max"].is_null());
    } else {
      EXPECT_NEAR(st.params["good_score_max"].get<double>(), *std::max_element(k.scores.begin(), k.scores.end()), 1e-12);
    }
  }
}

TEST_F(Crane, TeachWithoutConfigStoresTheDefaultsAndUnknownProduct) {
  // A null config behaves like an empty one: the state holds the defaults plus the teaching keys.
  const ModelState st = c.teach({}, nullptr);
  EXPECT_EQ(st.module, "crane");
  EXPECT_EQ(st.product_id, "unknown");
  EXPECT_EQ(keys_of(st.params), with_defaults(ZEROSHOT_KEYS));
  EXPECT_EQ(st.params["product_id"], "unknown");
  for (const auto& [k, v] : detail::DEFAULTS().items()) EXPECT_EQ(st.params[k], v) << k;
  // Config entries join the merged settings in the config's order, before the teaching keys;
  // a config product_id keeps its place.
  const ModelState named = c.teach({}, Json{{"product_id", "p1"}, {"threshold", 0.3}, {"note", "x"}});
  EXPECT_EQ(named.product_id, "p1");
  EXPECT_EQ(keys_of(named.params), with_defaults({"product_id", "threshold", "note", "mode", "n_good", "good_score_mean",
                                                  "good_score_max", "good_scores", "threshold_source"}));
  EXPECT_EQ(named.params["threshold"], 0.3);
}

TEST_F(Crane, ZeroshotVerdictsRatiosAndDetails) {
  struct Case {
    double score, threshold;
    Verdict verdict;
    // The figures as reported, after rounding; the verdict is decided before it.
    double shown_score, shown_threshold;
    Json ratio;
  };
  // Only a score strictly above the threshold is NG. 0.50004 against 0.5 is NG although both are
  // reported as 0.5 and the ratio 1.00008 as 1.0, so the verdict cannot be worked out again from
  // the reported numbers. With threshold 0 the ratio is null instead of a division by zero, and a
  // score of exactly 0 is still OK.
  const Case cases[] = {
      {0.5, 0.5, Verdict::OK, 0.5, 0.5, 1.0},
      {0.50004, 0.5, Verdict::NG, 0.5, 0.5, 1.0},
      {0.3, 0.6, Verdict::OK, 0.3, 0.6, 0.5},
      {0.2, 0.0, Verdict::NG, 0.2, 0.0, nullptr},
      {0.0, 0.0, Verdict::OK, 0.0, 0.0, nullptr},
  };
  for (const Case& k : cases) {
    const ModelState st = zeroshot_state(k.threshold);
    fake->queue_predict_score(k.score);
    const InspectionResult r = c.inspect(grey_image(128), &st, false);
    EXPECT_EQ(r.verdict, k.verdict) << k.score << " vs " << k.threshold;
    EXPECT_EQ(r.score, k.shown_score);
    EXPECT_EQ(r.threshold, k.shown_threshold);
    EXPECT_EQ(r.module, "crane");
    EXPECT_EQ(r.details["ratio_over_threshold"], k.ratio) << k.score;
    EXPECT_FALSE(r.overlay.has_value());
  }
  // Without a state: the defaults, threshold 0.5, zero_shot true; the map's maximum reported.
  const InspectionResult none = c.inspect(grey_image(51), nullptr, true);
  EXPECT_EQ(none.threshold, 0.5);
  EXPECT_EQ(none.verdict, Verdict::OK);
  EXPECT_EQ(py::json_dumps(none.details),
            "{\"mode\": \"zeroshot\", \"variant\": \"cranep\", \"train_src\": \"visa\", \"zero_shot\": true, "
            "\"ratio_over_threshold\": 0.4, \"score_map_max\": 0.2}");
  EXPECT_TRUE(none.overlay.has_value());
  const ModelState st = zeroshot_state(0.5);
  const InspectionResult taught = c.inspect(grey_image(51), &st, false);
  // zero_shot tells whether a taught state was given, not which mode ran: both inspections are
  // zero-shot and give the same score.
  EXPECT_EQ(taught.details["zero_shot"], false);
  EXPECT_EQ(taught.score, none.score);
}

// NaN compares false with everything, so a plain "score > threshold" test would let such an image
// through as OK.
TEST_F(Crane, NanScoreIsAnErrorNotOk) {
  const ModelState st = zeroshot_state(0.5);
  fake->queue_predict_score(std::nan(""));
  const InspectionResult r = c.inspect(grey_image(10), &st, false);
  EXPECT_EQ(r.verdict, Verdict::ERROR);
  EXPECT_EQ(r.module, "crane");
}

TEST_F(Crane, FewshotTeachingWithTheGlobalTermOff) {
  // Each list is scaled by its own minimum and maximum, which turns both into 0, 1, 0.5. Fusing
  // with 0.3 and 0.7 therefore gives 0, 1, 0.5 again, and the largest, 1.0, becomes the threshold.
  script_teach({0.2, 0.4, 0.3}, {0.1, 0.3, 0.2});
  const ModelState st = c.teach(images(3), Json{{"product_id", "p"}});
  EXPECT_EQ(keys_of(st.params), with_defaults(FEWSHOT_KEYS));
  EXPECT_EQ(st.params["mode"], "fewshot");
  EXPECT_EQ(st.params["n_good"], 3);
  EXPECT_EQ(st.params["n_mem_layers"], 2);
  // Counts the rows of a single layer, not the 32 rows of both.
  EXPECT_EQ(st.params["mem_size"], 16);
  EXPECT_EQ(py::json_dumps(st.params["fusion_stat"]), "{\"t_min\": 0.2, \"t_max\": 0.4, \"r_min\": 0.1, \"r_max\": 0.3}");
  EXPECT_EQ(st.params["good_scores"], (Json{0.0, 1.0, 0.5}));
  EXPECT_NEAR(st.threshold, 1.0, 1e-8);  // the largest fused score, unrounded
  EXPECT_EQ(st.params["threshold_source"], "good_fused_max");
  EXPECT_EQ(st.params["global_beta"], 0.0);
  // The key is stored as null when the term is off, so states with and without it have the same
  // keys.
  EXPECT_TRUE(st.params["global_stat"].is_null());
  EXPECT_EQ(st.arrays.size(), 2u);
  EXPECT_TRUE(st.arrays.count("memory_0") && st.arrays.count("memory_1"));
  EXPECT_FALSE(st.arrays.count("cls_bank"));
  // With beta 0 the images are not encoded at all, which saves one engine call per image.
  EXPECT_EQ(fake->count("encode_cls"), 0);
}

TEST_F(Crane, FewshotTeachingEdgeCases) {
  struct Case {
    const char* name;
    int images;
    std::vector<double> text, ref;
    Json config;
    bool cls_fails;
    double threshold;
    const char* source;
    double beta;
    bool bank;
  };
  // One image has equal minimum and maximum, so its fused score and the threshold are 0, and a
  // margin of 2.0 leaves it there. It has no other image to be compared with, so the global term
  // is dropped and beta is stored as 0.0. A failed encoding drops the term in the same way instead
  // of failing the teaching. A manual 0 is a real threshold, not "unset". A negative beta also
  // means off but is stored as given.
  const Case cases[] = {
      {"one image, term off", 1, {0.3}, {0.0}, Json::object(), false, 0.0, "good_fused_max", 0.0, false},
      {"one image, term off, margin and adaptive", 1, {0.3}, {0.0},
       {{"threshold_margin", 2.0}, {"cal_method", "adaptive"}}, false, 0.0, "adaptive(min(max,iqr))", 0.0, false},
      {"one image, beta 0.5: term dropped", 1, {0.3}, {0.0}, {{"global_beta", 0.5}}, false, 0.0, "good_fused_max", 0.0,
       false},
      {"encoding fails: term dropped", 3, {0.2, 0.4, 0.3}, {0.1, 0.3, 0.2}, {{"global_beta", 0.5}}, true, 1.0,
       "good_fused_max", 0.0, false},
      {"manual 0", 3, {0.2, 0.4, 0.3}, {0.1, 0.3, 0.2}, {{"threshold", 0}}, false, 0.0, "manual", 0.0, false},
      {"negative beta is off", 3, {0.2, 0.4, 0.3}, {0.1, 0.3, 0.2}, {{"global_beta", -0.2}}, false, 1.0,
       "good_fused_max", -0.2, false},
  };
  for (const Case& k : cases) {
    // A new fake for each case, because the encoding failure and the call count would otherwise
    // carry over.
    fake = test::install_fake();
    if (k.cls_fails) fake->fail_cls("fake: no CLS");
    script_teach(k.text, k.ref);
    const ModelState st = c.teach(images(k.images), k.config);
    EXPECT_NEAR(st.threshold, k.threshold, 1e-8) << k.name;
    EXPECT_EQ(st.params["threshold_source"], k.source) << k.name;
    EXPECT_EQ(st.params["global_beta"], k.beta) << k.name;
    EXPECT_TRUE(st.params["global_stat"].is_null()) << k.name;
    EXPECT_EQ(st.arrays.count("cls_bank") == 1, k.bank) << k.name;
    // There is one fused score per image even when a manual threshold makes them unnecessary.
    EXPECT_EQ(st.params["good_scores"].size(), static_cast<std::size_t>(k.images)) << k.name;
    if (k.images == 1) EXPECT_EQ(fake->count("encode_cls"), 0) << k.name;
  }
}

TEST_F(Crane, FewshotTeachingWithTheGlobalTerm) {
  script_teach({0.2, 0.4, 0.3}, {0.1, 0.3, 0.2});  // fused 0, 1, 0.5
  script_cls({{0, 0}, {3, 4}, {6, 8}});             // leave-one-out 7.5, 5, 7.5 -> 1, 0, 1
  // With beta 0.5 each score is half the fused value plus half the scaled distance: 0 and 1 give
  // 0.5, 1 and 0 give 0.5, 0.5 and 1 give 0.75. The largest, 0.75, is the threshold. The distances
  // 7.5, 5, 7.5 are means over the other two images, for example (5 + 10) / 2 for the first.
  const ModelState st = c.teach(images(3), Json{{"global_beta", 0.5}});
  EXPECT_EQ(fake->count("encode_cls"), 3);
  EXPECT_EQ(st.params["global_beta"], 0.5);
  EXPECT_EQ(py::json_dumps(st.params["global_stat"]), "{\"g_min\": 5.0, \"g_max\": 7.5}");
  EXPECT_EQ(st.params["good_scores"], (Json{0.5, 0.5, 0.75}));
  EXPECT_NEAR(st.threshold, 0.75, 1e-8);
  // The good_fused figures leave the global term out, so the maximum here (1.0) can be higher than
  // the threshold (0.75).
  EXPECT_NEAR(st.params["good_fused_max"].get<double>(), 1.0, 1e-8);  // without the term
  EXPECT_NEAR(st.params["good_fused_mean"].get<double>(), 0.5, 1e-8);
  ASSERT_TRUE(st.arrays.count("cls_bank"));
  // cv::Size is width by height: three rows, one per image, of two values.
  EXPECT_EQ(st.arrays.at("cls_bank").size(), cv::Size(2, 3));
}

TEST_F(Crane, EmptyMemoryTeachesZeroshot) {
  // The engine answers but returns no layers. Teaching must then give a complete zero-shot state,
  // not a few-shot state without memory.
  fake->queue_teach([] { return FewshotMemory{}; });
  for (double s : {0.2, 0.4}) fake->queue_predict_score(s);
  const ModelState fell = c.teach(images(2), Json::object());
  // The first teaching used up both scripts, so the same scores are queued again for the second.
  for (double s : {0.2, 0.4}) fake->queue_predict_score(s);
  // Calls the zero-shot step directly with the same merged settings. Teaching with fewshot false
  // would store a different `fewshot` value, and the texts compared below would differ.
  const ModelState zs = c.teach_zeroshot_(get_crane(), images(2), c.cfg_(Json::object()), "unknown", nullptr);
  EXPECT_EQ(py::json_dumps(fell.params), py::json_dumps(zs.params));
  EXPECT_EQ(fell.threshold, zs.threshold);
  EXPECT_TRUE(fell.arrays.empty());
}

TEST_F(Crane, FewshotVerdictsRatiosAndDetails) {
  const Json stat = {{"t_min", 0.0}, {"t_max", 1.0}, {"r_min", 0.0}, {"r_max", 1.0}};
  // Computed with the function inspection uses, so the "equal" case matches bit for bit. A literal
  // 0.4 could differ from 0.3 x 0.4 + 0.7 x 0.4 in the last bit and turn the verdict.
  const double at_edge = detail::fuse_scalar(0.4, 0.4, stat, 0.3);
  struct Case {
    const char* name;
    double t, r, threshold;
    Verdict verdict;
    Json ratio;
  };
  // nextafter gives the closest double below the edge: the verdict becomes NG while the rounded
  // ratio still reads 1.0. Scores outside the taught range are not cut, so 3.0 for both parts
  // gives a fused 3.0 and a ratio of 3.0.
  const Case cases[] = {
      {"equal is OK", 0.4, 0.4, at_edge, Verdict::OK, 1.0},
      {"the smallest step above is NG", 0.4, 0.4, std::nextafter(at_edge, 0.0), Verdict::NG, 1.0},
      {"threshold 0", 0.1, 0.1, 0.0, Verdict::NG, nullptr},
      {"0.45 over 0.3", 0.45, 0.45, 0.3, Verdict::NG, 1.5},
      {"far outside", 3.0, 3.0, 1.0, Verdict::NG, 3.0},
  };
  for (const Case& k : cases) {
    const ModelState st = fewshot_state(k.threshold);
    fake->queue_scores_tr(k.t, k.r);
    const InspectionResult r = c.inspect(grey_image(90), &st, false);
    EXPECT_EQ(r.verdict, k.verdict) << k.name;
    EXPECT_EQ(r.details["ratio_over_threshold"], k.ratio) << k.name;
    EXPECT_EQ(r.score, py::round_to(detail::fuse_scalar(k.t, k.r, stat, 0.3), 4)) << k.name;
  }
  const ModelState st = fewshot_state(0.3);
  fake->queue_scores_tr(0.45, 0.45);
  const InspectionResult r = c.inspect(grey_image(90), &st, false);
  EXPECT_EQ(r.score, 0.45);
  EXPECT_EQ(r.threshold, 0.3);
  // With the term off, global_score and global_beta are present but null, so readers of the
  // details find the same keys in either case.
  EXPECT_EQ(py::json_dumps(r.details),
            "{\"mode\": \"fewshot\", \"variant\": \"cranep\", \"train_src\": \"visa\", \"text_score\": 0.45, "
            "\"ref_score\": 0.45, \"fusion_w\": 0.3, \"global_score\": null, \"global_beta\": null, "
            "\"ratio_over_threshold\": 1.5}");
  EXPECT_EQ(fake->count("encode_cls"), 0);
  // The overlay changes nothing else.
  fake->queue_scores_tr(0.45, 0.45);
  const InspectionResult with = c.inspect(grey_image(90), &st, true);
  EXPECT_TRUE(with.overlay.has_value());
  EXPECT_EQ(with.score, r.score);
  EXPECT_EQ(with.details, r.details);
}

TEST_F(Crane, GlobalTermOnlyWithBetaBankAndStatistics) {
  const cv::Mat bank = (cv::Mat_<float>(3, 2) << 0, 0, 3, 4, 6, 8);
  struct Case {
    const char* name;
    Json beta;
    bool bank;
    Json global_stat;
    bool applied;
    Json shown_beta;
  };
  const Json gs = {{"g_min", 0.0}, {"g_max", 10.0}};
  // The term needs a positive beta, a bank and non-empty statistics together; if one is missing,
  // the fused score is used alone. A positive beta is reported even when the term could not be
  // applied, while zero, negative and null are all reported as null.
  const Case cases[] = {
      {"beta 0", 0.0, true, gs, false, nullptr},
      {"beta 0.4 without bank", 0.4, false, gs, false, 0.4},
      {"beta 0.4 without statistics", 0.4, true, nullptr, false, 0.4},
      {"beta 0.4 with empty statistics", 0.4, true, Json::object(), false, 0.4},
      {"negative beta", -0.2, true, gs, false, nullptr},
      {"beta none", nullptr, true, gs, false, nullptr},
      {"beta 0.5 applies", 0.5, true, gs, true, 0.5},
  };
  for (const Case& k : cases) {
    // Where the term is not applied, the scripted CLS row stays in the queue. A new fake keeps it
    // out of the next case.
    fake = test::install_fake();
    ModelState st = fewshot_state(0.5, {{"global_beta", k.beta}, {"global_stat", k.global_stat}});
    if (k.bank) st.arrays["cls_bank"] = bank;
    fake->queue_scores_tr(0.5, 0.5);
    script_cls({{0, 0}});  // distances 0, 5, 10: k = 5 averages all three -> 5 -> g 0.5
    const InspectionResult r = c.inspect(grey_image(90), &st, false);
    EXPECT_EQ(fake->count("encode_cls"), k.applied ? 1 : 0) << k.name;
    EXPECT_EQ(r.details["global_beta"], k.shown_beta) << k.name;
    const double fused = detail::fuse_scalar(0.5, 0.5, st.params["fusion_stat"], 0.3);
    if (k.applied) {
      EXPECT_EQ(r.details["global_score"], 0.5) << k.name;
      // The term is a weighted mean, (1 - beta) x fused + beta x g, so the score stays on the
      // scale of the threshold.
      EXPECT_EQ(r.score, py::round_to(fused * 0.5 + 0.5 * 0.5, 4)) << k.name;
    } else {
      EXPECT_TRUE(r.details["global_score"].is_null()) << k.name;
      EXPECT_EQ(r.score, py::round_to(fused, 4)) << k.name;
    }
  }
}

TEST_F(Crane, EntryPointsChooseTheModeAndKeepTheirOrder) {
  // Arrays but a persisted fewshot false: zero-shot.
  ModelState off = fewshot_state(0.5, {{"fewshot", false}});
  c.inspect(grey_image(90), &off, false);
  // The complete call log is compared: one predict, and no few-shot call despite the stored
  // memory.
  EXPECT_EQ(fake->calls(), std::vector<std::string>{"predict"});
  // A runner that cannot make an engine: the ERROR result, with the runner's text.
  ModelState broken = zeroshot_state(0.5);
  // The fake's factory throws for this variant, so the failure happens while the engine is looked
  // up, before any scoring.
  broken.params["variant"] = "broken";
  const InspectionResult r = c.inspect(grey_image(90), &broken, true);
  EXPECT_EQ(r.verdict, Verdict::ERROR);
  EXPECT_EQ(r.module, "crane");
  EXPECT_EQ(r.details["error"], BROKEN);
  // The image is checked first: its error reaches the caller even with a broken runner.
  const int dims4[] = {2, 2, 2, 2};
  for (const cv::Mat& bad : {cv::Mat(), cv::Mat(4, dims4, CV_8U, cv::Scalar(0))}) {
    // Bad input throws, whereas an engine failure comes back as an ERROR result. Callers of
    // inspect must be ready for both.
    EXPECT_THROW(c.inspect(bad, &broken, false), ValueError);
    EXPECT_THROW(c.inspect(bad, nullptr, false), ValueError);
  }
  // teach looks the engine up first: a broken runner wins over invalid images.
  EXPECT_THROW(c.teach({cv::Mat()}, Json{{"variant", "broken"}}), CraneError);
  // One invalid image among good ones: the check's error before any image is scored.
  fake = test::install_fake();
  // The bad image is the second of three, so the empty call log below shows that the whole list is
  // checked before the first image is scored.
  EXPECT_THROW(c.teach({grey_image(1), cv::Mat(), grey_image(2)}, Json::object()), ValueError);
  EXPECT_TRUE(fake->calls().empty());
  // fewshot false with images: zero-shot statistics from those images.
  const ModelState zs = c.teach(images(2), Json{{"fewshot", false}});
  EXPECT_EQ(zs.params["n_good"], 2);
  EXPECT_EQ(fake->calls(), (std::vector<std::string>{"predict", "predict"}));
  // A few-shot state without its statistics: a key error reaches the caller.
  ModelState no_stat = fewshot_state(0.5);
  no_stat.params.erase("fusion_stat");
  EXPECT_THROW(c.inspect(grey_image(90), &no_stat, false), KeyError);
}

TEST_F(Crane, CalibrationOfAZeroshotState) {
  struct Case {
    const char* name;
    std::vector<double> good, defect;
    double threshold;
    Json record;
  };
  // Without samples the threshold becomes 0.5 and does not stay at the taught 0.42. With defects
  // alone it is the lowest defect score. In the separated case 0.3, the highest good score,
  // rejects both defects and no good image, so J = 1 - 0 = 1; the threshold is that good score and
  // not a midpoint between the groups.
  const Case cases[] = {
      {"no samples", {}, {}, 0.5, {{"method", "good_only"}, {"n_good", 0}, {"n_defect", 0}}},
      {"defect only", {}, {0.6, 0.8}, 0.6, {{"method", "defect_only"}, {"n_good", 0}, {"n_defect", 2}}},
      {"separated", {0.1, 0.2, 0.3}, {0.5, 0.9}, 0.3,
       {{"method", "youden"}, {"youden_j", 1.0}, {"n_good", 3}, {"n_defect", 2}, {"good_max", 0.3}, {"defect_min", 0.5}}},
  };
  for (const Case& k : cases) {
    // A manual threshold of 0.42 matches none of the calibrated results, so the saved
    // teach_threshold cannot be mistaken for one of them.
    ModelState st = c.teach({}, Json{{"threshold", 0.42}});
    const std::vector<std::string> before = keys_of(st.params);
    // Good images are scored before defects, so the scripts are queued in that order.
    for (double s : k.good) fake->queue_predict_score(s);
    for (double s : k.defect) fake->queue_predict_score(s);
    ModelState& same = c.calibrate_threshold(st, images(static_cast<int>(k.good.size())),
                                             images(static_cast<int>(k.defect.size())));
    // Calibration changes the state it is given and returns a reference to it, not a copy.
    EXPECT_EQ(&same, &st);
    EXPECT_NEAR(st.threshold, k.threshold, 1e-12) << k.name;
    std::vector<std::string> expected = before;
    for (const char* key : {"teach_threshold", "calibration", "n_defect", "cal_good_scores", "defect_scores"})
      expected.push_back(key);
    EXPECT_EQ(keys_of(st.params), expected) << k.name;  // threshold_source keeps its place
    EXPECT_EQ(st.params["teach_threshold"], 0.42);
    EXPECT_EQ(py::json_dumps(st.params["calibration"]), py::json_dumps(k.record)) << k.name;
    // The source reads "youden" for all three methods; the method actually used is in the
    // calibration record.
    EXPECT_EQ(st.params["threshold_source"], "youden");
    EXPECT_EQ(st.params["n_defect"], k.defect.size());
    EXPECT_EQ(st.params["cal_good_scores"].size(), k.good.size());
    EXPECT_EQ(st.params["defect_scores"].size(), k.defect.size());
  }
  // With a threshold of 0.6 from the defect-only case, the defect that scored 0.6 inspects OK.
  ModelState st = zeroshot_state(0.6);
  fake->queue_predict_score(0.6);
  // The strict comparison applies here as well: a score equal to the threshold is not above it.
  EXPECT_EQ(c.inspect(grey_image(9), &st, false).verdict, Verdict::OK);
}

TEST_F(Crane, CalibratingTwiceKeepsTheTaughtThresholdAndFailuresChangeNothing) {
  ModelState st = c.teach({}, Json{{"threshold", 0.42}});
  for (double s : {0.1, 0.2, 0.3, 0.5, 0.9}) fake->queue_predict_score(s);
  c.calibrate_threshold(st, images(3), images(2));
  // Good 0.1 and 0.4, defects 0.3 and 0.5. A threshold of 0.1 rejects both defects and one good
  // image, J = 1 - 0.5 = 0.5; 0.4 rejects one defect and no good image, also 0.5. The tie goes to
  // the lower threshold, 0.1.
  for (double s : {0.1, 0.4, 0.3, 0.5}) fake->queue_predict_score(s);
  c.calibrate_threshold(st, images(2), images(2));
  // Still the taught value, not the 0.3 of the first calibration: the original is saved once and
  // then left alone.
  EXPECT_EQ(st.params["teach_threshold"], 0.42);
  EXPECT_NEAR(st.threshold, 0.1, 1e-12);
  EXPECT_EQ(st.params["calibration"]["youden_j"], 0.5);
  EXPECT_EQ(st.params["cal_good_scores"], (Json{0.1, 0.4}));

  const std::string kept = py::json_dumps(st.params);
  const double kept_threshold = st.threshold;
  EXPECT_THROW(c.calibrate_threshold(st, {grey_image(1), cv::Mat()}, images(1)), ValueError);
  // This script fails on the first good image, after the input check has passed. The state must
  // therefore be written only when all samples have been scored.
  fake->queue_predict([](const cv::Mat&) -> std::pair<double, cv::Mat> { throw CraneError("fake: engine failed"); });
  EXPECT_THROW(c.calibrate_threshold(st, images(2), images(1)), CraneError);
  EXPECT_EQ(py::json_dumps(st.params), kept);
  EXPECT_EQ(st.threshold, kept_threshold);
}

TEST_F(Crane, CalibrationUsesTheStatesOwnScore) {
  // A few-shot state without its statistics: the key error comes before any image is scored.
  ModelState no_stat = fewshot_state(0.5);
  no_stat.params.erase("fusion_stat");
  EXPECT_THROW(c.calibrate_threshold(no_stat, images(1), images(1)), KeyError);
  EXPECT_TRUE(fake->calls().empty());
  // Memory but fewshot false: the zero-shot score.
  ModelState off = fewshot_state(0.5, {{"fewshot", false}});
  c.calibrate_threshold(off, images(1), images(1));
  // One call for the good sample and one for the defect, both zero-shot.
  EXPECT_EQ(fake->calls(), (std::vector<std::string>{"predict", "predict"}));
  // With the global term the sample scores are the scores inspection gives.
  fake = test::install_fake();
  script_teach({0.2, 0.4, 0.3}, {0.1, 0.3, 0.2});
  ModelState st = c.teach(images(3), Json{{"global_beta", 0.5}});
  ASSERT_TRUE(st.arrays.count("cls_bank"));
  // Copied before calibrating, because the call below changes `st` itself; the comparison needs
  // the state as it was taught.
  const ModelState taught = st;
  c.calibrate_threshold(st, {grey_image(120)}, {grey_image(250)});
  // Compared exactly, so sample scores must be rounded as inspection rounds its score and must
  // include the global term.
  EXPECT_EQ(st.params["cal_good_scores"][0], c.inspect(grey_image(120), &taught, false).score);
  EXPECT_EQ(st.params["defect_scores"][0], c.inspect(grey_image(250), &taught, false).score);
  // Three teaching images, two calibration samples and the two inspections above; each is encoded
  // once.
  EXPECT_EQ(fake->count("encode_cls"), 3 + 2 + 2);
}

TEST_F(Crane, SavedAndLoadedStatesJudgeBitForBit) {
  ostra::test::TempDir dir;
  // The last frame is 48 high and 40 wide, so a swap of height and width would show in the
  // overlay.
  const std::vector<cv::Mat> frames = {grey_image(60), grey_image(120), grey_image(200), grey_image(250, 48, 40)};
  std::vector<ModelState> states;
  // The four states cover zero-shot, plain few-shot, few-shot with the global term and a
  // calibrated state. Nothing is scripted, so the fake computes its answers from the pixels and
  // gives the same ones before and after loading.
  states.push_back(c.teach(images(3), Json{{"fewshot", false}}));
  states.push_back(c.teach(images(4), Json::object()));
  states.push_back(c.teach(images(4), Json{{"global_beta", 0.5}, {"cal_method", "adaptive"}}));
  ASSERT_TRUE(states.back().arrays.count("cls_bank"));
  ModelState calibrated = c.teach(images(4), Json::object());
  c.calibrate_threshold(calibrated, images(2), {grey_image(250)});
  states.push_back(calibrated);
  for (std::size_t i = 0; i < states.size(); ++i) {
    const auto folder = dir / std::to_string(i);
    save_model_state(states[i], folder);
    const ModelState loaded = load_model_state(folder, "crane");
    EXPECT_EQ(py::json_dumps(loaded.params), py::json_dumps(states[i].params)) << i;
    // Exact equality on purpose: a change in the last bit could turn the verdict of a score that
    // lies on the threshold.
    EXPECT_EQ(loaded.threshold, states[i].threshold) << i;
    for (const cv::Mat& f : frames) {
      // Overlays are requested so that the drawn images are compared as well as the numbers.
      const InspectionResult a = c.inspect(f, &states[i], true), b = c.inspect(f, &loaded, true);
      EXPECT_EQ(a.verdict, b.verdict) << i;
      EXPECT_EQ(a.score, b.score) << i;
      EXPECT_EQ(py::json_dumps(a.details), py::json_dumps(b.details)) << i;
      EXPECT_EQ(a.overlay, b.overlay) << i;
    }
  }
}

TEST_F(Crane, TwelveMemoryLayersKeepTheirOrderThroughAFile) {
  // Twelve layers reach two-digit names. Sorted as text, memory_10 and memory_11 come before
  // memory_2, so the layers must be put in order by number.
  script_teach({0.2, 0.4}, {0.1, 0.3}, 12);
  const ModelState st = c.teach(images(2), Json::object());
  ostra::test::TempDir dir;
  save_model_state(st, dir.path());
  const std::vector<cv::Mat> memory = detail::memory_from_state(load_model_state(dir.path(), "crane"));
  ASSERT_EQ(memory.size(), 12u);
  // Layer l was filled with the value l, so its first element shows whether it came back in its
  // place.
  for (int l = 0; l < 12; ++l) EXPECT_EQ(memory[static_cast<std::size_t>(l)].at<float>(0, 0), static_cast<float>(l));
}

}  // namespace
}  // namespace ostra::crane
