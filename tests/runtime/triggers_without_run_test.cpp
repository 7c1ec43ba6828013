// TriggersWithoutRun: the refusals counted since the server started and since the last run, and
// the alarm due once they keep coming; checked against a plain model over random sequences.
#include "ostra/runtime/triggers_without_run.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace ostra::runtime {
namespace {

TEST(TriggersWithoutRun, AStrayPressIsNoAlarmALineThatKeepsTriggeringIs) {
  TriggersWithoutRun t;
  EXPECT_EQ(t.snapshot(), (Json{{"total", 0}, {"since_last_run", 0}, {"first_at", nullptr}, {"last_at", nullptr}}));
  // Three presses spread over more than the window: counted, no alarm.
  EXPECT_FALSE(t.refused(1000.0).raise_alarm);
  EXPECT_FALSE(t.refused(1050.0).raise_alarm);
  EXPECT_FALSE(t.refused(1100.5).raise_alarm);
  // The third within a minute makes it due, once; more of them raise nothing new.
  const auto due = t.refused(1101.0);
  EXPECT_TRUE(due.raise_alarm);
  EXPECT_FALSE(t.refused(1101.2).raise_alarm);
  EXPECT_TRUE(t.still_without_run(due.stretch));
  EXPECT_EQ(t.snapshot(), (Json{{"total", 5}, {"since_last_run", 5}, {"first_at", 1000.0}, {"last_at", 1101.2}}));

  // A start ends the stretch: an alarm raised for it no longer stands; the total stays.
  t.run_started();
  EXPECT_FALSE(t.still_without_run(due.stretch));
  EXPECT_EQ(t.snapshot(), (Json{{"total", 5}, {"since_last_run", 0}, {"first_at", nullptr}, {"last_at", 1101.2}}));
  // The next stretch needs its own three: the refusals before the start do not count toward it.
  EXPECT_FALSE(t.refused(1200.0).raise_alarm);
  EXPECT_FALSE(t.refused(1200.1).raise_alarm);
  EXPECT_TRUE(t.refused(1200.2).raise_alarm);
  EXPECT_EQ(t.snapshot()["first_at"], 1200.0);
}

// Random refusals (times moving on by 0..40 s, now and then stepping back) and starts, against a
// model that keeps every time of the stretch.
TEST(TriggersWithoutRun, RandomSequencesKeepTheCountsAndRaiseOncePerStretchWhenDue) {
  std::mt19937 rng(57);
  for (int round = 0; round < 200; ++round) {
    TriggersWithoutRun t;
    std::int64_t total = 0;
    std::vector<double> stretch;  // refusal times since the last start
    bool raised = false;
    std::optional<double> last;
    std::uint64_t current = 0;
    double now = 1.0e9;
    for (int step = 0; step < 60; ++step) {
      if (rng() % 8 == 0) {
        t.run_started();
        EXPECT_FALSE(t.still_without_run(current));
        stretch.clear();
        raised = false;
        continue;
      }
      now += (rng() % 10 == 0) ? -5.0 : static_cast<double>(rng() % 41);
      const auto r = t.refused(now);
      current = r.stretch;
      ++total;
      stretch.push_back(now);
      last = now;
      const std::size_t n = stretch.size();
      const bool due = n >= TriggersWithoutRun::ALARM_AFTER &&
                       now - stretch[n - TriggersWithoutRun::ALARM_AFTER] <= TriggersWithoutRun::ALARM_WINDOW_S;
      EXPECT_EQ(r.raise_alarm, due && !raised) << "round " << round << " step " << step;
      raised = raised || due;
      EXPECT_TRUE(t.still_without_run(r.stretch));
      const Json s = t.snapshot();
      ASSERT_EQ(s["total"], total);
      ASSERT_EQ(s["since_last_run"], static_cast<std::int64_t>(n));
      ASSERT_EQ(s["first_at"], stretch.front());
      ASSERT_EQ(s["last_at"], *last);
    }
  }
}

}  // namespace
}  // namespace ostra::runtime
