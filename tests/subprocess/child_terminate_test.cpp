// terminate(), wait() and poll() on whole process trees, across threads: real stand-in children
// with grandchildren, a short injected grace period, and every wait bounded.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <mutex>

#include "subprocess/child_test_support.h"
#include "support/support.h"

namespace ostra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HangGuard;
using test::stand_in;

struct TreeCase {
  const char* scenario;
  int leader_code;
  bool needs_kill;  // some member ignores SIGTERM, so the grace period runs out
};

TEST(ChildTerminate, LeavesNothingOfTheGroup) {
  const std::vector<TreeCase> cases = {
      {"grandchild", -SIGTERM, false},
      {"ignore_term", -SIGKILL, true},  // leader and sleeping grandchild ignore SIGTERM
      {"die_on_term", -SIGTERM, true},  // leader dies on SIGTERM, its grandchild ignores it
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const std::string pids = (dir / "pids").string();
    ChildOptions o = stand_in(c.scenario, {{"STAND_IN_PIDS", pids}});
    // Short where it must run out; long where returning before its end is the point.
    const auto grace = c.needs_kill ? std::chrono::milliseconds(400) : std::chrono::milliseconds(10000);
    o.grace = grace;
    ChildProcess child(o);
    HangGuard guard(child);
    ASSERT_EQ(child.read_line(), "ready") << c.scenario;
    auto tree = test::read_pids(pids);
    ASSERT_TRUE(tree) << c.scenario;
    const pid_t leader = child.pid();
    EXPECT_EQ(tree->first, leader);

    const auto t0 = std::chrono::steady_clock::now();
    child.terminate();
    const auto took = std::chrono::steady_clock::now() - t0;
    if (c.needs_kill)
      EXPECT_GE(took, grace) << c.scenario << ": SIGKILL only after the grace period";
    else
      EXPECT_LT(took, grace) << c.scenario << ": returns once the group has gone";

    EXPECT_EQ(child.wait_for(30s), c.leader_code) << c.scenario;
    EXPECT_EQ(child.read_line(), std::nullopt) << "the pipe closed: no member holds it";
    EXPECT_TRUE(test::wait_until([&] { return !detail::group_has_live_members(leader); }, 20s))
        << c.scenario << ": a member of the group survived";
    EXPECT_FALSE(test::is_our_zombie(leader)) << c.scenario;
    EXPECT_FALSE(guard.fired());
  }
}

TEST(ChildTerminate, AfterTheReapSignalsNothing) {
  // The leader exits at once and is reaped; its grandchild stays in the group and notes any
  // SIGTERM. A terminate() now must not signal the group: its id is no longer ours to use.
  test::TempDir dir;
  const std::string pids = (dir / "pids").string(), mark = (dir / "mark").string();
  ChildOptions o = stand_in("linger", {{"STAND_IN_PIDS", pids}, {"STAND_IN_MARK", mark}});
  o.grace = 10s;
  ChildProcess child(o);
  const pid_t group = child.pid();
  ASSERT_EQ(child.wait_for(30s), 0);
  auto tree = test::read_pids(pids);
  ASSERT_TRUE(tree);
  const auto t0 = std::chrono::steady_clock::now();
  child.terminate();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "no grace period is spent";
  std::this_thread::sleep_for(300ms);  // the grandchild's trap runs within 0.1 s of a signal
  EXPECT_FALSE(fs::exists(mark)) << "the grandchild got SIGTERM";
  EXPECT_EQ(::kill(tree->second, 0), 0) << "the grandchild was killed";
  // Clean up the test's own leftover: the group still has a live member, so its id is intact.
  ::kill(-group, SIGKILL);
  EXPECT_TRUE(test::wait_until([&] { return !detail::group_has_live_members(group); }, 20s));
}

TEST(ChildTerminate, ExitedAsksWithoutReapingSoTheGroupCanStillBeEnded) {
  // The leader exits at once and leaves a grandchild. exited() sees the exit but leaves the
  // leader unreaped, so the group id stays ours and terminate() still ends the grandchild.
  test::TempDir dir;
  const std::string pids = (dir / "pids").string(), mark = (dir / "mark").string();
  ChildOptions o = stand_in("linger", {{"STAND_IN_PIDS", pids}, {"STAND_IN_MARK", mark}});
  o.grace = 10s;
  ChildProcess child(o);
  HangGuard guard(child);
  auto tree = test::read_pids(pids);
  ASSERT_TRUE(tree);
  ASSERT_TRUE(test::wait_until([&] { return child.exited(); }, 20s));
  EXPECT_TRUE(test::is_our_zombie(child.pid())) << "exited() reaped the leader";
  EXPECT_TRUE(child.exited()) << "asking twice gives the same answer";
  child.terminate();
  EXPECT_TRUE(test::wait_until([&] { return fs::exists(mark); }, 20s)) << "the grandchild got no SIGTERM";
  EXPECT_TRUE(test::wait_until([&] { return ::kill(tree->second, 0) != 0; }, 20s));
  EXPECT_EQ(child.wait_for(30s), 0);
  EXPECT_TRUE(child.exited());

  ChildProcess running(stand_in("sleep"));
  HangGuard running_guard(running);
  ASSERT_EQ(running.read_line(), "ready");
  EXPECT_FALSE(running.exited());
  running.terminate();
  EXPECT_EQ(running.wait_for(30s), -SIGTERM);
}

TEST(ChildTerminate, PollDuringTerminateSeesTheExitButLeavesTheReapToTheEnd) {
  // The leader dies on SIGTERM while its grandchild ignores it, so terminate() still has the
  // group's SIGKILL to send: poll() meanwhile reports the exit, yet the leader stays unreaped
  // (its id must stay ours until that last signal).
  test::TempDir dir;
  const std::string pids = (dir / "pids").string();
  ChildOptions o = stand_in("die_on_term", {{"STAND_IN_PIDS", pids}});
  o.grace = 1500ms;
  ChildProcess child(o);
  HangGuard guard(child);
  ASSERT_EQ(child.read_line(), "ready");
  ASSERT_TRUE(test::read_pids(pids));
  auto terminated = std::async(std::launch::async, [&] { child.terminate(); });
  std::optional<int> seen;
  test::wait_until([&] { return (seen = child.poll()).has_value(); }, 1200ms);
  EXPECT_EQ(seen, -SIGTERM);
  if (terminated.wait_for(0ms) == std::future_status::timeout) {
    EXPECT_TRUE(test::is_our_zombie(child.pid())) << "reaped while terminate() still signals";
  }
  ASSERT_EQ(terminated.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(child.wait_for(30s), -SIGTERM);
  EXPECT_FALSE(test::is_our_zombie(child.pid()));
}

TEST(ChildTerminate, BlockedWaitLeavesPollAndTerminateFree) {
  ChildProcess child(stand_in("sleep"));
  HangGuard guard(child);
  ASSERT_EQ(child.read_line(), "ready");
  auto waited = std::async(std::launch::async, [&] { return child.wait(); });
  ASSERT_EQ(waited.wait_for(100ms), std::future_status::timeout);  // it blocks meanwhile
  auto polled = std::async(std::launch::async, [&] { return child.poll(); });
  ASSERT_EQ(polled.wait_for(20s), std::future_status::ready) << "poll() stuck behind wait()";
  EXPECT_EQ(polled.get(), std::nullopt);
  auto terminated = std::async(std::launch::async, [&] { child.terminate(); });
  ASSERT_EQ(terminated.wait_for(20s), std::future_status::ready) << "terminate() stuck behind wait()";
  ASSERT_EQ(waited.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(waited.get(), -SIGTERM);
  EXPECT_EQ(child.poll(), -SIGTERM);
}

TEST(ChildTerminate, ManyRoundsWithAConcurrentPoller) {
  // Start, terminate and wait 200 times while another thread polls the current child: run
  // under ThreadSanitizer to check the state handling between the three.
  std::mutex current_mutex;
  std::shared_ptr<ChildProcess> current;  // guarded by current_mutex
  std::atomic<bool> stop{false};
  std::atomic<long> polls{0};
  std::thread poller([&] {
    while (!stop) {
      std::shared_ptr<ChildProcess> c;
      {
        std::lock_guard<std::mutex> lock(current_mutex);
        c = current;
      }
      if (c) {
        c->poll();
        ++polls;
      } else {
        std::this_thread::yield();
      }
    }
  });
  ChildOptions o;
  o.argv = {"/bin/sleep", "30"};
  o.grace = 2s;
  int wrong = 0;
  for (int round = 0; round < 200; ++round) {
    auto child = std::make_shared<ChildProcess>(o);
    {
      std::lock_guard<std::mutex> lock(current_mutex);
      current = child;
    }
    child->terminate();
    auto code = child->wait_for(30s);
    if (code != -SIGTERM) ++wrong;
    {
      std::lock_guard<std::mutex> lock(current_mutex);
      current.reset();
    }
  }
  stop = true;
  poller.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(polls.load(), 0);
}

}  // namespace
}  // namespace ostra
