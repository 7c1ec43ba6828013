// The CRANE runner on real ONNX Runtime sessions of tiny contract models (see
// tools/make_test_models.py --crane): a 4 x 4 grid of patch vectors that are the patches' mean
// normalised R, G, B values, a zero-shot score and map of red / 255. The models live in a
// temporary weights folder for the whole process (engines are cached for the process); these
// tests use train_src "onnx" copies, so they never meet an engine the fake tests cached.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ostra/core/logging.h"
#include "ostra/inspection/modules/crane/runner.h"
#include "ostra/inspection/ort_runtime.h"
#include "ostra/weights.h"
#include "support/support.h"
#include "support/test_models.h"

namespace ostra::crane {
namespace {

namespace fs = std::filesystem;
const char* const CPU = "CPUExecutionProvider";

// Builds the models on the first call and returns the crane folder, or null when Python with numpy
// and onnx is not there or generation fails. Both results are function statics, so a failure is
// remembered too and later tests skip without trying again.
const fs::path* models() {
  static test::TempDir* dir = nullptr;
  static bool ok = [] {
    if (!test::debian_python("numpy,onnx")) return false;
    dir = new test::TempDir();  // lives until the process ends: the cached engines point into it
    fs::create_directories(*dir / "weights/crane");
    if (!test::generate_models(*dir / "weights/crane", "--crane")) return false;
    fs::copy_file(*dir / "weights/crane/crane_cranep_visa.onnx", *dir / "weights/crane/crane_cranep_onnx.onnx");
    // The variable names the folder above "crane", because lookups go by the pair "crane" and file
    // name. It has to be set before the first engine is asked for.
    setenv("OSTRA_WEIGHTS_DIR", (*dir / "weights").c_str(), 1);
    setenv("OSTRA_CACHE_DIR", (*dir / "cache").c_str(), 1);
    return true;
  }();
  // Must come after ok: the initialiser of ok is what fills dir, and dir stays null when Python is
  // missing, so it is dereferenced only on success.
  static fs::path crane = ok ? *dir / "weights/crane" : fs::path();
  return ok ? &crane : nullptr;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and the
// test body needs dir afterwards. Resetting the factory first keeps an engine factory set by
// another test in this process out of these ones.
#define NEED_MODELS()                                                                    \
  detail::set_engine_factory(nullptr);                                                  \
  const fs::path* dir = models();                                                       \
  if (dir == nullptr) GTEST_SKIP() << "needs /usr/bin/python3 with onnx (python3-onnx)"; \
  (void)dir

// Cache entries are named file@size, for example "crane_late_onnx.onnx@336", so a bare file name
// never matches.
bool in_snapshot(const std::string& model) {
  for (const RunnerInfo& r : cache_snapshot())
    if (r.model == model) return true;
  return false;
}

// Runs f and hands back the CraneError text. If nothing is thrown it records a failure but lets
// the caller go on with an empty string; an exception of another type passes through and fails the
// test.
template <typename F>
std::string crane_error(F&& f) {
  try {
    f();
  } catch (const CraneError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no CraneError";
  return "";
}

// What the model sees of an 8-bit channel value of plane c (R = 0).
double normalised(double v, int c) { return (v / 255.0 - CLIP_MEAN[c]) / CLIP_STD[c]; }

// Divides by the product of both lengths, so scaling a vector changes nothing; a zero vector would
// give NaN.
double cosine(const double a[3], const double b[3]) {
  double ab = 0, aa = 0, bb = 0;
  for (int i = 0; i < 3; ++i) {
    ab += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

TEST(CraneRunner, DefaultFileNameAndAvailability) {
  NEED_MODELS();
  EXPECT_EQ(model_file(DEFAULT_VARIANT, DEFAULT_TRAIN_SRC), "crane_cranep_visa.onnx");
  EXPECT_TRUE(is_available());
  EXPECT_FALSE(is_available("cranep", "mvtec"));
}

TEST(CraneRunner, FourOperationsGiveHandComputedValues) {
  NEED_MODELS();
  const CraneEngine& e = get_crane("cranep", "onnx", 336);
  EXPECT_EQ(e.provider, CPU);
  EXPECT_EQ(e.device, "cpu");
  // OpenCV scalars are in B, G, R order while the model's vectors are R, G, B, so the red value
  // 250 stands last here and first in va.
  const cv::Scalar bgr_a(10, 100, 250), bgr_b(200, 60, 30);
  const double va[3] = {normalised(250, 0), normalised(100, 1), normalised(10, 2)};
  const double vb[3] = {normalised(30, 0), normalised(60, 1), normalised(200, 2)};
  const cv::Mat a(200, 320, CV_8UC3, bgr_a), b(200, 320, CV_8UC3, bgr_b);

  const auto [score, map] = e.predict(a);
  EXPECT_NEAR(score, 250 / 255.0, 1e-4);  // float32 means over 7,056 pixels per patch
  EXPECT_EQ(map.size(), a.size());
  EXPECT_EQ(map.type(), CV_32F);
  EXPECT_NEAR(map.at<float>(199, 319), 250 / 255.0, 1e-4);

  // The image is one flat colour, so the image vector must equal the normalised colour itself, one
  // row of three values.
  const cv::Mat cls = e.encode_cls(a);
  ASSERT_EQ(cls.size(), cv::Size(3, 1));
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(cls.at<float>(c), va[c], 5e-4) << c;

  // One image gives 4 x 4 = 16 rows of width 3 for each of the two layers. Its ref_raw is 0
  // because there is no second image to score it against.
  const FewshotMemory one = e.fewshot_teach({a}, 0.01);
  ASSERT_EQ(one.memory.size(), 2u);
  EXPECT_EQ(one.memory[0].size(), cv::Size(3, 16));
  EXPECT_NEAR(one.memory[1].at<float>(5, 0), 2 * va[0], 5e-4);  // layer 1 is twice layer 0
  EXPECT_EQ(one.ref_raw, std::vector<double>{0.0});
  ASSERT_EQ(one.text_raw.size(), 1u);
  EXPECT_NEAR(one.text_raw[0], 250 / 255.0, 1e-4);

  // Distance is one minus the cosine. Doubling both vectors leaves it unchanged, so the two layers
  // agree on it and one expected value serves for both.
  const double apart = 1.0 - cosine(va, vb);
  const FewshotMemory two = e.fewshot_teach({a, b}, 0.01);
  EXPECT_EQ(two.memory[0].rows, 32);
  ASSERT_EQ(two.ref_raw.size(), 2u);
  for (double r : two.ref_raw) EXPECT_NEAR(r, apart, 1e-4);  // each against the other only

  // Left half A, right half B: patch columns 0-1 equal the memory's rows, 2-3 lie `apart` away.
  cv::Mat half(336, 336, CV_8UC3, bgr_a);
  // Column 168 is the border between patch columns 1 and 2, as each patch is 336 / 4 = 84 pixels
  // wide; no patch mixes the two colours.
  half(cv::Rect(168, 0, 168, 336)).setTo(bgr_b);
  struct Case {
    double topk;
    double ref_score;
  };
  // Of the 16 patches 8 lie at 0 and 8 at `apart`, and the score is the mean of the largest share
  // topk. 0.5 takes the 8 far ones, 1.0 takes all 16 and gives apart / 2. 0.01 is less than one
  // patch and 0.0 is none, yet both still score the single farthest patch.
  const Case cases[] = {{0.01, apart}, {0.5, apart}, {1.0, apart / 2}, {0.0, apart}};
  for (const Case& c : cases) {
    const FewshotScores s = e.fewshot_scores(half, one.memory, c.topk);
    EXPECT_NEAR(s.ref_score, c.ref_score, 1e-4) << c.topk;
    // Half the picture has red 250 and half red 30, so the mean is 140 / 255, about 0.549.
    EXPECT_NEAR(s.text_score, (250 + 30) / 2 / 255.0, 1e-4);
    EXPECT_EQ(s.text_map.size(), half.size());
    EXPECT_EQ(s.ref_map.size(), half.size());
    // The corners are read because they lie far from the colour border, where enlarging the 4 x 4
    // grid may blend the two halves.
    EXPECT_NEAR(s.ref_map.at<float>(0, 0), 0.0, 1e-4);
    EXPECT_NEAR(s.ref_map.at<float>(335, 335), apart, 1e-4);
  }
  const FewshotScores same = e.fewshot_scores(a, one.memory, 0.01);
  EXPECT_NEAR(same.ref_score, 0.0, 1e-4);  // every patch equals a memory row
  EXPECT_EQ(same.ref_map.size(), a.size());
}

TEST(CraneRunner, MemoryOfAnotherShapeAsksToTeachAgain) {
  NEED_MODELS();
  const CraneEngine& e = get_crane("cranep", "onnx", 336);
  const cv::Mat img(64, 64, CV_8UC3, cv::Scalar::all(90));
  // The models give two layers of width 3; each case breaks one part of that.
  const std::vector<cv::Mat> cases[] = {
      {cv::Mat(16, 3, CV_32F, cv::Scalar(1))},                                                 // one layer
      {cv::Mat(16, 4, CV_32F, cv::Scalar(1)), cv::Mat(16, 4, CV_32F, cv::Scalar(1))},          // width 4
      {},                                                                                      // empty
  };
  for (const auto& memory : cases) {
    const std::string msg = crane_error([&] { e.fewshot_scores(img, memory, 0.01); });
    EXPECT_NE(msg.find("teach the product again"), std::string::npos) << msg;
  }
}

TEST(CraneRunner, ConcurrentScoresOnOneEngineAgree) {
  NEED_MODELS();
  const CraneEngine& e = get_crane("cranep", "onnx", 336);
  cv::Mat img(120, 160, CV_8UC3, cv::Scalar(20, 120, 220));
  img(cv::Rect(0, 0, 80, 120)).setTo(cv::Scalar(200, 10, 90));
  const std::vector<cv::Mat> memory = e.fewshot_teach({cv::Mat(64, 64, CV_8UC3, cv::Scalar(20, 120, 220))}, 0.01).memory;
  // Computed before any thread starts. The threads compare with == and no tolerance, so a run that
  // disturbs another even in the last bits is counted as different.
  const double want = e.fewshot_scores(img, memory, 0.5).ref_score;
  std::atomic<int> same{0};
  {
    // The inner block joins the threads when the vector is destroyed, so the count below is final:
    // 4 threads times 3 rounds.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 3; ++i) same += e.fewshot_scores(img, memory, 0.5).ref_score == want;
      });
  }
  EXPECT_EQ(same.load(), 12);
}

// Each faulty model must be refused with a message naming its fault, and must leave no cache entry
// behind.
TEST(CraneRunner, ContractFaultsAreNamed) {
  NEED_MODELS();
  struct Case {
    const char* variant;
    const char* fault;
  };
  const Case cases[] = {
      {"nocls", "CRANE model crane_nocls_visa.onnx lacks the output 'cls'"},
      {"n10", "CRANE model crane_n10_visa.onnx gives 10 patches, which is not a square grid"},
      {"s224", "CRANE model crane_s224_visa.onnx takes a fixed input size of 224 but image_size is 336"},
      {"damaged", "cannot be opened"},
  };
  for (const Case& c : cases) {
    const std::string msg = crane_error([&] { get_crane(c.variant, "visa", 336); });
    EXPECT_NE(msg.find(c.fault), std::string::npos) << msg;
    EXPECT_FALSE(in_snapshot(std::string("crane_") + c.variant + "_visa.onnx@336")) << c.variant;
  }
  EXPECT_EQ(get_crane("s224", "visa", 224).provider, CPU);  // the size it was made for
}

TEST(CraneRunner, MissingFileLeavesNoEntryAndIsRetried) {
  NEED_MODELS();
  fs::remove(*dir / "crane_late_onnx.onnx");
  EXPECT_FALSE(is_available("late", "onnx"));
  std::string expected;
  // The expected text is taken from the weights lookup itself, so the test follows its wording.
  try {
    weights::model_path("crane", "crane_late_onnx.onnx");
  } catch (const weights::WeightsNotFound& e) {
    expected = e.what();
  }
  ASSERT_FALSE(expected.empty());
  try {
    get_crane("late", "onnx");
    FAIL() << "a missing model file was accepted";
  } catch (const CraneError& e) {
    EXPECT_EQ(std::string(e.what()), expected);
    // rethrow_if_nested does nothing when no cause is attached, so this also proves that the
    // original exception is kept inside the CraneError.
    EXPECT_THROW(std::rethrow_if_nested(e), weights::WeightsNotFound);
  }
  EXPECT_FALSE(in_snapshot("crane_late_onnx.onnx@336"));
  // The same request that just failed must now succeed, which shows that the failure was not
  // cached.
  fs::copy_file(*dir / "crane_cranep_visa.onnx", *dir / "crane_late_onnx.onnx");
  EXPECT_TRUE(is_available("late", "onnx"));
  EXPECT_EQ(get_crane("late", "onnx").provider, CPU);
  EXPECT_TRUE(in_snapshot("crane_late_onnx.onnx@336"));
}

TEST(CraneRunner, NamesThatAreNoPlainWordAreRefusedBeforeAnyLookup) {
  NEED_MODELS();
  // A real model one folder up: a lookup that joined "../x" would find it.
  fs::copy_file(*dir / "crane_cranep_visa.onnx", dir->parent_path() / "crane_.._x_visa.onnx",
                fs::copy_options::overwrite_existing);
  const std::pair<std::string, std::string> bad[] = {
      {"../x", "visa"}, {"cranep", "../x"}, {"a/b", "visa"}, {".", "visa"}, {"..", "visa"}, {"", "visa"}, {"x y", "visa"},
  };
  // The two calls answer differently by design of the checks: is_available returns false without
  // throwing, get_crane throws.
  for (const auto& [variant, train_src] : bad) {
    EXPECT_FALSE(is_available(variant, train_src)) << variant << "/" << train_src;
    const std::string msg = crane_error([&] { get_crane(variant, train_src); });
    EXPECT_NE(msg.find("is not a plain word"), std::string::npos) << msg;
  }
  for (const RunnerInfo& r : cache_snapshot()) EXPECT_EQ(r.model.find('/'), std::string::npos) << r.model;
}

TEST(CraneRunner, EightThreadsAtOnceMakeOneEngine) {
  NEED_MODELS();
  fs::copy_file(*dir / "crane_cranep_visa.onnx", *dir / "crane_crowd_onnx.onnx", fs::copy_options::overwrite_existing);
  // Has to exist before the threads start, or the load message could be missed.
  LogCapture logs;
  std::vector<const CraneEngine*> got(8, nullptr);
  {
    std::atomic<bool> go{false};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        // Each thread writes only its own slot, so the vector needs no lock; it is read after the
        // join.
        got[t] = &get_crane("crowd", "onnx");
      });
    // Frees all waiting threads together, so that their first requests overlap.
    go = true;
  }
  for (const CraneEngine* p : got) EXPECT_EQ(p, got[0]);
  int entries = 0;
  for (const RunnerInfo& r : cache_snapshot())
    if (r.model == "crane_crowd_onnx.onnx@336") {
      ++entries;
      EXPECT_EQ(r.provider, CPU);
      EXPECT_EQ(r.device_key, "auto");
    }
  EXPECT_EQ(entries, 1);
  const auto lines = logs.messages("ostra.crane", spdlog::level::info);
  // The cache could show one entry even if several engines had been built and all but one dropped;
  // the single load message rules that out.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "CRANE ONNX loaded: crane_crowd_onnx.onnx (CPUExecutionProvider)"), 1);
}

TEST(CraneRunner, SnapshotAnswersWhileALoadIsHeldOpen) {
  NEED_MODELS();
  fs::copy_file(*dir / "crane_cranep_visa.onnx", *dir / "crane_held_onnx.onnx", fs::copy_options::overwrite_existing);
  std::atomic<bool> entered{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The hook runs on the loading thread and holds it there. It uses this test's locals by
  // reference, so it may be cleared only after the loader is joined, and before they go out of
  // scope.
  detail::set_construction_hook([&](const std::string& model, const std::string&) {
    if (model != "crane_held_onnx.onnx@336") return;
    entered = true;
    released.wait_for(std::chrono::seconds(30));  // hang guard should the test fail before releasing
  });
  std::jthread loader([] { get_crane("held", "onnx"); });
  const bool held = test::wait_until([&] { return entered.load(); }, std::chrono::seconds(20));
  // Asked from another thread, so a snapshot that blocks shows up as a timeout here and not as a
  // hung test.
  std::future<std::vector<RunnerInfo>> snap = std::async(std::launch::async, [] { return cache_snapshot(); });
  const bool answered = snap.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Released before any ASSERT, since an early return would leave the loader waiting out its 30
  // seconds.
  release.set_value();
  loader.join();
  detail::set_construction_hook(nullptr);
  ASSERT_TRUE(held);
  ASSERT_TRUE(answered) << "the snapshot waited for the load";
  for (const RunnerInfo& r : snap.get()) EXPECT_NE(r.model, "crane_held_onnx.onnx@336");
  EXPECT_TRUE(in_snapshot("crane_held_onnx.onnx@336"));
}

// Runs in a child process whose ONNX Runtime cannot be found.
TEST(CraneOrtMissingChild, ReportsReinstall) {
  if (std::getenv("OSTRA_CRANE_ORT_MISSING") == nullptr) GTEST_SKIP() << "runs only as the child of CraneOrtMissing";
  NEED_MODELS();
  EXPECT_TRUE(is_available("cranep", "onnx"));  // answered without ONNX Runtime
  try {
    get_crane("cranep", "onnx");
    FAIL() << "made without ONNX Runtime";
  } catch (const CraneError& e) {
    EXPECT_STREQ(e.what(), "onnxruntime is required. Reinstall: scripts/setup");
    EXPECT_THROW(std::rethrow_if_nested(e), ort::RuntimeUnavailable);
  }
  // This process runs no other test, so the whole cache must be empty, not just one entry absent.
  EXPECT_TRUE(cache_snapshot().empty());
}

TEST(CraneOrtMissing, ReportsReinstallInChildProcess) {
  std::error_code ec;
  // Resolved here because inside the command /proc/self/exe would name the shell.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  std::string out;
  const int rc = test::run_command("OSTRA_CRANE_ORT_MISSING=1 OSTRA_ONNXRUNTIME_LIB=/nonexistent/libonnxruntime.so.1 '" +
                                       self.string() + "' --gtest_filter=CraneOrtMissingChild.* 2>&1",
                                   &out);
  EXPECT_EQ(rc, 0) << out;
  // Exit code 0 is not enough: a skipped test, or a filter that matches nothing, also ends with 0.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace ostra::crane
