// SoftwareTrigger: a trigger fired by a command (the server's trigger route, an operator's
// button). fire() may be called from any number of threads at any time; wait_for_trigger()
// from any number of threads, each fired request going to exactly one waiter.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "ostra/io/trigger/base.h"

namespace ostra::io {

class SoftwareTrigger : public TriggerSource {
 public:
  // Reads no setting; `params` only goes to the base.
  explicit SoftwareTrigger(Json params = nullptr);

  // Queues one trigger request with `metadata` (null or an empty map: an empty map). Never
  // blocks and never refuses a map (the queue has no limit), also before open and after stop.
  // Throws TypeError for a value that is neither null nor a map.
  void fire(Json metadata = nullptr);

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
