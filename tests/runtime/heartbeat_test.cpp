// Heartbeat: immediate first beat, interval floor and age limit, failing and hanging beat
// functions, start/stop rules, and destruction while the beat function hangs.
#include "ostra/runtime/heartbeat.h"

#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "ostra/core/logging.h"
#include "support/support.h"

namespace ostra::runtime {
namespace {

using namespace std::chrono_literals;
using ostra::test::wait_until;

double now_epoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// What a beat function saw. Shared so that a thread outliving its test still has it.
struct Beats {
  std::mutex mutex;
  std::vector<double> stamps;
  std::atomic<int> active{0};
  std::atomic<bool> overlapped{false};

  // The function holds `self`, so a beat thread that outlives its test still has it.
  static std::function<void(double)> fn(std::shared_ptr<Beats> self, std::function<void()> extra = {}) {
    return [self, extra](double t) {
      if (self->active.fetch_add(1) != 0) self->overlapped = true;
      {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->stamps.push_back(t);
      }
      if (extra) extra();
      self->active.fetch_sub(1);
    };
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return stamps.size();
  }
  std::vector<double> copy() {
    std::lock_guard<std::mutex> lock(mutex);
    return stamps;
  }
};

TEST(Heartbeat, FirstBeatIsImmediateAndStampsLastBeat) {
  auto beats = std::make_shared<Beats>();
  Heartbeat hb(30.0, Beats::fn(beats));
  EXPECT_FALSE(hb.is_alive());
  EXPECT_EQ(hb.last_beat(), 0.0);

  const double before = now_epoch();
  hb.start();
  // A first beat one interval later would not come within this limit.
  ASSERT_TRUE(wait_until([&] { return hb.is_alive(); }, 10s));
  const double after = now_epoch();
  EXPECT_GE(hb.last_beat(), before);
  EXPECT_LE(hb.last_beat(), after);
  ASSERT_TRUE(wait_until([&] { return beats->count() == 1; }, 10s));
  EXPECT_EQ(beats->copy()[0], hb.last_beat()) << "the beat function gets the stamp just kept";

  // A zero max age is used as given, not replaced by the default.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(hb.is_alive(0.0));
  EXPECT_TRUE(hb.is_alive());
  hb.stop();
}

struct IntervalCase {
  double interval_s;
  double expected;  // effective interval
};

class HeartbeatInterval : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(HeartbeatInterval, PausesAtLeastTheIntervalAndAllowsThreeByDefault) {
  const auto c = GetParam();
  auto beats = std::make_shared<Beats>();
  Heartbeat hb(c.interval_s, Beats::fn(beats));
  hb.start();
  ASSERT_TRUE(wait_until([&] { return beats->count() >= 4; }, 20s));
  hb.stop();
  const auto s = beats->copy();
  for (std::size_t i = 1; i < s.size(); ++i) EXPECT_GE(s[i] - s[i - 1], c.expected - 0.01) << i;
  EXPECT_FALSE(beats->overlapped);

  // Stopped: alive until the last beat is older than 3 intervals, then not.
  ASSERT_TRUE(wait_until([&] { return !hb.is_alive(); }, 20s));
  EXPECT_GT(now_epoch() - hb.last_beat(), 3 * c.expected);
  EXPECT_TRUE(hb.is_alive(1000.0));
  EXPECT_EQ(beats->count(), s.size()) << "no beat after stop";
}

INSTANTIATE_TEST_SUITE_P(Floor, HeartbeatInterval,
                         ::testing::Values(IntervalCase{0.05, 0.2}, IntervalCase{0.0, 0.2},
                                           IntervalCase{-1.0, 0.2}, IntervalCase{NAN, 0.2},
                                           IntervalCase{0.3, 0.3}));

TEST(Heartbeat, FailingBeatFunctionIsLoggedAndBeatsGoOn) {
  // On the heap: ThreadSanitizer cannot see a std::mutex on the stack die (trivial destructor).
  const auto cap = std::make_unique<LogCapture>();
  auto beats = std::make_shared<Beats>();
  Heartbeat hb(0.2, Beats::fn(beats, [] { throw std::runtime_error("plc gone"); }));
  hb.start();
  ASSERT_TRUE(wait_until([&] { return beats->count() >= 3; }, 20s));
  EXPECT_TRUE(hb.is_alive());
  hb.stop();
  const auto errors = cap->messages("ostra.heartbeat", spdlog::level::err);
  ASSERT_GE(errors.size(), 3u);
  EXPECT_EQ(errors.size(), beats->count()) << "one error line per beat";
  for (const auto& m : errors) {
    EXPECT_TRUE(m.starts_with("하트비트 콜백 오류")) << m;
    EXPECT_NE(m.find("plc gone"), std::string::npos) << m;
  }
}

TEST(Heartbeat, WithoutBeatFunctionStillStamps) {
  Heartbeat hb(0.2);
  hb.start();
  ASSERT_TRUE(wait_until([&] { return hb.last_beat() != 0.0; }, 10s));
  const double first = hb.last_beat();
  EXPECT_TRUE(wait_until([&] { return hb.last_beat() > first; }, 10s));
  hb.stop();
}

TEST(Heartbeat, StartTwiceRunsOneThread) {
  auto beats = std::make_shared<Beats>();
  Heartbeat hb(30.0, Beats::fn(beats));
  hb.start();
  hb.start();
  ASSERT_TRUE(wait_until([&] { return beats->count() >= 1; }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(beats->count(), 1u) << "a second thread would have beaten at once";
  hb.stop();
}

TEST(Heartbeat, StopBeforeStartThenStartRunsNormally) {
  auto beats = std::make_shared<Beats>();
  Heartbeat hb(30.0, Beats::fn(beats));
  hb.stop();
  hb.start();
  EXPECT_TRUE(wait_until([&] { return beats->count() == 1; }, 10s));
  hb.stop();
  hb.stop();  // harmless
  hb.start();  // restart from stopped beats at once
  EXPECT_TRUE(wait_until([&] { return beats->count() == 2; }, 10s));
  hb.stop();
}

// A beat function that hangs on its first call until the test opens the gate (bounded).
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<bool> returned{false};
};

TEST(Heartbeat, HangingBeatFunctionStopGivesUpAndStartDoesNothing) {
  auto gate = std::make_shared<Gate>();
  auto beats = std::make_shared<Beats>();
  Heartbeat hb(0.2, Beats::fn(beats, [gate, first = std::make_shared<std::atomic<bool>>(true)] {
    if (first->exchange(false)) {
      gate->opened.wait_for(30s);
      gate->returned = true;
    }
  }));
  hb.start();
  ASSERT_TRUE(wait_until([&] { return beats->count() == 1; }, 10s));

  const auto t0 = std::chrono::steady_clock::now();
  hb.stop();
  const double took = seconds_since(t0);
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 10.0);

  hb.start();  // the old thread is still inside the beat function: nothing happens
  gate->open.set_value();
  ASSERT_TRUE(wait_until([&] { return gate->returned.load(); }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(beats->count(), 1u) << "no beat after the hanging one, and no second thread";

  hb.start();  // the old thread has ended now
  EXPECT_TRUE(wait_until([&] { return beats->count() == 2; }, 10s));
  hb.stop();
  EXPECT_FALSE(beats->overlapped);
}

TEST(Heartbeat, DestroyedWhileBeatFunctionHangs) {
  auto gate = std::make_shared<Gate>();
  auto beats = std::make_shared<Beats>();
  const auto t0 = std::chrono::steady_clock::now();
  {
    Heartbeat hb(0.2, Beats::fn(beats, [gate] {
      gate->opened.wait_for(30s);
      gate->returned = true;
    }));
    hb.start();
    ASSERT_TRUE(wait_until([&] { return beats->count() == 1; }, 10s));
  }  // gives up after about 2 s and leaves the thread its own state
  EXPECT_LT(seconds_since(t0), 10.0);
  gate->open.set_value();
  ASSERT_TRUE(wait_until([&] { return gate->returned.load(); }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(beats->count(), 1u) << "the orphaned thread must end without another beat";
}

}  // namespace
}  // namespace ostra::runtime
