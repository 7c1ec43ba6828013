/*
 * Passes trigger requests from firing threads to waiting ones through a bounded queue under one
 * mutex. try_fire appends and wakes a waiter, fire turns its refusal into an exception, and
 * wait_for_trigger takes the oldest entry. A stop does not signal the condition variable, so an
 * idle waiter notices it when its slice ends.
 */
#include "ostra/io/trigger/software.h"

#include <chrono>
#include <string>

namespace ostra::io {

SoftwareTrigger::SoftwareTrigger(Json params) : TriggerSource(std::move(params)) {}

const std::string& SoftwareTrigger::backlog_full_message() {
  static const std::string text = "trigger backlog full: " + std::to_string(MAX_PENDING) +
                                  " triggers are already waiting for the camera - trigger more slowly";
  return text;
}

void SoftwareTrigger::fire(Json metadata) {
  if (!try_fire(std::move(metadata))) throw TriggerBacklogFull(backlog_full_message());
}

bool SoftwareTrigger::try_fire(Json metadata) {
  if (!metadata.is_null() && !metadata.is_object())
    throw TypeError("trigger metadata must be a map, got " + std::string(metadata.type_name()));
  if (metadata.is_null() || metadata.empty()) metadata = Json::object();
  {
    std::lock_guard lock(mutex_);
    // The test and the push share one lock, so concurrent calls cannot overshoot the limit: with
    // 64 queued, the next is refused.
    if (q_.size() >= MAX_PENDING) return false;
    q_.push_back(std::move(metadata));
  }
  cv_.notify_one();
  return true;
}

std::size_t SoftwareTrigger::discard_pending() {
  std::deque<Json> gone;
  {
    std::lock_guard lock(mutex_);
    gone.swap(q_);
  }
  return gone.size();  // freed here, outside the lock
}

std::optional<TriggerEvent> SoftwareTrigger::wait_for_trigger() {
  const auto slice = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(kSliceS));
  while (!stop_.is_set()) {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and requests queued before the wait began.
    if (cv_.wait_for(lock, slice, [this] { return !q_.empty(); })) {
      Json m = std::move(q_.front());
      q_.pop_front();
      lock.unlock();
      return next_event(std::move(m));
    }
  }
  return std::nullopt;
}

}  // namespace ostra::io
