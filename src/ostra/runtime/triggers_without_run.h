// TriggersWithoutRun: the count of triggers the server refused because no run was active (the
// parts behind them passed uninspected), and the policy that says when they keep coming often
// enough to raise an alarm. Owned by the app services, so it outlives an engine replaced by an
// I/O change. A unit without I/O or clock: callers pass the time and raise or clear the alarm.
// Any thread may call any method; each holds mutex_ for a few instructions only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "ostra/core/json.h"

namespace ostra::runtime {

class TriggersWithoutRun {
 public:
  // The alarm is due once ALARM_AFTER refusals came within ALARM_WINDOW_S seconds: one stray
  // press is no alarm, a line that keeps triggering is.
  static constexpr std::size_t ALARM_AFTER = 3;
  static constexpr double ALARM_WINDOW_S = 60.0;

  struct Refusal {
    bool raise_alarm = false;  // true once per stretch without a run: the refusal that makes it due
    std::uint64_t stretch = 0; // the stretch without a run it was counted in (for still_without_run)
  };

  // Counts one trigger refused for no run at `now` (epoch seconds; a clock that stepped back
  // counts as within the window).
  Refusal refused(double now);

  // A run started: the stretch without a run ends; the count since the last run and the alarm's
  // window start afresh with the next refusal. The total stays.
  void run_started();

  // False once a run started after the refusal that returned `stretch`: an alarm it raised
  // would then stand during a run and must be cleared again.
  bool still_without_run(std::uint64_t stretch) const;

  // {"total": refused since the server started, "since_last_run": refused since the last run
  // ended (since the server started when none ran), "first_at": when the first of those came
  // (null when none), "last_at": when the last refusal came (null when none ever)}.
  Json snapshot() const;

 private:
  mutable std::mutex mutex_;
  // All guarded by mutex_.
  std::int64_t total_ = 0;
  std::int64_t since_last_run_ = 0;
  std::optional<double> first_at_;
  std::optional<double> last_at_;
  std::deque<double> recent_;  // the last ALARM_AFTER refusal times of this stretch, oldest first
  bool alarm_due_ = false;     // the alarm was due in this stretch already
  std::uint64_t stretch_ = 0;
};

}  // namespace ostra::runtime
