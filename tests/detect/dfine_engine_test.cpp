// The D-FINE runner on real ONNX Runtime sessions of tiny generated stand-ins (see
// tools/make_test_models.py --dfine): (a) scores are the input planes' means and boxes come
// from orig_target_sizes, (b) constant scores at the threshold's edge and fractional boxes,
// (c) a float16 input, (d) two outputs, (e) kept queries that cannot be cast, (f) outputs of
// unequal length.
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "ostra/core/logging.h"
#include "ostra/inspection/detect/dfine_engine.h"
#include "ostra/inspection/ort_runtime.h"
#include "ostra/weights.h"
#include "support/support.h"
#include "support/test_models.h"

namespace ostra::detect {
namespace {

namespace fs = std::filesystem;
const char* const CPU = "CPUExecutionProvider";

// The models, once per process, in <tmp>/weights/detect; the weights lookup and the cache root
// point into the same temporary folder for the whole run (runners are cached for the process).
const fs::path* models() {
  static test::TempDir* dir = nullptr;
  // A static initialiser runs once, even with several callers, and its result is remembered, so a
  // failed generation is not tried again. The environment variables are set here because tests
  // call models() before they ask for a runner.
  static bool ok = [] {
    if (!test::debian_python("numpy,onnx")) return false;
    dir = new test::TempDir();  // lives until the process ends: the cached runners point into it
    fs::create_directories(*dir / "weights/detect");
    if (!test::generate_models(*dir / "weights/detect", "--dfine")) return false;
    setenv("OSTRA_WEIGHTS_DIR", (*dir / "weights").c_str(), 1);
    setenv("OSTRA_CACHE_DIR", (*dir / "cache").c_str(), 1);
    return true;
  }();
  // This must stay below `ok`: its initialiser dereferences `dir`, which is assigned while `ok` is
  // being computed.
  static fs::path detect = ok ? *dir / "weights/detect" : fs::path();
  return ok ? &detect : nullptr;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and has to
// leave the test body itself. It also declares `dir` for the test; the cast quiets the warning
// where it goes unused.
#define NEED_MODELS()                                                                    \
  const fs::path* dir = models();                                                       \
  if (dir == nullptr) GTEST_SKIP() << "needs /usr/bin/python3 with onnx (python3-onnx)"; \
  (void)dir

// The key is the device that was asked for, such as "auto" or "cuda", not the one the session
// ended on. The same model may therefore appear under several keys.
bool in_snapshot(const std::string& model, const std::string& key) {
  for (const RunnerInfo& r : cache_snapshot())
    if (r.model == model && r.device_key == key) return true;
  return false;
}

// The message of the DetectError `f` throws ("" and a test failure when it throws none).
template <typename F>
std::string detect_error(F&& f) {
  // Only DetectError is caught. Another exception type passes through and fails the test, so a
  // matching message also proves the type.
  try {
    f();
  } catch (const DetectError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no DetectError";
  return "";
}

TEST(Coco80, CocoOwnWordingByZeroBasedLabel) {
  // Labels count from 0 without gaps, so "tv" is 62 and not COCO's category id 72. The spots
  // include names that other label lists word differently, such as "couch" for sofa and "airplane"
  // for aeroplane.
  const std::pair<int, const char*> spots[] = {
      {0, "person"}, {1, "bicycle"}, {2, "car"},     {3, "motorcycle"},  {4, "airplane"},   {9, "traffic light"},
      {39, "bottle"}, {57, "couch"}, {62, "tv"},     {78, "hair drier"}, {79, "toothbrush"},
  };
  ASSERT_EQ(COCO80.size(), 80u);
  for (auto [label, name] : spots) EXPECT_EQ(COCO80[static_cast<std::size_t>(label)], name) << label;
}

// The list of offered providers comes from a callable, so both kinds of host can be played on one
// machine. The wish is case-sensitive: "cuda" without the provider warns, while "CUDA" goes to the
// CPU silently. No wish at all takes CUDA when it is offered.
TEST(Providers, CudaWishWithoutTheCudaProviderWarnsThroughTheSeam) {
  const std::vector<std::string> cpu_only = {CPU};
  struct Case {
    std::optional<std::string> device;
    std::vector<std::string> offered;
    std::vector<std::string> expected;
    bool warns;
  };
  const Case cases[] = {
      {"cuda", cpu_only, cpu_only, true},
      {"CUDA", cpu_only, cpu_only, false},
      {std::nullopt, {"CUDAExecutionProvider", CPU}, {"CUDAExecutionProvider", CPU}, false},
      {"cpu", {"CUDAExecutionProvider", CPU}, cpu_only, false},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case keeps one case's warning out of the next one's list.
    LogCapture logs;
    EXPECT_EQ(detail::providers(c.device, [&] { return c.offered; }), c.expected) << c.device.value_or("<none>");
    const auto warnings = logs.messages("ostra.detect.dfine", spdlog::level::warn);
    EXPECT_EQ(warnings, c.warns ? std::vector<std::string>{"CUDA requested but onnxruntime-gpu is not installed; running on CPU"}
                                : std::vector<std::string>{})
        << c.device.value_or("<none>");
  }
}

TEST(Detect, ModelASeesRgbPlanesOverTwoFiftyFiveAndTheSizeWidthFirst) {
  NEED_MODELS();
  DfineDetector& d = get_detector("dfine_a.onnx", "cpu");
  EXPECT_FALSE(d.image_is_float16());
  EXPECT_EQ(d.names.size(), 80u);
  EXPECT_EQ(d.names.at(62), "tv");
  // The channels differ so that a missing BGR to RGB swap shows: person must score 250 / 255 =
  // 0.98 from the red plane, and a swap left out would give it 10 / 255. The image is not square,
  // which likewise exposes height and width passed in the wrong order.
  const cv::Mat img(200, 320, CV_8UC3, cv::Scalar(10, 100, 250));  // B, G, R
  const auto all = d.detect(img, 0.0);
  ASSERT_EQ(all.size(), 3u);
  const char* names[] = {"person", "bicycle", "car"};
  const double means[] = {250 / 255.0, 100 / 255.0, 10 / 255.0};  // R, G, B planes in this order
  for (int q = 0; q < 3; ++q) {
    EXPECT_EQ(all[q].cls_id, q);
    EXPECT_EQ(all[q].cls_name, names[q]);
    EXPECT_NEAR(all[q].conf, means[q], 1e-3);  // a float32 mean over 409600 samples
    EXPECT_EQ(all[q].xyxy, (std::array<int, 4>{q, q, 320, 200}));
    EXPECT_FALSE(all[q].obb.has_value());
  }
  // Only the red plane's 0.98 reaches 0.5; green is 100 / 255 = 0.39 and blue 0.04. Thresholding
  // must not alter the detection that stays.
  const auto kept = d.detect(img, 0.5);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], all[0]);
  EXPECT_TRUE(d.detect(img, 0.99).empty());  // an empty list is an answer, not an error

  // A single-channel image is accepted and spread over the three planes, so each query scores 51 /
  // 255 = 0.2.
  cv::Mat grey(90, 70, CV_8UC1, cv::Scalar(51));
  const auto g = d.detect(grey, 0.0);
  ASSERT_EQ(g.size(), 3u);
  for (const Detection& det : g) EXPECT_NEAR(det.conf, 0.2, 1e-3);
  EXPECT_EQ(g[2].xyxy, (std::array<int, 4>{2, 2, 70, 90}));
}

TEST(Detect, ThresholdInTheScoresOwnTypeAndTruncatedBoxes) {
  NEED_MODELS();
  DfineDetector& d = get_detector("dfine_b.onnx", "cpu");
  const cv::Mat img(48, 64, CV_8UC3, cv::Scalar::all(7));
  // The neighbouring float32 value below 0.25, held as a double. It tells apart a comparison made
  // in float32 from one made in double.
  const double below = std::nextafter(0.25f, 0.0f);
  struct Case {
    double conf;
    std::vector<std::string> names;
  };
  // The threshold is rounded to the scores' type before comparing. 1.0000001 becomes the next
  // float32 above 1, about 1.00000012, so even the score of exactly 1.0 fails. Labels without a
  // name, here 80 and -1, are reported as their number in text.
  const Case cases[] = {
      {0.25, {"80", "tv"}},                // equal to the threshold passes
      {0.2500000001, {"80", "tv"}},        // rounds to 0.25f before the comparison
      {below, {"80", "-1", "tv"}},         // the float just below 0.25 passes at its own value
      {0.0, {"80", "-1", "tv"}},           // every non-negative score
      {1.0, {"tv"}},
      {1.0000001, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const Detection& det : d.detect(img, c.conf)) got.push_back(det.cls_name);
    EXPECT_EQ(got, c.names) << "conf " << c.conf;
  }
  const auto all = d.detect(img, 0.0);
  EXPECT_EQ(all[0].cls_id, 80);
  EXPECT_EQ(all[1].cls_id, -1);
  EXPECT_EQ(all[0].conf, 0.25);
  EXPECT_EQ(all[1].conf, below);
  for (const Detection& det : all) EXPECT_EQ(det.xyxy, (std::array<int, 4>{0, 12, -3, 10000}));  // not clamped
  // The overlap argument changes nothing: the three identical boxes all remain, so no suppression
  // of overlapping boxes takes place.
  for (double iou : {0.0, 0.45, 1.0}) EXPECT_EQ(d.detect(img, 0.0, iou), all) << "iou " << iou;
}

TEST(Detect, NoElementsIsNotAnImage) {
  NEED_MODELS();
  DfineDetector& d = get_detector("dfine_a.onnx", "cpu");
  // Three forms of "no elements": a default matrix, a three-dimensional one with a zero size, and
  // a two-dimensional one without rows. Checking just one dimension would miss some of them.
  const int empty3[] = {0, 640, 3};
  const cv::Mat cases[] = {cv::Mat(), cv::Mat(3, empty3, CV_8U), cv::Mat(0, 640, CV_8UC3)};
  for (const cv::Mat& m : cases)
    EXPECT_EQ(detect_error([&] { d.detect(m); }), "detect input is empty or not an ndarray");
  // A layout the preparation refuses reaches the caller as the preparation's own error.
  EXPECT_THROW(d.detect(cv::Mat(10, 10, CV_16UC3, cv::Scalar::all(1))), ValueError);
}

TEST(Detect, Float16InputModelGetsAHalfTensor) {
  NEED_MODELS();
  DfineDetector& half = get_detector("dfine_c.onnx", "cpu");
  EXPECT_TRUE(half.image_is_float16());
  // The same picture goes through the float32 model for reference. Scores may differ by rounding,
  // but boxes must be equal, because they come from the image size and not from the float16
  // pixels.
  const cv::Mat img(120, 160, CV_8UC3, cv::Scalar(30, 140, 220));
  const auto got = half.detect(img, 0.0);
  const auto want = get_detector("dfine_a.onnx", "cpu").detect(img, 0.0);
  ASSERT_EQ(got.size(), 3u);
  for (int q = 0; q < 3; ++q) {
    EXPECT_NEAR(got[q].conf, want[q].conf, 1e-3);  // float16 keeps about three digits
    EXPECT_EQ(got[q].xyxy, want[q].xyxy);
  }
}

// For dfine_e the falling threshold lets in more queries, and the error names the first kept one
// that cannot be cast. At 0.99 that is query 3, whose label is 2^40; at 0.92 query 1 comes before
// it with a box value near 1e20; at 0.85 query 0 comes first with NaN.
TEST(Detect, BrokenOutputsAreInferenceFailuresAndTheRunnerStaysUsable) {
  NEED_MODELS();
  const cv::Mat img(32, 32, CV_8UC3, cv::Scalar::all(200));
  struct Case {
    const char* model;
    double conf;
    const char* message;
  };
  const Case cases[] = {
      {"dfine_d.onnx", 0.0, "detect inference failed: the model gives 2 outputs; expected 3 (labels, boxes, scores)"},
      {"dfine_f.onnx", 0.0,
       "detect inference failed: the outputs disagree in their number of queries: labels 4, boxes 3, scores 3"},
      {"dfine_e.onnx", 0.99, "detect inference failed: query 3: label 1099511627776 cannot be cast to an integer"},
      {"dfine_e.onnx", 0.92, "detect inference failed: query 1: box value 1.0000000200408773e+20 cannot be cast to an integer"},
      {"dfine_e.onnx", 0.85, "detect inference failed: query 0: box value nan cannot be cast to an integer"},
  };
  for (const Case& c : cases) {
    DfineDetector& d = get_detector(c.model, "cpu");
    // The second call must fail with the same message, which shows that the first failure did not
    // change the runner's state.
    for (int twice = 0; twice < 2; ++twice) EXPECT_EQ(detect_error([&] { d.detect(img, c.conf); }), c.message);
  }
  // A query that is not kept is never cast: its NaN box is no error.
  EXPECT_TRUE(get_detector("dfine_e.onnx", "cpu").detect(img, 1.01).empty());
}

TEST(KeepQueries, Float64AndFloat16ScoresCompareInTheirOwnType) {
  const std::int64_t labels[] = {0, 1};
  const float boxes[] = {1.9f, 2, 3, 4, 5, 6, 7, 8};
  // As float32 both values would be 0.25 and both queries would pass. Compared as doubles, only
  // the second reaches the threshold.
  const double scores64[] = {0.25, 0.2500000001};
  const cv::float16_t scores16[] = {cv::float16_t(0.25f), cv::float16_t(0.5f)};
  std::map<int, std::string> names{{0, "person"}};
  detail::Outputs o;
  o.queries = 2;
  // The outputs are pointer and length pairs over the arrays above, with four box values for each
  // query. The arrays must outlive `o`.
  o.labels_i64 = {labels, 2};
  o.boxes_f32 = {boxes, 8};
  o.scores_f64 = {scores64, 2};
  auto kept = detail::keep_queries(o, 0.2500000001, names);  // no float32 rounding for doubles
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].cls_name, "1");
  EXPECT_EQ(kept[0].xyxy, (std::array<int, 4>{5, 6, 7, 8}));
  // The float64 scores are cleared before the float16 ones are set, so that `o` carries scores of
  // one type at a time.
  o.scores_f64 = {};
  o.scores_f16 = {scores16, 2};
  // Near 0.25 float16 values lie about 0.00024 apart, so 0.2500001 becomes 0.25 and the first
  // query passes as well.
  kept = detail::keep_queries(o, 0.2500001, names);  // rounds to 0.25 in float16
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].cls_name, "person");
  EXPECT_EQ(kept[0].xyxy[0], 1);
}

// No device, an empty one and "auto" share a key and so give the same object. "cpu" is a key of
// its own and gets a second runner, even though both run on the CPU here.
TEST(GetDetector, OneRunnerPerModelAndDeviceKey) {
  NEED_MODELS();
  DfineDetector& a = get_detector();
  EXPECT_EQ(&get_detector(), &a);
  EXPECT_EQ(&get_detector(DEFAULT_WEIGHTS, ""), &a);
  EXPECT_EQ(&get_detector(DEFAULT_WEIGHTS, "auto"), &a);
  DfineDetector& cpu = get_detector(DEFAULT_WEIGHTS, "cpu");
  EXPECT_NE(&cpu, &a);
  EXPECT_EQ(cpu.device, "cpu");
  EXPECT_EQ(a.model, DEFAULT_WEIGHTS);
  EXPECT_TRUE(in_snapshot(DEFAULT_WEIGHTS, "auto"));
  EXPECT_TRUE(in_snapshot(DEFAULT_WEIGHTS, "cpu"));
  for (const RunnerInfo& r : cache_snapshot()) {
    EXPECT_EQ(r.provider, CPU) << r.model;  // no GPU here
    EXPECT_EQ(r.device, "cpu");
  }
  EXPECT_TRUE(available());
  EXPECT_TRUE(is_available("dfine_b.onnx"));
}

TEST(GetDetector, CudaWishedOnThisHostEndsOnCpuWithTheWarning) {
  NEED_MODELS();
  const auto offered = ort::available_providers();
  // The warning depends on the host. If the runtime lists CUDA but the session still comes up on
  // the CPU, the text names a missing CUDA runtime; if it is not listed, the text names the
  // missing package. The runner works on the CPU either way.
  const bool cuda_listed = std::find(offered.begin(), offered.end(), "CUDAExecutionProvider") != offered.end();
  LogCapture logs;
  DfineDetector& d = get_detector("dfine_a.onnx", "cuda");
  EXPECT_EQ(d.provider, CPU);
  EXPECT_EQ(d.device, "cpu");
  EXPECT_TRUE(in_snapshot("dfine_a.onnx", "cuda"));
  const std::string expected =
      cuda_listed ? "CUDAExecutionProvider requested but CPUExecutionProvider is in use — CUDA runtime (cuBLAS/cuDNN) may be missing"
                  : "CUDA requested but onnxruntime-gpu is not installed; running on CPU";
  EXPECT_EQ(logs.messages("ostra.detect.dfine", spdlog::level::warn), std::vector<std::string>{expected});
  EXPECT_EQ(d.detect(cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(255)), 0.5).size(), 3u);  // and it runs
}

TEST(GetDetector, EightThreadsAtOnceLoadOneSession) {
  NEED_MODELS();
  // A copy under a new name guarantees that no earlier test has cached this model, so the threads
  // really compete for the first load.
  fs::copy_file(*dir / "dfine_a.onnx", *dir / "crowd.onnx", fs::copy_options::overwrite_existing);
  LogCapture logs;
  std::vector<DfineDetector*> got(8, nullptr);
  {
    // The threads spin until the flag is set, so they enter get_detector at nearly the same
    // moment. The flag is declared before them and outlives them; the closing brace joins them,
    // after which `got` can be read. Each thread writes only its own slot.
    std::atomic<bool> go{false};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        got[t] = &get_detector("crowd.onnx", "cpu");
      });
    go = true;
  }
  for (DfineDetector* p : got) EXPECT_EQ(p, got[0]);
  int entries = 0;
  for (const RunnerInfo& r : cache_snapshot()) entries += r.model == "crowd.onnx";
  EXPECT_EQ(entries, 1);
  // Equal pointers alone would not reveal a second session that was built and thrown away. A
  // single load message does.
  EXPECT_EQ(logs.messages("ostra.detect.dfine", spdlog::level::info),
            std::vector<std::string>{"D-FINE ONNX loaded: crowd.onnx (CPUExecutionProvider)"});
}

TEST(GetDetector, SnapshotAnswersWhileALoadIsHeldOpen) {
  NEED_MODELS();
  fs::copy_file(*dir / "dfine_a.onnx", *dir / "held.onnx", fs::copy_options::overwrite_existing);
  std::atomic<bool> entered{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The hook holds the load of this one model open until released; other models pass straight
  // through. It captures locals by reference, so it has to be removed before the test returns.
  detail::set_construction_hook([&](const std::string& model, const std::string&) {
    if (model != "held.onnx") return;
    entered = true;
    released.wait_for(std::chrono::seconds(30));  // hang guard should the test fail before releasing
  });
  std::jthread loader([] { get_detector("held.onnx", "cpu"); });
  const bool held = test::wait_until([&] { return entered.load(); }, std::chrono::seconds(20));
  // The snapshot runs on its own thread so that, if it did block on the load, the test would see a
  // timeout instead of hanging.
  std::future<std::vector<RunnerInfo>> snap = std::async(std::launch::async, [] { return cache_snapshot(); });
  const bool answered = snap.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Release, join and hook removal come before the assertions, because a failing ASSERT returns at
  // once and would leave the hook pointing at dead locals.
  release.set_value();
  loader.join();
  detail::set_construction_hook(nullptr);
  ASSERT_TRUE(held);
  ASSERT_TRUE(answered) << "the snapshot waited for the load";
  for (const RunnerInfo& r : snap.get()) EXPECT_NE(r.model, "held.onnx");  // not there until complete
  EXPECT_TRUE(in_snapshot("held.onnx", "cpu"));
}

TEST(GetDetector, MissingFileLeavesNoEntryAndIsRetried) {
  NEED_MODELS();
  fs::remove(*dir / "late.onnx");
  EXPECT_FALSE(is_available("late.onnx"));
  // The expected text is taken from the weights lookup itself, so the test checks that
  // get_detector passes that message on unchanged, with the original exception nested inside.
  std::string expected;
  try {
    weights::model_path("detect", "late.onnx");
  } catch (const weights::WeightsNotFound& e) {
    expected = e.what();
  }
  ASSERT_FALSE(expected.empty());
  try {
    get_detector("late.onnx", "cpu");
    FAIL() << "a missing model file was accepted";
  } catch (const DetectError& e) {
    EXPECT_EQ(std::string(e.what()), expected);
    EXPECT_THROW(std::rethrow_if_nested(e), weights::WeightsNotFound);
  }
  EXPECT_FALSE(in_snapshot("late.onnx", "cpu"));
  // Once the file appears, the same call must succeed: a failed load is not remembered.
  fs::copy_file(*dir / "dfine_a.onnx", *dir / "late.onnx");
  EXPECT_TRUE(is_available("late.onnx"));
  EXPECT_EQ(get_detector("late.onnx", "cpu").provider, CPU);
  EXPECT_TRUE(in_snapshot("late.onnx", "cpu"));
}

TEST(GetDetector, ModelThatIsNoPlainFileNameIsRefusedBeforeAnyLookup) {
  NEED_MODELS();
  // A real model one folder up and below: a lookup that joined the name would find them.
  fs::copy_file(*dir / "dfine_a.onnx", dir->parent_path() / "x.onnx", fs::copy_options::overwrite_existing);
  fs::create_directories(*dir / "sub");
  fs::copy_file(*dir / "dfine_a.onnx", *dir / "sub/x.onnx", fs::copy_options::overwrite_existing);
  // The list covers both kinds of separator, an absolute path, the two dot names and the empty
  // name. The backslash is refused on this platform too, although it is an ordinary character in
  // file names here.
  const std::string bad[] = {"../x.onnx", "sub/x.onnx", "sub\\x.onnx", (*dir / "dfine_a.onnx").string(), ".", "..", ""};
  for (const std::string& model : bad) {
    EXPECT_FALSE(is_available(model)) << model;
    const std::string msg = detect_error([&] { get_detector(model, "cpu"); });
    EXPECT_NE(msg.find("is not a plain file name"), std::string::npos) << model << ": " << msg;
    EXPECT_FALSE(in_snapshot(model, "cpu")) << model;
  }
}

TEST(GetDetector, DamagedFileFailsWithOnnxRuntimeError) {
  NEED_MODELS();
  // An unreadable model surfaces as ONNX Runtime's own exception and is not wrapped in
  // DetectError, so callers that catch only DetectError will not see it.
  EXPECT_THROW(get_detector("dfine_damaged.onnx", "cpu"), Ort::Exception);
  EXPECT_FALSE(in_snapshot("dfine_damaged.onnx", "cpu"));
}

TEST(Detect, ConcurrentDetectOnOneRunner) {
  NEED_MODELS();
  DfineDetector& d = get_detector("dfine_a.onnx", "cpu");
  const cv::Mat img(240, 320, CV_8UC3, cv::Scalar(20, 120, 220));
  const auto want = d.detect(img, 0.0);
  std::atomic<int> same{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        // Each comparison adds 1 when the result equals the single-threaded one, so 4 threads
        // times 5 rounds must give 20. The counter is atomic because the threads share it, and the
        // block joins them before it is read.
        for (int i = 0; i < 5; ++i) same += d.detect(img, 0.0) == want;
      });
  }
  EXPECT_EQ(same.load(), 20);
}

// Runs in a child process whose ONNX Runtime cannot be found (the library, once loaded, stays).
TEST(OrtMissingChild, DetectorReportsReinstall) {
  // The environment variable is set by the parent test below. In a normal run this test skips,
  // since the library may already be loaded in the process.
  if (std::getenv("OSTRA_DETECT_ORT_MISSING") == nullptr) GTEST_SKIP() << "runs only as the child of OrtMissing";
  NEED_MODELS();
  EXPECT_TRUE(is_available("dfine_a.onnx"));  // answered without ONNX Runtime
  EXPECT_FALSE(ort::is_loaded());
  try {
    get_detector("dfine_a.onnx", "cpu");
    FAIL() << "constructed without ONNX Runtime";
  } catch (const DetectError& e) {
    EXPECT_STREQ(e.what(), "onnxruntime is required. Reinstall: scripts/setup");
    // The short message tells the user what to do, while the path that was tried is found in the
    // nested exception, which describe() includes.
    EXPECT_NE(describe(e).find("/nonexistent/libonnxruntime.so.1"), std::string::npos) << describe(e);
    EXPECT_THROW(std::rethrow_if_nested(e), ort::RuntimeUnavailable);
  }
  EXPECT_TRUE(cache_snapshot().empty());
}

// The test starts its own executable again, found through /proc/self/exe, with the variables set
// for that child alone. The filter selects just the child test, so the parent does not start
// itself over and over.
TEST(OrtMissing, DetectorReportsReinstallInChildProcess) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  std::string out;
  const int rc = test::run_command("OSTRA_DETECT_ORT_MISSING=1 OSTRA_ONNXRUNTIME_LIB=/nonexistent/libonnxruntime.so.1 '" +
                                       self.string() + "' --gtest_filter=OrtMissingChild.* 2>&1",
                                   &out);
  EXPECT_EQ(rc, 0) << out;
  // The exit code is also 0 when the child test skips or the filter matches nothing, so the output
  // must confirm that one test really passed.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace ostra::detect
