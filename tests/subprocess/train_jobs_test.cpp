// VAZUD training job records and the registry: the job view's rounding, clock and tail rules,
// the stage ledger read from the training cache, the lookups, and one registration per product
// among concurrent callers.
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "ostra/core/errors.h"
#include "ostra/core/pyfmt.h"
#include "ostra/inspection/modules/vazud/jobs.h"
#include "ostra/inspection/training_probe.h"
#include "support/support.h"

namespace ostra::vazud::jobs {
namespace {

namespace fs = std::filesystem;

// Jobs go into a process-wide registry that outlives each test, so the fixture keeps hold of those
// it registers and ends them in TearDown.
class TrainJobsTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(dir_ / "site.yaml") << "{}\n"; }
  void TearDown() override {
    // A record left at "running" would block its product and turn up in any_running() of a later
    // test. Records that already ended keep the status the test gave them.
    for (const auto& job : made_) {
      auto [lock, f] = job->lock();
      if (f->status == "running") f->status = "done";
    }
    // Tests install clocks that capture a local variable by reference. That variable is gone by
    // now, so the function has to be dropped before anything reads the time again.
    detail::set_clock({});
  }

  // A record registered as the product's latest job (unique product ids per test).
  std::shared_ptr<TrainJob> registered(const std::string& product_id) {
    // The id carries the number of jobs made so far, which keeps two jobs of one product apart: in
    // the lookup test the records become lookup-a-0, lookup-b-1 and lookup-a-2.
    auto job = TrainJobManager::instance().register_job(
        product_id, [&] { return std::make_shared<TrainJob>(product_id + "-" + std::to_string(made_.size()), product_id); });
    made_.push_back(job);
    return job;
  }
  static void end(const std::shared_ptr<TrainJob>& job, const char* status = "done") {
    // lock() hands out the lock together with the pointer to the fields. Both names must stay in
    // scope while the fields are used, because the lock is released when they go.
    auto [lock, f] = job->lock();
    f->status = status;
  }
  void write_ledger(const std::string& product_id, const std::string& bytes) {
    // This has to match the place read_ledger() looks in under OSTRA_ARTIFACTS_DIR. If the two
    // drift apart, the cases that expect an empty object still pass and only those with usable
    // bytes fail.
    const fs::path p = dir_ / "artifacts" / "_train" / "vazud" / "_work" / product_id / "stages.json";
    fs::create_directories(p.parent_path());
    // Binary mode keeps invalid UTF-8 and zero-length content as given. The stream is a temporary,
    // so the file is closed before the caller reads it back.
    std::ofstream(p, std::ios::binary) << bytes;
  }

  // Must stay the first member: the two initializers below build their paths from it, and members
  // are initialized in order of declaration.
  test::TempDir dir_;
  test::ScopedEnv config_{"OSTRA_CONFIG", (dir_ / "site.yaml").string()};
  test::ScopedEnv artifacts_{"OSTRA_ARTIFACTS_DIR", (dir_ / "artifacts").string()};
  std::vector<std::shared_ptr<TrainJob>> made_;
};

TEST_F(TrainJobsTest, TheViewRoundsTruncatesAndShowsTheLastTwelveLines) {
  double clock = 1000.0;
  // The capture is by reference, so assigning to clock later moves the time the job sees. It is
  // installed before the job is built, which makes 1000.0 the point elapsed time counts from.
  detail::set_clock([&] { return clock; });
  TrainJob job("abcdef012345", "cap");
  const Json first = job.public_view();
  // The comparison covers the order as well as the names, so adding, dropping or moving a field of
  // the view fails here.
  const std::vector<std::string> keys = {
      "job_id",       "product_id", "module",       "status",    "stage",  "progress",          "percent",
      "message",      "error",      "salad_steps",  "seg_epochs", "logic_epochs", "n_good",     "n_val",
      "n_defect",     "sigma",      "eta_sec",      "estimated_minutes", "elapsed_sec", "log_tail", "eval_history",
      "stages"};
  std::vector<std::string> got;
  for (const auto& [k, v] : first.items()) got.push_back(k);
  EXPECT_EQ(got, keys);
  EXPECT_EQ(first["status"], "running");
  EXPECT_EQ(first["stage"], "BEGIN");
  EXPECT_EQ(first["module"], "vazud");
  EXPECT_TRUE(first["error"].is_null());
  EXPECT_TRUE(first["eta_sec"].is_null());
  EXPECT_TRUE(first["estimated_minutes"].is_null());
  EXPECT_EQ(first["stages"], Json::object());

  // Progress is shown with four decimals. Percent is rounded to a whole number with ties going to
  // the even neighbour: 12.5 gives 12, 13.5 gives 14 and 74.5 gives 74.
  const struct {
    double progress;
    double shown;
    long long percent;
  } cases[] = {{0.98765, 0.9877, 99}, {0.125, 0.125, 12}, {0.135, 0.135, 14}, {0.745, 0.745, 74}, {1.0, 1.0, 100}};
  for (const auto& c : cases) {
    // The temporary pair holds the lock until the end of this statement, so it is free again when
    // the view is taken.
    job.lock().second->progress = c.progress;
    const Json v = job.public_view();
    EXPECT_DOUBLE_EQ(v["progress"].get<double>(), c.shown) << c.progress;
    EXPECT_EQ(v["percent"], c.percent) << c.progress;
  }

  {
    // The braces end the lock before public_view() is called below.
    auto [lock, f] = job.lock();
    f->eta_sec = 59.9;
    for (int i = 1; i <= 5; ++i) f->log_tail.push_back("line " + std::to_string(i));
  }
  // Both times are cut, not rounded: 59.9 shows as 59, and 1061.7 - 1000.0 = 61.7 shows as 61.
  clock = 1061.7;
  Json v = job.public_view();
  EXPECT_EQ(v["eta_sec"], 59);
  EXPECT_EQ(v["elapsed_sec"], 61);
  EXPECT_EQ(v["log_tail"].size(), 5u);

  {
    auto [lock, f] = job.lock();
    // Together with the first five this makes 80 stored lines. The view takes the last twelve, so
    // it starts at 80 - 12 + 1 = 69.
    for (int i = 6; i <= 80; ++i) f->log_tail.push_back("line " + std::to_string(i));
    f->ended_at = 1070.2;
  }
  // The clock moves far past ended_at to show that it no longer counts: 1070.2 - 1000.0 = 70.2
  // gives 70.
  clock = 5000.0;
  v = job.public_view();
  EXPECT_EQ(v["elapsed_sec"], 70);  // fixed once ended
  ASSERT_EQ(v["log_tail"].size(), 12u);
  EXPECT_EQ(v["log_tail"][0], "line 69");
  EXPECT_EQ(v["log_tail"][11], "line 80");
}

TEST_F(TrainJobsTest, TheLedgerIsPassedOnOrEmptyWhenUnusable) {
  // Anything that parses as JSON comes back unchanged, even an array. A file that is absent,
  // empty, cut short or not valid UTF-8 gives an empty object instead of an error.
  const struct {
    const char* id;
    std::optional<std::string> bytes;
    Json expected;
  } cases[] = {
      {"ok", R"({"salad": "done", "seg": false})", Json{{"salad", "done"}, {"seg", false}}},
      {"arr", "[1, 2]", Json{1, 2}},
      {"missing", std::nullopt, Json::object()},
      {"empty", "", Json::object()},
      {"truncated", R"({"salad": )", Json::object()},
      {"notjson", "stages", Json::object()},
      {"badutf8", "{\"s\": \"\xff\xfe\"}", Json::object()},
  };
  for (const auto& c : cases) {
    // A case without bytes writes no file at all, which differs from "empty", where a file of zero
    // length exists.
    if (c.bytes) write_ledger(c.id, *c.bytes);
    EXPECT_EQ(read_ledger(c.id), c.expected) << c.id;
  }
  // Ids that are not one folder name never reach the disk, even where a file would be found.
  write_ledger("x", R"({"escaped": true})");
  // With the ids joined to the path unchecked, "", "." and "x/.." would arrive at this directory,
  // and "../_work/x" would arrive at the ledger just written for x and return its content.
  fs::create_directories(dir_ / "artifacts/_train/vazud/_work/stages.json");
  for (const char* bad : {"", ".", "..", "x/..", "../_work/x", "a\\b"}) EXPECT_EQ(read_ledger(bad), Json::object()) << bad;
}

TEST_F(TrainJobsTest, LookupsFollowTheLatestJobOfEachProduct) {
  auto& m = TrainJobManager::instance();
  // A product the registry has no record of is a normal answer, not an error.
  EXPECT_EQ(m.get_latest("never-trained"), nullptr);
  EXPECT_FALSE(m.is_running("never-trained"));

  auto a1 = registered("lookup-a");
  EXPECT_EQ(m.get_latest("lookup-a"), a1);
  EXPECT_TRUE(m.is_running("lookup-a"));
  // The second argument narrows the lookup to one module. These jobs belong to "vazud", so asking
  // for another module finds nothing although the product is running.
  EXPECT_EQ(m.get_latest("lookup-a", "patchcore"), nullptr);
  EXPECT_FALSE(m.is_running("lookup-a", "patchcore"));

  // A running product is refused and the registry is unchanged.
  bool made = false;
  try {
    m.register_job("lookup-a", [&] {
      made = true;
      return std::make_shared<TrainJob>("never", "lookup-a");
    });
    FAIL() << "a second job of a running product must be refused";
  } catch (const JobConflict& e) {
    EXPECT_STREQ(e.what(), "training is already running (product lookup-a).");
  }
  EXPECT_FALSE(made);
  EXPECT_EQ(m.get_latest("lookup-a"), a1);

  // Two products running: any_running answers the one registered first; the training probe
  // the inspection side asks follows it.
  auto b1 = registered("lookup-b");
  EXPECT_EQ(m.any_running(), a1);
  EXPECT_TRUE(inspection::training_running());
  // Ending the older job moves the answer on to the next running one, while get_latest() still
  // returns the ended record until a newer one replaces it.
  end(a1, "error");
  EXPECT_EQ(m.any_running(), b1);
  EXPECT_FALSE(m.is_running("lookup-a"));
  EXPECT_EQ(m.get_latest("lookup-a"), a1);

  // An ended job no longer blocks its product. The new record becomes the latest and the old one
  // stays in the list that jobs() returns.
  auto a2 = registered("lookup-a");
  EXPECT_EQ(m.get_latest("lookup-a"), a2);
  const auto all = m.jobs();
  EXPECT_NE(std::find(all.begin(), all.end(), a1), all.end());
  end(a2);
  end(b1);
  // This holds only if no other test in the process left a job running, which is why the fixture
  // ends its jobs.
  EXPECT_EQ(m.any_running(), nullptr);
  EXPECT_FALSE(inspection::training_running());
}

TEST_F(TrainJobsTest, ConcurrentRegistrationsOfOneProductMakeOneJob) {
  std::atomic<int> accepted{0}, refused{0};
  std::vector<std::thread> threads;
  std::mutex made_mutex;
  // The counts don't depend on timing: the accepted job is never launched and nobody ends it
  // before TearDown, so the other seven callers meet a running product whenever they arrive.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      try {
        // t is copied into both lambdas because the loop changes its own variable while the
        // threads run.
        auto job = TrainJobManager::instance().register_job("race", [t] {
          return std::make_shared<TrainJob>("race-" + std::to_string(t), "race");
        });
        // made_ is a plain vector shared by the threads, so adding to it needs the mutex.
        std::lock_guard<std::mutex> lock(made_mutex);
        made_.push_back(job);
        ++accepted;
      } catch (const JobConflict&) {
        ++refused;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(refused, 7);
}

// Parser table: each case starts from a fresh record with `progress` set, feeds the lines and
// checks stage, message and progress.
TEST_F(TrainJobsTest, StageReportsMoveTheProgressForwardOnly) {
  // A struct step n/m gives 0.02 + 0.73 * (0.3 + 0.7 * n/m), so 10000/20000 gives 0.02 + 0.73 *
  // 0.65 = 0.4945. A total of zero counts as fraction 0 and gives 0.239. Stage names match by
  // exact case, and an unknown one is recorded without moving the progress. Colons before the
  // marker, or after the one that ends the stage name, split nothing.
  const struct {
    double start;
    std::vector<const char*> lines;
    const char* stage;
    const char* message;
    double progress;
  } cases[] = {
      {0.0, {"12:00:01 [VAZUD-TRAIN] logic: epoch 3/40"}, "logic", "epoch 3/40", 0.822},
      {0.0, {"[VAZUD-TRAIN] BEGIN: loading"}, "BEGIN", "loading", 0.014},
      {0.0, {"[VAZUD-TRAIN] struct: preparing"}, "struct", "preparing", 0.312},
      {0.0, {"[VAZUD-TRAIN] struct: step 0/20000"}, "struct", "step 0/20000", 0.239},
      {0.0, {"[VAZUD-TRAIN] struct: step 100/20000"}, "struct", "step 100/20000", 0.241555},
      {0.0, {"[VAZUD-TRAIN] struct: step 10000/20000"}, "struct", "step 10000/20000", 0.4945},
      {0.0, {"[VAZUD-TRAIN] struct: step 5/0"}, "struct", "step 5/0", 0.239},
      {0.0, {"[VAZUD-TRAIN] struct: step 30000/20000"}, "struct", "step 30000/20000", 1.0055},
      {0.0, {"[VAZUD-TRAIN] struct: overall all 97.5, img 96.0, maha 90.25"}, "struct",
       "overall all 97.5, img 96.0, maha 90.25", 0.312},
      {0.9, {"[VAZUD-TRAIN] logic: done", "[VAZUD-TRAIN] struct: start"}, "struct", "start", 0.93},
      {0.5, {"[VAZUD-TRAIN] logic: skip cached"}, "logic", "skip cached", 0.93},
      {0.0, {"[VAZUD-TRAIN] assemble: writing bundle"}, "assemble", "writing bundle", 0.95},
      {0.5, {"[VAZUD-TRAIN] DONE: ok"}, "DONE", "ok", 1.0},
      {0.5, {"[VAZUD-TRAIN] warmup: x"}, "warmup", "x", 0.5},
      {0.5, {"[VAZUD-TRAIN]"}, "", "", 0.5},
      {0.0, {"[VAZUD-TRAIN] struct: step 10/20 : eta"}, "struct", "step 10/20 : eta", 0.02 + (0.3 + 0.7 * 0.5) * 0.73},
      {0.5, {"[VAZUD-TRAIN] STRUCT: step 1/10"}, "STRUCT", "step 1/10", 0.5},
  };
  for (const auto& c : cases) {
    TrainJob job("p0", "parse");
    job.lock().second->progress = c.start;
    // Two lines are needed to show a step back: "logic: done" lifts 0.9 to 0.93, then "struct:
    // start" changes stage and message but cannot lower the progress.
    for (const char* line : c.lines) detail::parse_line(job, line);
    const auto f = job.snapshot();
    EXPECT_EQ(f.stage, c.stage) << c.lines.back();
    EXPECT_EQ(f.message, c.message) << c.lines.back();
    // The expected values are decimal results of several multiplications, so they are compared
    // within a tolerance.
    EXPECT_NEAR(f.progress, c.progress, 1e-9) << c.lines.back();
  }
}

TEST_F(TrainJobsTest, TheTailKeepsEightyNonBlankLinesTrimmedAtTheEnd) {
  TrainJob job("p1", "parse");
  detail::parse_line(job, "   ");
  detail::parse_line(job, "\r\n");
  EXPECT_TRUE(job.snapshot().log_tail.empty());
  // A line without the marker still goes into the tail, without its line ending, and leaves the
  // stage alone.
  detail::parse_line(job, "loading weights...\r\n");
  auto f = job.snapshot();
  EXPECT_EQ(f.log_tail, std::vector<std::string>{"loading weights..."});
  EXPECT_EQ(f.stage, "BEGIN");
  // These 80 lines follow "loading weights...", which makes 81, so exactly the oldest one falls
  // out.
  for (int i = 2; i <= 81; ++i) detail::parse_line(job, "line " + std::to_string(i) + "\n");
  f = job.snapshot();
  ASSERT_EQ(f.log_tail.size(), 80u);
  EXPECT_EQ(f.log_tail.front(), "line 2");
  EXPECT_EQ(f.log_tail.back(), "line 81");
}

TEST_F(TrainJobsTest, StepRateGivesTheEstimateFromTheAnchor) {
  double clock = 1000.0;
  detail::set_clock([&] { return clock; });
  TrainJob job("p2", "parse");
  detail::parse_line(job, "[VAZUD-TRAIN] struct: step 0/20000");
  detail::parse_line(job, "[VAZUD-TRAIN] struct: step 100/20000");
  auto f = job.snapshot();
  // The step that sets the anchor has no elapsed time to derive a rate from, so there is no
  // estimate yet. The anchor sits at step 100, not at step 0.
  EXPECT_FALSE(f.eta_sec.has_value());
  ASSERT_TRUE(f.salad_anchor.has_value());
  EXPECT_EQ(f.salad_anchor->second, 100);
  clock = 1500.0;
  detail::parse_line(job, "[VAZUD-TRAIN] struct: step 1100/20000 loss 0.031");
  f = job.snapshot();
  ASSERT_TRUE(f.eta_sec.has_value());
  // From the anchor, 1000 steps took 500 s, or 0.5 s a step. The 18900 steps left make 9450 s, and
  // the estimate carries another 600 s on top.
  EXPECT_DOUBLE_EQ(*f.eta_sec, 10050.0);
  EXPECT_EQ(f.last_step, 1100);
  // The logical stage keeps the estimate; assembly and the end set their own.
  detail::parse_line(job, "[VAZUD-TRAIN] logic: epoch 1/40");
  EXPECT_DOUBLE_EQ(*job.snapshot().eta_sec, 10050.0);
  detail::parse_line(job, "[VAZUD-TRAIN] assemble: writing bundle");
  EXPECT_DOUBLE_EQ(*job.snapshot().eta_sec, 60.0);
  detail::parse_line(job, "[VAZUD-TRAIN] DONE: ok");
  EXPECT_DOUBLE_EQ(*job.snapshot().eta_sec, 0.0);
}

TEST_F(TrainJobsTest, EvaluationReportsAreRecordedAndBadNumbersRefused) {
  TrainJob job("p3", "parse");
  // Evaluation lines carry no step of their own. They take the last one reported, so this line
  // supplies the 1200 in the entries below.
  detail::parse_line(job, "[VAZUD-TRAIN] struct: step 1200/20000");
  detail::parse_line(job, "[VAZUD-TRAIN] struct: Intermediate image auc: 97.53 img 95.10 maha 88.00");
  detail::parse_line(job, "[VAZUD-TRAIN] logic: Intermediate image auc: 91.2");
  detail::parse_line(job, "[VAZUD-TRAIN] struct: all 97.5, img 96.0, maha 90.25");
  auto f = job.snapshot();
  // Evaluation lines leave the message as it was, so the step report is still the one shown.
  EXPECT_EQ(f.message, "step 1200/20000");
  ASSERT_EQ(f.eval_history.size(), 3u);
  EXPECT_EQ(f.eval_history[0], (Json{{"step", 1200}, {"auroc", 0.9753}, {"structural", 0.951}, {"mahalanobis", 0.88}}));
  // Scores arrive as percentages and are stored as fractions. A score the line doesn't mention is
  // stored as null, not as zero.
  EXPECT_EQ(f.eval_history[1], (Json{{"step", 1200}, {"auroc", 0.912}, {"structural", nullptr}, {"mahalanobis", nullptr}}));
  EXPECT_EQ(f.eval_history[2], (Json{{"step", 1200}, {"auroc", 0.975}, {"structural", 0.96}, {"mahalanobis", 0.9025}}));
  // Three entries plus these 18 make 21. The history holds 20, so the 0.9753 entry is dropped and
  // 0.912 comes first.
  for (int i = 0; i < 18; ++i) detail::parse_line(job, "[VAZUD-TRAIN] logic: Intermediate image auc: " + std::to_string(i));
  f = job.snapshot();
  ASSERT_EQ(f.eval_history.size(), 20u);
  EXPECT_EQ(f.eval_history[0]["auroc"], 0.912);

  // Both texts are made only of characters a number may contain, yet neither is a number. The line
  // and its stage are stored before the conversion throws, so the record shows what was refused,
  // while the history gains no entry.
  for (const char* bad : {"[VAZUD-TRAIN] evalx: Intermediate image auc: 1.2.3", "[VAZUD-TRAIN] evalx: Intermediate image auc: ."}) {
    EXPECT_THROW(detail::parse_line(job, bad), ValueError) << bad;
    f = job.snapshot();
    EXPECT_EQ(f.log_tail.back(), bad);
    EXPECT_EQ(f.stage, "evalx");
    EXPECT_EQ(f.eval_history.size(), 20u);
  }
}

TEST_F(TrainJobsTest, EvaluationValuesRoundAsPythonRounds) {
  // Every value with up to 3 decimals in 0..100, and halves at the fifth decimal of the fraction
  // (the exact binary value decides), against the exact decimal rounding.
  std::vector<std::string> texts = {"0.005", "12.345", "0.00005", "99.99995", "123456789012345678.5"};
  // Adding 1000 and cutting the first digit keeps leading zeros: v = 7 gives "0.007" and v = 12348
  // gives "12.348".
  for (int v = 0; v <= 100000; v += 7) texts.push_back(std::to_string(v / 1000) + "." + std::to_string(1000 + v % 1000).substr(1));
  for (const std::string& text : texts) {
    TrainJob job("r", "round");
    detail::parse_line(job, "[VAZUD-TRAIN] x: Intermediate image auc: " + text);
    // The factor has to be 0.01 as written: dividing by 100 can differ in the last bit, and that
    // bit decides a value lying on a rounding boundary.
    const double expected = py::round_to(std::stod(text) * 0.01, 4);
    // Compared exactly, since a tolerance would hide a wrong last digit. ASSERT stops at the first
    // bad text instead of reporting thousands.
    ASSERT_EQ(job.snapshot().eval_history.back()["auroc"].get<double>(), expected) << text;
  }
}

TEST_F(TrainJobsTest, GoodImagesGoToANewFolderAsNumberedPngs) {
  const cv::Mat grey(8, 6, CV_8UC1, cv::Scalar(7)), bgr(5, 4, CV_8UC3, cv::Scalar(1, 2, 3));
  // The returned folder belongs to the caller and lies outside dir_, so the test removes it
  // itself.
  const fs::path a = detail::write_good_images({grey, bgr, bgr});
  // An empty list still makes a folder, and each call makes its own.
  const fs::path b = detail::write_good_images({});
  EXPECT_NE(a, b);
  EXPECT_EQ(a.filename().string().rfind("vazud_good_", 0), 0u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(a)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0000.png", "0001.png", "0002.png"}));
  EXPECT_TRUE(fs::is_empty(b));
  fs::remove_all(a);
  fs::remove_all(b);
  // An image the writer refuses fails the call and leaves no folder behind.
  test::TempDir tmp;
  // Pointing TMPDIR at a fresh folder lets the last check see exactly what the failed call left.
  test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  // The valid image comes first, so the failure happens with work already begun and the cleanup
  // has something to undo.
  EXPECT_THROW(detail::write_good_images({grey, cv::Mat()}), std::exception);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace ostra::vazud::jobs
