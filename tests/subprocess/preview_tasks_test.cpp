// VAZUD segmentation previews: the output protocol on a record, the sample collector, and whole
// jobs run on the stand-in child (the preview program's place taken by tools/stand_in_child.sh,
// started through /bin/sh as OSTRA_PYTHON).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "ostra/inspection/modules/vazud/preview_tasks.h"
#include "ostra/utils/base64.h"
#include "subprocess/child_test_support.h"
#include "support/support.h"

namespace ostra::vazud::preview_tasks {
namespace {

namespace fs = std::filesystem;

// A settable wall clock for the time-left estimate.
struct FakeClock {
  // Shared and atomic: the installed clock function keeps its own copy of this pointer, so it
  // stays valid apart from this object, and advance() may run while another thread reads the time.
  std::shared_ptr<std::atomic<double>> t = std::make_shared<std::atomic<double>>(1000.0);
  FakeClock() {
    auto at = t;
    detail::set_clock([at] { return at->load(); });
  }
  // Takes the fake function out again, so its standing time does not outlast the test that set it.
  ~FakeClock() { detail::set_clock(nullptr); }
  void advance(double s) { t->store(t->load() + s); }
};

// Takes a fresh snapshot per call, so a check after another handled line has to call it again.
Json view(const std::shared_ptr<PreviewTask>& t) { return t->to_dict(); }

// One task takes all the lines in turn and its state carries over, so many checks depend on the
// line before; moving or adding a line can change the later expectations.
TEST(PreviewProtocol, LinesAsTheReaderTakesThem) {
  FakeClock clock;
  auto t = detail::make_task_for_tests("p", 20);
  detail::handle_line(*t, "   \t");
  detail::handle_line(*t, "");
  EXPECT_EQ(view(t)["log_tail"], Json::array()) << "blank lines leave no trace";

  // The trailing blanks and CR are missing from the log tail below: a line is trimmed before it is
  // kept.
  detail::handle_line(*t, "[PL-PROG] grounding 3/20  \r");
  Json v = view(t);
  EXPECT_EQ(v["stage"], "검출(GDINO)");
  EXPECT_EQ(v["current"], 3);
  EXPECT_EQ(v["total"], 20);
  EXPECT_EQ(v["eta_sec"], nullptr) << "first report of a stage: no estimate";
  EXPECT_EQ(v["log_tail"], Json::array({"[PL-PROG] grounding 3/20"}));

  clock.advance(10.0);
  // The marker is found behind a time stamp too. The estimate uses the whole count over the time
  // since the stage's first report: 5 done in 10 s is 2 s each, and 15 left give 30 s.
  detail::handle_line(*t, "12:00:01 [PL-PROG] grounding 5/20");
  EXPECT_EQ(view(t)["eta_sec"], 30);
  detail::handle_line(*t, "[PL-PROG] grounding 25/20");
  EXPECT_EQ(view(t)["eta_sec"], 0) << "i > n";
  // With nothing done there is no rate to work from, and with a total of 0 (below) nothing to
  // measure against, so both give null instead of a division by zero.
  detail::handle_line(*t, "[PL-PROG] grounding 0/20");
  EXPECT_EQ(view(t)["eta_sec"], nullptr);
  detail::handle_line(*t, "[PL-PROG] grounding 5/0");
  EXPECT_EQ(view(t)["eta_sec"], nullptr);

  detail::handle_line(*t, "[PL-PROG] warmup 1/2");
  EXPECT_EQ(view(t)["stage"], "warmup") << "a key outside the table is its own label";

  // A STAGE line carries no counts. The estimate of 8 is there at once without any measured
  // progress, and the current of 1 is also what the warmup line left.
  detail::handle_line(*t, "[PREVIEW] STAGE recluster");
  v = view(t);
  EXPECT_EQ(v["stage"], "재클러스터(max_hyper)");
  EXPECT_EQ(v["eta_sec"], 8);
  EXPECT_EQ(v["current"], 1);
  detail::handle_line(*t, "[PREVIEW] STAGE full");
  EXPECT_EQ(view(t)["stage"], "준비");
  EXPECT_EQ(view(t)["eta_sec"], 8) << "full leaves the estimate";

  detail::handle_line(*t, "[PREVIEW] STAGE assemble");
  clock.advance(0.4);
  detail::handle_line(*t, "[PREVIEW] sample 1/20");
  v = view(t);
  EXPECT_EQ(v["stage"], "결과 수집");
  EXPECT_EQ(v["current"], 1);
  EXPECT_EQ(v["total"], 20);
  EXPECT_EQ(v["eta_sec"], nullptr) << "within 0.5 s of the STAGE line's clock";
  // Now 0.6 s after the STAGE line, past the 0.5 s limit: 18 * 0.6 / 2 = 5.4, shown as the whole
  // number 5.
  clock.advance(0.2);
  detail::handle_line(*t, "[PREVIEW] sample 2/20");
  EXPECT_EQ(view(t)["eta_sec"], 5) << "the STAGE line started the clock: 18 left at 2 per 0.6 s";

  detail::handle_line(*t, "[PL-PROG] segmentation 2/9 [PREVIEW] STAGE cluster");
  EXPECT_EQ(view(t)["stage"], "분할(SAM)") << "progress wins over a stage in one line";

  // Near misses: no space after the tag, spaces around the slash, a stage without a name, a tag in
  // lower case, and a count too large for 64 bits. Each must leave the stage and the 2 set by the
  // segmentation line above, and must not throw.
  for (const char* not_protocol : {"[PL-PROG]grounding 4/20", "[PL-PROG] grounding 3 / 20", "[PREVIEW] STAGE",
                                   "[preview] STAGE full", "[PL-PROG] grounding 99999999999999999999/3"}) {
    detail::handle_line(*t, not_protocol);
    EXPECT_EQ(view(t)["stage"], "분할(SAM)") << not_protocol;
    EXPECT_EQ(view(t)["current"], 2) << not_protocol;
  }

  detail::handle_line(*t, "[PREVIEW-RESULT] {\"num_classes\": 4, \"other\": [1]}");
  EXPECT_EQ(view(t)["num_classes"], 4);
  // Broken JSON, a missing key, null and text that is no number all keep the 4 from the good
  // result before.
  for (const char* keeps : {"[PREVIEW-RESULT] {not json}", "[PREVIEW-RESULT] {}", "[PREVIEW-RESULT] {\"num_classes\": null}",
                            "[PREVIEW-RESULT] {\"num_classes\": \"x\"}"}) {
    detail::handle_line(*t, keeps);
    EXPECT_EQ(view(t)["num_classes"], 4) << keeps;
  }
  // A fraction is cut, not rounded (5.9 gives 5), and a number held in a string is taken with the
  // blanks around it.
  detail::handle_line(*t, "[PREVIEW-RESULT] {\"num_classes\": 5.9}");
  EXPECT_EQ(view(t)["num_classes"], 5);
  detail::handle_line(*t, "[PREVIEW-RESULT] {\"num_classes\": \" 7 \"}");
  EXPECT_EQ(view(t)["num_classes"], 7);
}

TEST(PreviewProtocol, TailKeepsFortyAndTheViewShowsEight) {
  auto t = detail::make_task_for_tests("p", 0);
  // 41 lines go one past the forty kept; the view's eight are then the newest, 34 to 41, oldest
  // first.
  for (int i = 1; i <= 41; ++i) detail::handle_line(*t, "line " + std::to_string(i));
  const Json tail = view(t)["log_tail"];
  ASSERT_EQ(tail.size(), 8u);
  EXPECT_EQ(tail.front(), "line 34");
  EXPECT_EQ(tail.back(), "line 41");
}

TEST(PreviewSamples, CollectedUpToTheFirstMissingOriginal) {
  test::TempDir out;
  const std::string png_bytes = "\x89PNG fake";
  // Number 2 has no original, so collecting stops there and 3_orig.png is not reported. Sample 0
  // has no cluster image and simply lacks that key.
  for (const char* f : {"0_orig.png", "1_orig.png", "1_cluster.png", "3_orig.png"}) test::write_file(out / f, png_bytes);
  const Json samples = detail::collect_samples(out.path());
  ASSERT_EQ(samples.size(), 2u);
  const std::string url = "data:image/png;base64," + utils::base64_encode(std::span<const std::uint8_t>(
                                                         reinterpret_cast<const std::uint8_t*>(png_bytes.data()),
                                                         png_bytes.size()));
  EXPECT_EQ(samples[0], (Json{{"orig", url}}));
  EXPECT_EQ(samples[1], (Json{{"orig", url}, {"cluster", url}}));
  EXPECT_EQ(detail::collect_samples(out / "missing"), Json::array());

  fs::create_directories(out / "0_sam.png");  // exists, cannot be read as a file
  // An optional image that is absent is left out, but one that exists and cannot be read is an
  // error for the whole collection.
  EXPECT_THROW(detail::collect_samples(out.path()), RuntimeError);
}

// Whole jobs on the stand-in child.
class PreviewJob : public ::testing::Test {
 protected:
  // Declared first because the settings below build their paths from it; it is also destroyed
  // last, after those settings have ended.
  test::TempDir dir;
  test::ScopedEnv python{"OSTRA_PYTHON", "/bin/sh"};
  test::ScopedEnv config{"OSTRA_CONFIG", (dir / "site.yaml").string()};
  test::ScopedEnv artifacts{"OSTRA_ARTIFACTS_DIR", (dir / "artifacts").string()};
  // Work folders land here, so a test sees exactly the folders its own jobs made.
  test::ScopedEnv tmpdir{"TMPDIR", (dir / "tmp").string()};
  std::optional<fs::path> old_logic;
  // Held by the fixture because the variables must still be set when start() runs, after
  // scenario() has returned.
  std::vector<std::unique_ptr<test::ScopedEnv>> envs;

  void SetUp() override {
    test::write_file(dir / "site.yaml", "{}\n");
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "logic");
    fs::copy_file(test::stand_in_path(), dir / "logic/preview_segmentation");
    old_logic = detail::set_logic_dir_override(dir / "logic");
    detail::set_grace(std::chrono::milliseconds(300));
  }
  void TearDown() override {
    // Comes first: jobs still running need the logic folder, the short grace period and the
    // temporary directory, which the lines below and the members' destructors take away.
    shutdown(std::chrono::seconds(20));
    detail::set_logic_dir_override(old_logic);
    detail::set_grace(std::chrono::seconds(2));
  }
  void scenario(const std::string& name, const EnvMap& extra = {}) {
    // Ends the previous scenario's settings first; otherwise a STAND_IN_EXIT of 1 from one job
    // could make the next one fail as well.
    envs.clear();
    envs.push_back(std::make_unique<test::ScopedEnv>("STAND_IN_SCENARIO", name));
    for (const auto& [k, v] : extra) envs.push_back(std::make_unique<test::ScopedEnv>(k, v));
  }
  static std::vector<cv::Mat> images(int n) {
    std::vector<cv::Mat> v;
    for (int i = 0; i < n; ++i) v.emplace_back(8, 8, CV_8UC3, cv::Scalar::all(i));
    return v;
  }
  // Waits for both signs of the end, since a cancelled job changes its status before its work
  // folder is gone. False means that 30 s passed.
  static bool ends(const std::shared_ptr<PreviewTask>& t) {
    return test::wait_until([&] { return t->status() != "running" && !fs::exists(t->work); }, std::chrono::seconds(30));
  }
};

TEST_F(PreviewJob, ViewRightAfterStart) {
  scenario("sleep");
  auto t = start("p1", images(3), "scratch");
  Json v = t->to_dict();
  // The id differs from job to job, so it is taken out of the exact comparison and only its prefix
  // is checked below.
  v.erase("job_id");
  v["log_tail"] = Json::array();  // the stand-in says "ready" as soon as it runs
  EXPECT_EQ(v, (Json{{"product_id", "p1"}, {"status", "running"}, {"stage", "모델 로드"}, {"current", 0}, {"total", 3},
                     {"eta_sec", nullptr}, {"num_classes", nullptr}, {"samples", Json::array()}, {"error", nullptr},
                     {"elapsed_sec", 0}, {"log_tail", Json::array()}}));
  EXPECT_EQ(t->job_id.rfind("pv_", 0), 0u);
  EXPECT_EQ(get("p1"), t);
  EXPECT_TRUE(cancel("p1"));
  EXPECT_TRUE(ends(t));
}

TEST_F(PreviewJob, CommandLineImagesAndTotal) {
  fs::create_directories(dir / "dump");
  struct Case {
    const char* name;
    int images;
    StartOptions options;
    std::vector<std::string> tail;  // the arguments after --out_dir <out>
    // The smaller of the image count and n: 30 images with n 20 give 20, 5 give 5, and 9 with n 7
    // give 7.
    long long total;
  };
  StartOptions bg_spaces;
  // Trims to nothing, so the expected command line has no --background_prompt at all rather than
  // an empty one.
  bg_spaces.background_prompt = "   ";
  StartOptions bg_text;
  bg_text.background_prompt = "  table top ";
  bg_text.reuse_features = true;
  bg_text.no_sam = false;
  StartOptions ints;
  // A whole number given for a real must reach the command line as "1", not "1.0".
  ints.max_hyper = 1;
  ints.box_threshold = 0.3;
  ints.n = 7;
  const Case cases[] = {
      {"30 images, defaults", 30, {}, {"--n", "20", "--box_threshold", "0.25", "--max_hyper", "3.5", "--no_sam", "true"}, 20},
      {"5 images", 5, {}, {"--n", "20", "--box_threshold", "0.25", "--max_hyper", "3.5", "--no_sam", "true"}, 5},
      {"no images", 0, {}, {"--n", "20", "--box_threshold", "0.25", "--max_hyper", "3.5", "--no_sam", "true"}, 0},
      {"background of spaces", 1, bg_spaces, {"--n", "20", "--box_threshold", "0.25", "--max_hyper", "3.5", "--no_sam", "true"}, 1},
      {"background trimmed, reuse", 1, bg_text,
       {"--n", "20", "--box_threshold", "0.25", "--max_hyper", "3.5", "--no_sam", "false", "--background_prompt",
        "table top", "--reuse_features"},
       1},
      {"an integer for a real", 9, ints, {"--n", "7", "--box_threshold", "0.3", "--max_hyper", "1", "--no_sam", "true"}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The child stays until `hold` exists: the job is looked at while it runs.
    const fs::path hold = dir / "hold";
    scenario("dump", {{"STAND_IN_DUMP", (dir / "dump").string()}, {"STAND_IN_HOLD", hold.string()}});
    // Both files may remain from the case before: old arguments could pass for this child's, and
    // an old hold file would let the child finish before its work folder is looked at.
    fs::remove(dir / "dump/args");
    fs::remove(hold);
    auto t = start("p2", images(c.images), "a prompt with spaces", c.options);
    EXPECT_EQ(t->to_dict()["total"], c.total);
    // The images are there as the child starts: every one, also beyond n.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(t->work / "good")) names.push_back(e.path().filename().string());
    // Releases the child. This must follow the listing, because the work folder goes away once the
    // job ends.
    test::write_file(hold, "");
    // A directory is listed in no fixed order; the zero-padded names sort in image order, so 30
    // images end at 029.png even though n is 20.
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), static_cast<std::size_t>(c.images));
    if (c.images == 30) EXPECT_EQ(names.back(), "029.png");
    ASSERT_TRUE(ends(t)) << t->to_dict().dump();
    EXPECT_EQ(t->status(), "done");
    const auto args = test::dumped_args(dir / "dump/args");
    ASSERT_GE(args.size(), 7u);
    EXPECT_EQ(args[0], (dir / "logic/preview_segmentation").string());
    // After the script's own path come three option pairs, which makes seven entries; the size
    // check above keeps this slice in range. The work folder is gone by now, and only its path is
    // compared.
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.begin() + 7),
              (std::vector<std::string>{"--good_dir", (t->work / "good").string(), "--prompt", "a prompt with spaces",
                                        "--out_dir", (t->work / "out").string()}));
    EXPECT_EQ(std::vector<std::string>(args.begin() + 7, args.end()), c.tail);
    // The path is made canonical because the temporary directory may be reached through a symbolic
    // link.
    EXPECT_EQ(test::read_file(dir / "dump/cwd"), fs::canonical(dir / "logic").string() + "\n");
  }
}

TEST_F(PreviewJob, EndsDoneWithSamplesOrErrorWithTheTail) {
  scenario("preview");
  auto done = start("p3", images(2), "scratch");
  ASSERT_TRUE(ends(done));
  Json v = done->to_dict();
  EXPECT_EQ(v["status"], "done");
  EXPECT_EQ(v["stage"], "완료");
  EXPECT_EQ(v["current"], 0);
  EXPECT_EQ(v["total"], 0);
  EXPECT_EQ(v["eta_sec"], 0);
  EXPECT_EQ(v["num_classes"], 2);
  ASSERT_EQ(v["samples"].size(), 2u);
  // The two samples hold three and two images: the optional ones may differ from sample to sample.
  EXPECT_EQ(v["samples"][0].size(), 3u);
  EXPECT_EQ(v["samples"][1].size(), 2u);
  const std::string url = v["samples"][0]["orig"];
  // Cuts off the data URL's prefix and decodes the rest, to show that a real image survives the
  // whole way from file to view.
  const auto png = utils::base64_decode(url.substr(std::string("data:image/png;base64,").size()));
  ASSERT_TRUE(png);
  EXPECT_FALSE(cv::imdecode(*png, cv::IMREAD_UNCHANGED).empty());

  scenario("lines", {{"STAND_IN_EXIT", "1"}, {"STAND_IN_LINES", "3"}});
  auto failed = start("p3", images(2), "scratch");
  ASSERT_TRUE(ends(failed));
  EXPECT_EQ(failed->to_dict()["status"], "error");
  EXPECT_EQ(failed->to_dict()["error"], "미리보기 실패:\nline 1\nline 2\nline 3");

  // A child that ends well without output or samples still counts as done, with an empty list.
  scenario("silent");
  auto empty = start("p3", images(2), "scratch");
  ASSERT_TRUE(ends(empty));
  v = empty->to_dict();
  EXPECT_EQ(v["status"], "done");
  EXPECT_EQ(v["samples"], Json::array());
  EXPECT_EQ(v["eta_sec"], 0);

  // A missing preview program is a child that fails, not a failed start.
  fs::remove(dir / "logic/preview_segmentation");
  // The start succeeds because /bin/sh itself exists; the shell then fails on the missing script,
  // and its exit code makes the job an error.
  auto missing = start("p3", images(1), "scratch");
  ASSERT_TRUE(ends(missing));
  EXPECT_EQ(missing->status(), "error");
}

TEST_F(PreviewJob, CancelEndsTheWholeGroupAndOnlyARunningJob) {
  const fs::path pids = dir / "pids";
  // The leader ignores SIGTERM as well, so the cancel has to go on to SIGKILL after the fixture's
  // 300 ms grace period.
  scenario("ignore_term", {{"STAND_IN_PIDS", pids.string()}, {"STAND_IN_SLEEP", "60"}});
  auto t = start("p4", images(1), "scratch");
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(pids); }, std::chrono::seconds(20)));
  pid_t leader = 0, grandchild = 0;
  std::ifstream(pids) >> leader >> grandchild;
  EXPECT_TRUE(cancel("p4"));
  EXPECT_FALSE(cancel("p4")) << "a second cancel finds no running job";
  ASSERT_TRUE(ends(t));
  const Json v = t->to_dict();
  EXPECT_EQ(v["status"], "cancelled");
  EXPECT_EQ(v["error"], nullptr);
  EXPECT_EQ(v["samples"], Json::array());
  // Signal 0 only asks whether the process exists. An unreaped zombie still does, so this also
  // waits for both to be reaped.
  EXPECT_TRUE(test::wait_until([&] { return ::kill(grandchild, 0) != 0 && ::kill(leader, 0) != 0; },
                               std::chrono::seconds(20)))
      << "the group outlived the cancel";

  scenario("silent");
  auto finished = start("p4", images(1), "scratch");
  ASSERT_TRUE(ends(finished));
  EXPECT_FALSE(cancel("p4")) << "a finished job cannot be cancelled";
  EXPECT_EQ(finished->status(), "done");
  EXPECT_FALSE(cancel("never-started"));
  EXPECT_EQ(get("never-started"), nullptr);
}

TEST_F(PreviewJob, ANewStartCancelsTheRunningOne) {
  scenario("sleep");
  auto old_job = start("p5", images(1), "scratch");
  auto new_job = start("p5", images(1), "scratch");
  // The old job is already marked cancelled when the second start() returns; its work folder may
  // go a little later, hence the bounded wait.
  EXPECT_EQ(old_job->status(), "cancelled");
  EXPECT_TRUE(test::wait_until([&] { return !fs::exists(old_job->work); }, std::chrono::seconds(20)));
  EXPECT_EQ(get("p5"), new_job);
  EXPECT_TRUE(cancel("p5"));
}

TEST_F(PreviewJob, ACancelRacingTheExitAlwaysEndsCancelled) {
  scenario("lines", {{"STAND_IN_EXIT", "1"}});
  int cancelled = 0;
  for (int i = 0; i < 200; ++i) {
    auto t = start("p6", {}, "scratch");
    // The child exits with 1 at about the same time, so either side may win. The returned value
    // decides what must follow: true means cancelled without an error text, false means the exit
    // came first and the job ends as an error.
    const bool was = cancel("p6");
    ASSERT_TRUE(ends(t));
    if (was) {
      ++cancelled;
      ASSERT_EQ(t->status(), "cancelled") << "round " << i;
      ASSERT_EQ(t->to_dict()["error"], nullptr);
    } else {
      ASSERT_EQ(t->status(), "error") << "round " << i;
    }
  }
  // Guards against a run in which the exit won each round and the cancelled branch was never
  // checked.
  EXPECT_GT(cancelled, 0);
}

TEST_F(PreviewJob, ViewsPolledFromFourThreadsDuringAFlood) {
  scenario("flood", {{"STAND_IN_LINES", "20000"}});
  auto t = start("p7", images(1), "scratch");
  std::atomic<bool> stop{false};
  std::vector<std::thread> pollers;
  for (int i = 0; i < 4; ++i)
    pollers.emplace_back([&] {
      while (!stop) {
        const Json v = t->to_dict();
        ASSERT_LE(v["log_tail"].size(), 8u);
      }
    });
  // An EXPECT, not an ASSERT: returning here would destroy threads that are not yet joined, which
  // ends the whole program.
  EXPECT_TRUE(ends(t));
  stop = true;
  for (auto& p : pollers) p.join();
  // The flood's last line is in the tail, so the output was read to its end before the job counted
  // as finished.
  EXPECT_EQ(t->to_dict()["log_tail"].back(), "20000");
}

TEST_F(PreviewJob, AFailedStartLeavesNoFolderAndKeepsThePreviousRecord) {
  scenario("silent");
  auto first = start("p8", images(1), "scratch");
  ASSERT_TRUE(ends(first));
  // Overrides the fixture's interpreter until the end of this test, so the start fails at the
  // spawn itself, unlike a missing script.
  test::ScopedEnv missing_python{"OSTRA_PYTHON", (dir / "no-such-interpreter").string()};
  EXPECT_THROW(start("p8", images(2), "scratch"), SpawnError);
  // The first job's folder is already gone, as ends() waited for it, so anything found here would
  // come from the failed start.
  EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the failed start's work folder is left behind";
  EXPECT_EQ(get("p8"), first);
  // The interpreter is still missing, so a ValueError instead of a SpawnError shows that the
  // product id is checked before anything is spawned.
  EXPECT_THROW(start("../x", images(1), "scratch"), ValueError);
}

}  // namespace
}  // namespace ostra::vazud::preview_tasks
