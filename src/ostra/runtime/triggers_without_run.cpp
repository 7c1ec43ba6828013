/*
 * Counts refusals under one mutex and keeps the times of the latest three. The refusal that fills
 * this window within 60 s gets raise_alarm, once per stretch; run_started empties the window and
 * moves the stretch number on, which outdates the number earlier refusals carry.
 */
#include "ostra/runtime/triggers_without_run.h"

#include <cassert>

namespace ostra::runtime {

TriggersWithoutRun::Refusal TriggersWithoutRun::refused(double now) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++total_;
  if (since_last_run_++ == 0) first_at_ = now;
  last_at_ = now;
  recent_.push_back(now);
  if (recent_.size() > ALARM_AFTER) recent_.pop_front();
  assert(recent_.size() <= ALARM_AFTER);
  Refusal out;
  out.stretch = stretch_;
  // Refusals at 0, 50 and 70 s span 70 s and raise nothing; one at 100 s pushes out the 0, leaves
  // a span of 50 s, and raises.
  if (!alarm_due_ && recent_.size() == ALARM_AFTER && now - recent_.front() <= ALARM_WINDOW_S) {
    alarm_due_ = true;
    out.raise_alarm = true;
  }
  return out;
}

void TriggersWithoutRun::run_started() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++stretch_;
  since_last_run_ = 0;
  first_at_.reset();
  recent_.clear();
  alarm_due_ = false;
}

bool TriggersWithoutRun::still_without_run(std::uint64_t stretch) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stretch == stretch_;
}

Json TriggersWithoutRun::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Json{{"total", total_},
              {"since_last_run", since_last_run_},
              {"first_at", first_at_ ? Json(*first_at_) : Json()},
              {"last_at", last_at_ ? Json(*last_at_) : Json()}};
}

}  // namespace ostra::runtime
