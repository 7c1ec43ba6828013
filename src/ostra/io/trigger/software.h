// SoftwareTrigger: a trigger fired by a command (the server's trigger route, an operator's
// button). fire() may be called from any number of threads at any time; wait_for_trigger()
// from any number of threads, each fired request going to exactly one waiter.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "ostra/io/trigger/base.h"

namespace ostra::io {

// A fire refused because MAX_PENDING requests already wait for the run loop: the line cannot
// take triggers that fast. The server answers it with 503.
class TriggerBacklogFull : public TriggerError {
 public:
  using TriggerError::TriggerError;
};

class SoftwareTrigger : public TriggerSource {
 public:
  // Requests that may wait for the run loop at once. Each waits for one camera frame, so more
  // would only mean frames taken long after they were asked for, and memory without bound.
  static constexpr std::size_t MAX_PENDING = 64;

  // Reads no setting; `params` only goes to the base.
  explicit SoftwareTrigger(Json params = nullptr);

  // Queues one trigger request with `metadata` (null or an empty map: an empty map). Never
  // blocks; callable also before open and after stop.
  // Throws TypeError for a value that is neither null nor a map; TriggerBacklogFull "trigger
  // backlog full ..." when MAX_PENDING requests are waiting already (nothing is queued).
  void fire(Json metadata = nullptr);
  // The same, but a full backlog returns false (nothing queued) instead of throwing: a client
  // that floods the trigger is refused at the cost of a failed try, not of an exception.
  bool try_fire(Json metadata = nullptr);

  // The message of TriggerBacklogFull ("trigger backlog full: ...").
  static const std::string& backlog_full_message();

  // Drops every request still waiting and returns how many there were (a run that stops does
  // not keep them). Any thread.
  std::size_t discard_pending();

  // The event of the oldest queued request, waiting for one in slices of 0.2 s; nullopt once
  // stopped (tested before each slice: a request that arrives in the slice in which stop comes
  // is still returned). A request fired while nobody waits stays queued.
  std::optional<TriggerEvent> wait_for_trigger() override;

 private:
  static constexpr double kSliceS = 0.2;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Json> q_;  // guarded by mutex_
};

}  // namespace ostra::io
