/*
 * A manual-reset flag: once set it releases current and later waiters alike until clear() lowers
 * it, with every access under one mutex.
 */
#include "ostra/core/event.h"

#include <chrono>
#include <cmath>

namespace ostra {

void Event::set() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    flag_ = true;
  }
  // Notified after the lock is released, so a woken thread need not block on mutex_ again.
  cv_.notify_all();
}

void Event::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  flag_ = false;
}

bool Event::is_set() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flag_;
}

bool Event::wait(std::optional<double> timeout_s) const {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!timeout_s) {
    cv_.wait(lock, [this] { return flag_; });
    return true;
  }
  double t = *timeout_s;
  // The negated test also catches NaN, for which t <= 0 would be false.
  if (!(t > 0)) return flag_;
  // Bound very long waits so the deadline arithmetic cannot overflow.
  t = std::min(t, 1e9);
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(t));
  cv_.wait_until(lock, deadline, [this] { return flag_; });
  return flag_;
}

}  // namespace ostra
