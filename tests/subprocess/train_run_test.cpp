// VAZUD training runs on real children: the stand-in program (tools/stand_in_child.sh) takes the
// training program's place. Each job's end is awaited as an event under a generous bound; the
// grace period of a stop is injected. The scenario reaches the stand-in through /usr/bin/env on
// the command line, so no test changes this process's environment while a child starts.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "ostra/core/errors.h"
#include "ostra/core/logging.h"
#include "ostra/inspection/modules/vazud/jobs.h"
#include "subprocess/child_test_support.h"
#include "support/support.h"

namespace ostra::vazud::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests start real processes, so each test must cancel and await its own jobs before the
// temporary folder and the environment values go away.
class TrainRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(dir_ / "site.yaml", "{}\n");
    fs::create_directories(dir_ / "tmp");
    // A short grace keeps tests quick when the child ignores the first signal. TearDown puts the
    // longer value back only after the jobs have ended, since it is shared by the process.
    detail::set_grace(300ms);
  }
  void TearDown() override {
    for (const auto& job : made_) {
      // The result is ignored on purpose: for a job that has already ended, cancel() just returns
      // false.
      cancel(job->product_id);
      EXPECT_TRUE(done(job)) << job->job_id << " outlived its test";
    }
    detail::set_grace(2000ms);
  }

  // A registered job of `product` (unique per test) whose run starts `scenario` of the stand-in.
  std::shared_ptr<TrainJob> launched(const std::string& product, const std::string& scenario,
                                     const EnvMap& extra = {}, std::vector<std::string> dirs = {}) {
    auto job = TrainJobManager::instance().register_job(
        product, [&] { return std::make_shared<TrainJob>(product + "-" + std::to_string(made_.size()), product); });
    // Recorded before the launch, so TearDown can reach the job even if launching fails.
    made_.push_back(job);
    detail::launch(job, command(scenario, extra), std::move(dirs));
    return job;
  }
  static std::vector<std::string> command(const std::string& scenario, const EnvMap& extra = {}) {
    // env treats its leading NAME=value arguments as assignments and the first other argument as
    // the program, so the assignments must come before /bin/sh.
    std::vector<std::string> cmd = {"/usr/bin/env", "STAND_IN_SCENARIO=" + scenario};
    for (const auto& [k, v] : extra) cmd.push_back(k + "=" + v);
    cmd.push_back("/bin/sh");
    cmd.push_back(test::stand_in_path());
    return cmd;
  }
  static bool done(const std::shared_ptr<TrainJob>& job) {
    return test::wait_until([&] { return job->finished(); }, 60s);
  }
  static bool gone(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the process exists. An ended child still
    // counts as existing until it is reaped, hence the wait.
    return test::wait_until([&] { return ::kill(pid, 0) != 0; }, 20s);
  }
  fs::path folder(const std::string& name) {
    fs::create_directories(dir_ / "tmp" / name);
    // The file makes the folder non-empty, so the run's cleanup has to remove contents too.
    test::write_file(dir_ / "tmp" / name / "0000.png", "x");
    return dir_ / "tmp" / name;
  }

  // Must stay first, because the environment values below are built from its path.
  test::TempDir dir_;
  test::ScopedEnv config_{"OSTRA_CONFIG", (dir_ / "site.yaml").string()};
  test::ScopedEnv artifacts_{"OSTRA_ARTIFACTS_DIR", (dir_ / "artifacts").string()};
  test::ScopedEnv ckpt_{"OSTRA_VAZUD_CKPT", (dir_ / "ckpt").string()};
  // Placed in this process's environment so that the environment test can show the child does not
  // inherit it.
  test::ScopedEnv token_{"OSTRA_TOKEN", "server-secret"};
  std::vector<std::shared_ptr<TrainJob>> made_;
};

std::string numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += (i > from ? "\nline " : "line ") + std::to_string(i);
  return out;
}

TEST_F(TrainRunTest, EndsAsTheExitCodeSays) {
  struct Case {
    const char* scenario;
    EnvMap extra;
    std::string status;
    // Without a value the error text isn't compared in the loop. The "done" case checks for no
    // error separately, and the "train" case is examined after the loop.
    std::optional<std::string> error;
    std::string stage;
    double progress;
  };
  // The exit code decides the status: "train" reports its way to DONE and 1.0 but exits with 1, so
  // it is an error. "silent" prints nothing, exits with 0 and still gets stage DONE and progress
  // 1.0. The error quotes at most the last 15 lines, so 20 lines give 6 to 20; with no output only
  // the heading remains.
  const std::vector<Case> cases = {
      {"silent", {}, "done", std::nullopt, "DONE", 1.0},
      {"lines", {{"STAND_IN_LINES", "20"}, {"STAND_IN_EXIT", "3"}}, "error",
       "vazud_train_entry 종료코드 3. 마지막 로그:\n" + numbered(6, 20), "BEGIN", 0.0},
      {"lines", {{"STAND_IN_LINES", "0"}, {"STAND_IN_EXIT", "3"}}, "error", "vazud_train_entry 종료코드 3. 마지막 로그:\n",
       "BEGIN", 0.0},
      {"train", {{"STAND_IN_EXIT", "1"}}, "error", std::nullopt, "DONE", 1.0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scenario) + " #" + std::to_string(n));
    const fs::path good = folder("good" + std::to_string(n)), val = folder("val" + std::to_string(n));
    // The folders handed over include an empty name and one that doesn't exist. Cleanup has to
    // pass over both and still remove the two real ones. The counter moves on only here, after the
    // folder names have used it.
    auto job = launched("exit" + std::to_string(n++), c.scenario, c.extra,
                        {good.string(), "", val.string(), (dir_ / "tmp/never-made").string()});
    ASSERT_TRUE(done(job));
    const auto f = job->snapshot();
    EXPECT_EQ(f.status, c.status);
    if (c.error) {
      EXPECT_EQ(f.error, c.error);
    }
    EXPECT_EQ(f.stage, c.stage);
    EXPECT_EQ(f.progress, c.progress);
    if (c.status == "done") {
      EXPECT_EQ(f.message, "완료");
      EXPECT_EQ(f.error, std::nullopt);
    }
    EXPECT_TRUE(f.ended_at.has_value());
    EXPECT_FALSE(fs::exists(good));
    EXPECT_FALSE(fs::exists(val));
    EXPECT_FALSE(job->stopping());
  }
  // The failed training kept what its reports had set, and its last lines.
  const auto train = made_.back()->snapshot();
  EXPECT_EQ(train.eval_history.size(), 2u);
  EXPECT_EQ(train.error->substr(0, train.error->find('\n')), "vazud_train_entry 종료코드 1. 마지막 로그:");
  EXPECT_NE(train.error->find("[VAZUD-TRAIN] DONE: done"), std::string::npos);
}

TEST_F(TrainRunTest, OutputArrivesAsTextLinesWhateverTheBytes) {
  auto utf8 = launched("bytes1", "badutf8");
  auto endings = launched("bytes2", "endings");
  auto streams = launched("bytes3", "stderr");
  ASSERT_TRUE(done(utf8) && done(endings) && done(streams));
  // Each invalid byte sequence becomes U+FFFD, which is EF BF BD in UTF-8. The literal is split
  // before "b" because a hex escape would otherwise take the letter as another digit.
  EXPECT_EQ(utf8->snapshot().log_tail, (std::vector<std::string>{"ok", "a\xEF\xBF\xBD" "b", "\xEF\xBF\xBD", "café"}));
  // LF, CRLF and a lone CR each end a line, even when the output is written in pieces.
  EXPECT_EQ(endings->snapshot().log_tail,
            (std::vector<std::string>{"lf", "crlf", "cr", "split-crlf", "split-cr", "after", "tail"}));
  // Both output streams feed one tail, in the order the child wrote them.
  EXPECT_EQ(streams->snapshot().log_tail, (std::vector<std::string>{"out 1", "err 2", "out 3", "err 4"}));
  for (const auto& job : {utf8, endings, streams}) EXPECT_EQ(job->status(), "done");
}

TEST_F(TrainRunTest, AProgramThatCannotStartFailsAtOnce) {
  const fs::path good = folder("good");
  auto job = TrainJobManager::instance().register_job("nostart", [] { return std::make_shared<TrainJob>("nostart-0", "nostart"); });
  made_.push_back(job);
  const std::string missing = (dir_ / "no-such-program").string();
  // The launch itself doesn't report the failure. It appears on the record as an error with the
  // system's error number, and the folders are removed as after any other run.
  detail::launch(job, {missing, "--category", "nostart"}, {good.string()});
  ASSERT_TRUE(done(job));
  const auto f = job->snapshot();
  EXPECT_EQ(f.status, "error");
  EXPECT_EQ(f.error, "[Errno 2] No such file or directory: '" + missing + "'");
  EXPECT_FALSE(fs::exists(good));
  EXPECT_FALSE(job->stopping());
  EXPECT_FALSE(cancel("nostart")) << "an ended job cannot be cancelled";
}

TEST_F(TrainRunTest, TheChildGetsTheTrainingEnvironmentAndTheStartIsLoggedOnOneLine) {
  fs::create_directories(dir_ / "dump");
  // Has to exist before the launch, or the start message would be missed.
  LogCapture cap;
  // The line breaks in NOTE would split the log entry if written raw, so the expected text holds
  // them as \\n and \\r. NOTE comes first there although it is given second, because EnvMap is
  // walked in key order.
  auto job = launched("envdump", "dump", {{"STAND_IN_DUMP", (dir_ / "dump").string()}, {"NOTE", "a\nforged\rline"}});
  ASSERT_TRUE(done(job));
  EXPECT_EQ(job->status(), "done");
  const std::string environ = test::read_file(dir_ / "dump/environ");
  for (const std::string& entry : {"OSTRA_VAZUD_CKPT=" + (dir_ / "ckpt").string(), std::string("PYTHONUTF8=1"),
                                  std::string("PYTHONIOENCODING=utf-8"), std::string("TQDM_DISABLE=1"),
                                  std::string("OMP_NUM_THREADS=8"), std::string("LOKY_MAX_CPU_COUNT=8")})
    EXPECT_NE(environ.find(entry + '\0'), std::string::npos) << entry;
  EXPECT_EQ(environ.find("OSTRA_TOKEN="), std::string::npos);
  const auto lines = cap.messages("ostra.vazud.jobs", spdlog::level::info);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "VAZUD training job started " + job->job_id + ": /usr/bin/env STAND_IN_SCENARIO=dump NOTE=a\\nforged\\rline STAND_IN_DUMP=" +
                          (dir_ / "dump").string() + " /bin/sh " + test::stand_in_path());
}

TEST_F(TrainRunTest, AReportTheParserRefusesEndsTheJobAndTheChildsWholeGroup) {
  const fs::path pids = dir_ / "pids", good = folder("good");
  LogCapture cap;
  // The child reports a number the parser throws on and stays alive, so the job has to end the
  // processes itself instead of waiting for an exit.
  auto job = launched("badauc", "train_bad_auc_hold", {{"STAND_IN_PIDS", pids.string()}}, {good.string()});
  const auto tree = test::read_pids(pids.string());
  ASSERT_TRUE(tree);
  ASSERT_TRUE(done(job));
  const auto f = job->snapshot();
  EXPECT_EQ(f.status, "error");
  // The parser's exception text becomes the job's error. The stage still comes from the refused
  // line, because the parser stores it before converting the number.
  EXPECT_EQ(f.error, "could not convert string to float: '1.2.3'");
  EXPECT_EQ(f.stage, "struct");
  EXPECT_TRUE(gone(tree->first) && gone(tree->second)) << "a member of the group outlived the job";
  EXPECT_FALSE(fs::exists(good));
  const auto errors = cap.messages("ostra.vazud.jobs", spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("VAZUD 학습 잡 실패 " + job->job_id, 0), 0u) << errors[0];
}

TEST_F(TrainRunTest, CancelStopsAtOnceAndANewTrainingWaitsUntilTheChildIsReaped) {
  // Leader and grandchild ignore SIGTERM: the group ends only at the SIGKILL after the grace.
  detail::set_grace(3000ms);
  // The longer grace also leaves time for the checks between the cancel and the kill. With the
  // fixture's 300 ms the child could be reaped before the refused registration is tried.
  const fs::path pids = dir_ / "pids", good = folder("good");
  auto job = launched("stopper", "ignore_term", {{"STAND_IN_PIDS", pids.string()}}, {good.string()});
  const auto tree = test::read_pids(pids.string());
  ASSERT_TRUE(tree);
  EXPECT_FALSE(cancel("stopper", "other")) << "another module finds no job";
  EXPECT_TRUE(cancel("stopper"));
  // Two states overlap here: the record has already ended with an error, while stopping() stays
  // true until the child is reaped.
  EXPECT_TRUE(job->stopping()) << "cancel waited for the child";
  auto f = job->snapshot();
  EXPECT_EQ(f.status, "error");
  EXPECT_EQ(f.error, "사용자에 의해 중단됨");
  // The end time is set by the cancel, not by the child's exit.
  ASSERT_TRUE(f.ended_at.has_value());
  EXPECT_FALSE(cancel("stopper")) << "a second cancel finds no running job";

  // Jobs made here are not added to made_, so TearDown doesn't know them. That is why the accepted
  // one is cancelled by hand below.
  auto again = [&] {
    return TrainJobManager::instance().register_job("stopper", [&] {
      return std::make_shared<TrainJob>("stopper-" + std::to_string(made_.size()), "stopper");
    });
  };
  try {
    again();
    ADD_FAILURE() << "a new training started while the old child still ran";
  } catch (const JobConflict& e) {
    // The text differs from that of a running product, since the status is no longer "running" and
    // only the old child is in the way.
    EXPECT_STREQ(e.what(), "the previous training of product stopper is still stopping - try again in a few seconds.");
  }
  // finished() turns true only after the child is gone, and from then on the product accepts a new
  // job.
  ASSERT_TRUE(done(job));
  EXPECT_TRUE(gone(tree->first) && gone(tree->second));
  f = job->snapshot();
  EXPECT_EQ(f.status, "error") << "the killed child's exit changed a cancelled job";
  EXPECT_EQ(f.error, "사용자에 의해 중단됨");
  EXPECT_FALSE(fs::exists(good));
  EXPECT_FALSE(job->stopping());
  auto next = again();
  EXPECT_EQ(TrainJobManager::instance().get_latest("stopper"), next);
  EXPECT_TRUE(cancel("stopper"));  // never launched: it only needs its end

  EXPECT_FALSE(cancel("never-trained"));
}

TEST_F(TrainRunTest, ACancelBeforeTheChildStartsStartsNone) {
  // The steps are taken one by one instead of through launched(), to fit the cancel between
  // registration and launch.
  auto job = TrainJobManager::instance().register_job("early", [] { return std::make_shared<TrainJob>("early-0", "early"); });
  made_.push_back(job);
  EXPECT_TRUE(cancel("early"));
  // The command creates this file, so its absence shows that no child ran.
  const fs::path marker = dir_ / "started";
  detail::launch(job, {"/bin/sh", "-c", "touch " + marker.string()}, {});
  // The job must still reach its finished state without a child, or whoever waits for it would
  // hang.
  ASSERT_TRUE(done(job));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(job->snapshot().error, "사용자에 의해 중단됨");
}

TEST_F(TrainRunTest, JobsOfTwoProductsRunSideBySide) {
  auto first = launched("side-a", "sleep");
  auto second = launched("side-b", "sleep");
  // One line in each tail shows that both children are really up, so the checks below don't pass
  // merely because a child has yet to start.
  ASSERT_TRUE(test::wait_until([&] { return first->snapshot().log_tail.size() == 1 && second->snapshot().log_tail.size() == 1; }, 30s));
  EXPECT_EQ(first->status(), "running");
  EXPECT_EQ(second->status(), "running");
  EXPECT_TRUE(TrainJobManager::instance().is_running("side-b"));
  EXPECT_TRUE(cancel("side-a"));
  EXPECT_EQ(second->status(), "running") << "cancelling one product touched the other";
  // The cancelled job stops counting as running at once, even if its child is still being stopped,
  // so the later one is now the answer.
  EXPECT_EQ(TrainJobManager::instance().any_running(), second);
  EXPECT_TRUE(cancel("side-b"));
}

// The parser's thread writes a record while four threads read it and the registry: run under
// ThreadSanitizer to check the record's locking.
TEST_F(TrainRunTest, ViewsAndLookupsDuringAParserFlood) {
  // Not registered, so the even-numbered readers walk the registry while the odd-numbered ones
  // read this record.
  TrainJob job("flood0000000", "flood");
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&, i] {
      while (!stop) {
        if (i % 2) {
          const Json v = job.public_view();
          // A failed ASSERT returns only from this thread's lambda, so the threads are still
          // joined below.
          ASSERT_LE(v["log_tail"].size(), VIEW_TAIL_LINES);
          ASSERT_GE(v["progress"].get<double>(), 0.0);
        } else {
          TrainJobManager::instance().any_running();
        }
      }
    });
  const char* kinds[] = {"[VAZUD-TRAIN] struct: step 120/20000 loss 0.1",
                         "plain output", "[VAZUD-TRAIN] struct: Intermediate image auc: 97.53 img 95.10 maha 88.00",
                         "[VAZUD-TRAIN] logic: epoch 3/40"};
  // Each of the four kinds is fed 25000 times, far beyond both limits, so the tail and the history
  // must end exactly full.
  for (int i = 0; i < 100000; ++i) detail::parse_line(job, kinds[i % 4]);
  // Has to come before the joins: the readers loop until they see it.
  stop = true;
  for (auto& r : readers) r.join();
  const auto f = job.snapshot();
  EXPECT_EQ(f.log_tail.size(), TAIL_LINES);
  EXPECT_EQ(f.eval_history.size(), EVAL_HISTORY);
}

// Starts, cancels and status reads of two products from several threads at once, bounded in
// rounds: every job ends, and each product never has two jobs with a child at once.
TEST_F(TrainRunTest, ConcurrentStartsCancelsAndReadsStayConsistent) {
  std::mutex made_mutex;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  // Two threads share each product, so they compete for its single slot. Thread and round in the
  // id keep the records distinct.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      const std::string product = t % 2 ? "mix-b" : "mix-a";
      for (int round = 0; round < 15; ++round) {
        try {
          auto job = TrainJobManager::instance().register_job(product, [&] {
            return std::make_shared<TrainJob>(product + "-" + std::to_string(t) + "-" + std::to_string(round), product);
          });
          detail::launch(job, command("sleep", {{"STAND_IN_SLEEP", "5"}}), {});
          ++started;
          std::lock_guard<std::mutex> lock(made_mutex);
          // A refusal is an expected outcome here: the other thread's job of the same product is
          // still running or stopping.
          made_.push_back(job);
        } catch (const JobConflict&) {
        }
        // This may hit the other thread's job, even between its registration and its launch. An
        // accepted job stays the latest of its product until it is reaped, so one of the two
        // threads does cancel it.
        cancel(product);
        if (const auto latest = TrainJobManager::instance().get_latest(product)) latest->public_view();
        TrainJobManager::instance().any_running();
      }
    });
  for (auto& th : threads) th.join();
  // The first registration of each product meets nothing in its way, so at least two jobs get
  // started.
  EXPECT_GT(started.load(), 1);
  for (const auto& job : made_) {
    ASSERT_TRUE(done(job)) << job->job_id;
    // The cancels come long before the five-second sleep is over, so no job gets to end as "done".
    EXPECT_EQ(job->status(), "error");
  }
}

TEST_F(TrainRunTest, ShutdownEndsEveryGroupAndJoinsTheThreads) {
  const fs::path pids_a = dir_ / "pids_a", pids_b = dir_ / "pids_b";
  // One group ignores the polite signal and the other has a grandchild, so the shutdown must both
  // escalate and reach beyond the direct child.
  auto a = launched("down-a", "ignore_term", {{"STAND_IN_PIDS", pids_a.string()}});
  auto b = launched("down-b", "grandchild", {{"STAND_IN_PIDS", pids_b.string()}});
  const auto tree_a = test::read_pids(pids_a.string()), tree_b = test::read_pids(pids_b.string());
  ASSERT_TRUE(tree_a && tree_b);
  shutdown(30s);
  // Read without waiting, because shutdown() itself must have waited for the threads.
  EXPECT_TRUE(a->finished() && b->finished()) << "shutdown returned before the threads ended";
  for (pid_t pid : {tree_a->first, tree_a->second, tree_b->first, tree_b->second}) EXPECT_TRUE(gone(pid)) << pid;
  EXPECT_EQ(a->status(), "error");
  // After a shutdown no child starts.
  auto late = TrainJobManager::instance().register_job("down-c", [] { return std::make_shared<TrainJob>("down-c-0", "down-c"); });
  made_.push_back(late);
  detail::launch(late, command("silent"), {});
  ASSERT_TRUE(done(late));
  EXPECT_EQ(late->snapshot().error, "the server is shutting down");
  // The shutdown state belongs to the whole process, so tests that run later could not start a
  // child without this.
  detail::reopen_after_shutdown();
}

}  // namespace
}  // namespace ostra::vazud::jobs
