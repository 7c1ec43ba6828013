// BackpressureQueue: the bounded hand-off between the frame-taking side of a run and the
// inspecting side. When full it drops the oldest item ("drop_oldest", default), refuses the new
// one ("drop_newest"), or waits for room (any other policy text); every drop is counted and
// logged as a warning on "ostra.backpressure". Thread-safe: any number of producers and consumers.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace ostra::runtime {

namespace detail {
// The warnings of a drop, with the running count after that drop.
void log_drop_newest(std::int64_t total);
void log_drop_oldest(std::int64_t total);
// max(1, max_queue truncated toward zero); NaN gives 1.
std::size_t capacity_of(double max_queue);
}  // namespace detail

template <typename T>
class BackpressureQueue {
 public:
  // `max_queue` is truncated toward zero and raised to at least 1. `policy` is compared by
  // exact text ("drop_oldest", "drop_newest"); any other text blocks. Never throws.
  explicit BackpressureQueue(double max_queue = 4, std::string policy = "drop_oldest")
      : max_(detail::capacity_of(max_queue)),
        policy_(std::move(policy)),
        kind_(policy_ == "drop_oldest"   ? Kind::drop_oldest
              : policy_ == "drop_newest" ? Kind::drop_newest
                                         : Kind::block) {}

  BackpressureQueue(const BackpressureQueue&) = delete;
  BackpressureQueue& operator=(const BackpressureQueue&) = delete;

  // Queues `item`; returns false exactly when it was dropped ("drop_newest" on a full queue).
  // Under the drop policies never waits. Under the blocking policy waits (in 1.0 s slices, with
  // no overall limit) until there is room or the queue is closed; once closed it queues at once,
  // even beyond the capacity.
  bool put(T item) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (dq_.size() >= max_) {
      switch (kind_) {
        case Kind::drop_newest:
          // The warning is written under the lock so successive counts rise by one, in order.
          detail::log_drop_newest(dropped_.fetch_add(1, std::memory_order_relaxed) + 1);
          return false;
        case Kind::drop_oldest:
          dq_.pop_front();
          detail::log_drop_oldest(dropped_.fetch_add(1, std::memory_order_relaxed) + 1);
          break;
        case Kind::block:
          while (dq_.size() >= max_ && !closed_) cv_.wait_for(lock, std::chrono::seconds(1));
          break;
      }
    }
    dq_.push_back(std::move(item));
    cv_.notify_one();
    return true;
  }

  // The oldest item, or none when the queue is still empty after one wait of at most
  // `timeout_s` seconds (0, negative or NaN: no wait). The wait is not repeated: a wake-up
  // without an item (e.g. by close) returns none. Works the same on a closed queue.
  std::optional<T> get(double timeout_s = 0.5) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (dq_.empty() && timeout_s > 0) {
      // Bounded so that the deadline arithmetic cannot overflow.
      const double t = std::min(timeout_s, 1e9);
      cv_.wait_for(lock, std::chrono::duration<double>(t));
    }
    if (dq_.empty()) return std::nullopt;
    std::optional<T> item(std::move(dq_.front()));
    dq_.pop_front();
    cv_.notify_one();
    return item;
  }

  // Releases every waiting thread; later blocking puts never wait. Items stay queued.
  // May be called again (it only wakes waiters again).
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

  // Items dropped so far; only grows. Lock-free read.
  std::int64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  enum class Kind { drop_oldest, drop_newest, block };

  // Constant after construction.
  const std::size_t max_;
  const std::string policy_;  // as given, never normalised
  const Kind kind_;

  // Guarded by mutex_ (dropped_ is also written only under it; read without it).
  std::mutex mutex_;
  std::condition_variable cv_;  // producers and consumers wait on this one condition
  std::deque<T> dq_;
  bool closed_ = false;
  std::atomic<std::int64_t> dropped_{0};
};

}  // namespace ostra::runtime
