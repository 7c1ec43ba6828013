// RateWindow: how many events came in the last minute, for the run status's parts per minute.
// One bucket per second, so its size stays the same whatever the line's rate. Not
// thread-safe: the engine keeps it under its run's lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ostra::runtime {

class RateWindow {
 public:
  static constexpr std::int64_t SPAN_S = 60;

  // Counts one event in `second` (whole seconds of a monotonic clock). Seconds never go back.
  void add(std::int64_t second) {
    Bucket& b = buckets_[static_cast<std::size_t>(second % SPAN_S)];
    if (b.second != second) b = Bucket{second, 0};
    ++b.count;
  }

  // Events in the seconds (now - SPAN_S, now]: the current second and the 59 before it.
  std::int64_t count(std::int64_t now) const {
    std::int64_t n = 0;
    for (const Bucket& b : buckets_)
      if (b.second > now - SPAN_S && b.second <= now) n += b.count;
    return n;
  }

 private:
  struct Bucket {
    std::int64_t second = -1;
    std::int64_t count = 0;
  };
  std::array<Bucket, SPAN_S> buckets_{};
};

}  // namespace ostra::runtime
