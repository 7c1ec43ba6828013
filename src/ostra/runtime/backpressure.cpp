/*
 * Holds the queue's non-template parts: the two drop warnings, which put() calls with its lock
 * held, and the conversion of a floating-point size into a capacity.
 */
#include "ostra/runtime/backpressure.h"

#include "ostra/core/logging.h"

namespace ostra::runtime::detail {

namespace {
const std::shared_ptr<spdlog::logger>& logger() {
  // Looked up at the first drop; concurrent first calls from different queues still initialise it
  // once.
  static const std::shared_ptr<spdlog::logger> log = get_logger("ostra.backpressure");
  return log;
}
}  // namespace

void log_drop_newest(std::int64_t total) {
  logger()->warn("backpressure: dropping the new frame (queue full), {} total", total);
}

void log_drop_oldest(std::int64_t total) {
  logger()->warn("backpressure: dropping the oldest frame, {} total", total);
}

std::size_t capacity_of(double max_queue) {
  // Written as "not >= 2" so that NaN also lands on the floor.
  if (!(max_queue >= 2.0)) return 1;
  const double t = std::trunc(max_queue);
  // Infinity and huge values stop here, because casting a double beyond size_t's range is
  // undefined behaviour.
  if (t >= static_cast<double>(std::numeric_limits<std::size_t>::max() / 2))
    return std::numeric_limits<std::size_t>::max() / 2;
  return static_cast<std::size_t>(t);
}

}  // namespace ostra::runtime::detail
