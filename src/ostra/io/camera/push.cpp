/*
 * Passes frames from a receive thread to a grabbing caller through a bounded queue, using one
 * mutex and one condition variable. emit() blocks while the queue is full and grab_frame() while
 * it is empty, and each wakes the other. An error in the receive loop is stored as text and
 * surfaces in the caller's thread at a later grab.
 */
#include "ostra/io/camera/push.h"

#include <chrono>

#include "ostra/core/logging.h"

namespace ostra::io {
namespace {

// How often a full queue re-checks the stop event while emit waits.
constexpr auto kEmitSlice = std::chrono::milliseconds(50);

}  // namespace

// Cannot go through close(): the subclass part is already gone, and release() is pure virtual at
// this level. The join is still needed, since destroying a joinable std::thread terminates the
// process.
PushCamera::~PushCamera() {
  // A subclass should have closed already; never let the thread outlive the object.
  rx_stop.set();
  cv_.notify_all();
  if (rx_thread_.joinable()) rx_thread_.join();
}

void PushCamera::open() {
  if (opened_ || rx_thread_.joinable()) close();
  const long long depth = params.get_int("max_queue", 4);
  if (depth < 1) {
    throw CameraError(name() + ": max_queue must be at least 1 (got " + std::to_string(depth) + ")");
  }
  // If this throws, opened_ is still false and no thread exists, so a later close() skips
  // release(); prepare() has to undo its own partial work.
  prepare();
  {
    std::lock_guard lock(mutex_);
    queue_.clear();
    rx_error_.reset();
    queued_at_close_ = 0;
    interrupted_ = false;
  }
  max_queue_ = static_cast<std::size_t>(depth);
  // Must precede the thread start, or the new loop could see the stop left by the last close() and
  // end at once.
  rx_stop.clear();
  rx_thread_ = std::thread([this] { run_loop(); });
  opened_ = true;
}

void PushCamera::run_loop() noexcept {
  try {
    receive_loop();
    return;
  } catch (...) {
    const std::string why = describe_current();
    try {
      get_logger("ostra.camera")->error("{}: receive loop stopped: {}", name(), why);
    } catch (...) {
    }
    std::lock_guard lock(mutex_);
    rx_error_ = why;
  }
  cv_.notify_all();
}

bool PushCamera::emit(cv::Mat image, Json metadata, std::shared_ptr<FrameReceipt> receipt) {
  std::unique_lock lock(mutex_);
  while (queue_.size() >= max_queue_) {
    if (rx_stop.is_set()) return false;
    // rx_stop is set without holding mutex_, so its notification can fall between the test above
    // and this wait; the time slice bounds the delay that would cause.
    cv_.wait_for(lock, kEmitSlice);
  }
  queue_.push_back(Frame{std::move(image), std::move(metadata), std::move(receipt)});
  lock.unlock();
  cv_.notify_all();
  return true;
}

std::optional<Frame> PushCamera::grab_frame() {
  if (!opened_) throw CameraError(name() + ": call open() first");
  const double timeout_s = params.get_float("timeout_s", 5.0);
  // One fixed deadline, so wake-ups without a frame do not lengthen the wait. A timeout of zero or
  // less still hands out a frame that is already queued.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_s > 0 ? timeout_s : 0.0));
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      Frame f = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      cv_.notify_all();  // wakes an emit that waits for room
      return f;
    }
    if (rx_error_) {
      throw CameraError(name() + ": the receive thread stopped on an error: " + *rx_error_ +
                        ". Fix the cause, then close and open the camera again.");
    }
    if (interrupted_) return std::nullopt;
    // A frame or error that arrives just as the wait times out is not lost: the loop goes round
    // once more and handles it.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && queue_.empty() && !rx_error_) {
      return std::nullopt;
    }
  }
}

void PushCamera::interrupt() noexcept {
  {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
  }
  cv_.notify_all();
}

void PushCamera::close() {
  rx_stop.set();
  cv_.notify_all();
  const bool had_thread = rx_thread_.joinable();
  if (had_thread) rx_thread_.join();
  {
    std::lock_guard lock(mutex_);
    queued_at_close_ = queue_.size();
  }
  // A second close() finds neither a thread nor an open camera, so release() is not run again.
  if (had_thread || opened_) {
    try {
      release();
    } catch (...) {
      try {
        get_logger("ostra.camera")->warn("{}: release failed (ignored): {}", name(), describe_current());
      } catch (...) {
      }
    }
  }
  {
    std::lock_guard lock(mutex_);
    queue_.clear();
    rx_error_.reset();
  }
  opened_ = false;
}

}  // namespace ostra::io
