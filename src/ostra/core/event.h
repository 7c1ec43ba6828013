// A flag that threads can wait on (set / clear / is_set / wait with a time limit), used to stop
// background threads promptly. Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

namespace ostra {

class Event {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits until the flag is set or `timeout_s` seconds passed (forever when none).
  // Returns whether the flag is set. A negative or NaN timeout does not wait.
  bool wait(std::optional<double> timeout_s = std::nullopt) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool flag_ = false;  // guarded by mutex_
};

}  // namespace ostra
