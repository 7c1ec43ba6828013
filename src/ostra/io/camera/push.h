// PushCamera: a camera fed by a receive thread of its own through a bounded frame queue.
// Subclasses supply the hooks prepare() (before the thread starts), receive_loop() (the
// thread's body, which hands frames over with emit()) and release() (after the loop returned).
// open/grab/close are called by one caller thread at a time; emit() only from the receive
// thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ostra/core/event.h"
#include "ostra/io/camera/base.h"

namespace ostra::io {

class PushCamera : public CameraDriver {
 public:
  using CameraDriver::CameraDriver;
  // Stops a receive thread that is still running (a subclass must call close() in its own
  // destructor, so that its hooks never run on a half-destroyed object).
  ~PushCamera() override;

  // Reads `max_queue` (frames, default 4, at least 1: CameraError otherwise), calls prepare()
  // and then starts the receive thread with `rx_stop` clear. An error of prepare() (CameraError
  // or any other) passes unchanged and no thread runs. Opening an open camera closes it first.
  void open() override;

  // The next emitted frame with its metadata, waiting up to the setting `timeout_s` (seconds,
  // default 5.0); nullopt when none came in time. Frames already queued are handed out even
  // after the receive loop failed; once the queue is empty, such a failure is raised as
  // CameraError naming the error. Throws CameraError "<name>: call open() first" when closed.
  std::optional<Frame> grab_frame() override;

  // Sets `rx_stop`, waits until receive_loop() has returned, then calls release() and drops
  // the frames still queued (their receipts unanswered; queued_at_close() says how many).
  // Never throws; safe to call twice and before open.
  void close() override;

  // A waiting grab_frame() answers what is queued or no frame at once, until the next open().
  void interrupt() noexcept override;

  // The configured queue depth in force (0 before the first open).
  std::size_t max_queue() const { return max_queue_; }

 protected:
  virtual void prepare() = 0;
  // Runs on the receive thread until `rx_stop` is set. An error that escapes it is logged and
  // turned into a CameraError at the next grab.
  virtual void receive_loop() = 0;
  // Never throws (an error is logged).
  virtual void release() = 0;

  // Queues one frame for grab, with the receipt grab hands out with it (may be null). Called
  // from the receive thread only. While the queue is full it waits, in slices that see
  // `rx_stop`, so nothing is dropped; returns false (frame not queued) only when the stop came
  // first.
  bool emit(cv::Mat image, Json metadata, std::shared_ptr<FrameReceipt> receipt = nullptr);

  // Frames still queued, never grabbed, when close() began; valid from then until the next
  // open (release() may read it).
  std::size_t queued_at_close() const { return queued_at_close_; }

  // Set by close(); receive loops test it and wait on it instead of sleeping.
  Event rx_stop;

 private:
  void run_loop() noexcept;

  std::thread rx_thread_;
  std::size_t max_queue_ = 0;  // written by open only while no receive thread runs
  std::size_t queued_at_close_ = 0;  // written by close after the receive thread ended

  std::mutex mutex_;
  std::condition_variable cv_;     // signalled on every queue change and on stop
  std::deque<Frame> queue_;        // guarded by mutex_
  std::optional<std::string> rx_error_;  // guarded by mutex_: why the loop ended early
  bool interrupted_ = false;             // guarded by mutex_: set by interrupt() until open()
};

}  // namespace ostra::io
