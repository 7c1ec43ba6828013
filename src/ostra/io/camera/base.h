// The camera contract: CameraDriver (base of every camera driver), Frame, CameraError,
// TriggerMode, and TriggerCoupledCamera (a camera whose frames come from a receive hook that
// waits up to a limit, so that a trigger can wait on the camera itself).
// A camera is driven by one thread at a time (open, grab, close); its `params` may be read and
// written from any thread. TriggerCoupledCamera's wait_frame and grab may be called from
// different threads.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

#include "ostra/core/errors.h"
#include "ostra/core/json.h"
#include "ostra/io/params.h"

namespace ostra::io {

// The one failure type of camera drivers, also for use before `open`. Its message says what
// failed and what to do. A wrapped lower-level error is kept as a nested exception
// (std::throw_with_nested) and shown by ostra::describe().
class CameraError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// The camera's source is gone (a GenICam device unplugged or powered off, a link that no
// longer answers): no frame will come until the camera is closed and opened again. Distinct
// from a quiet camera (no frame in time, which is no error) and from one bad frame.
class CameraLost : public CameraError {
 public:
  using CameraError::CameraError;
};

// One frame the camera did deliver could not be used (incomplete, or in a form that does not
// convert): that frame's trigger gets an ERROR result, and the camera itself is fine.
class FrameError : public CameraError {
 public:
  using CameraError::CameraError;
};

enum class TriggerMode { CONTINUOUS, SOFTWARE, HARDWARE };

// "CONTINUOUS", "SOFTWARE" or "HARDWARE".
std::string_view to_string(TriggerMode mode);

// Handed out with a frame by a camera that must act only once the frame's result is safe (the
// drop folder moves or deletes the file then). Whoever takes the frame calls delivered() when
// the result has reached every sink, or the captured picture is written; a receipt dropped
// without that call leaves the source as it was (the file stays for the next run).
class FrameReceipt {
 public:
  virtual ~FrameReceipt() = default;
  // Any thread, at most once, never throws; also after the camera was closed.
  virtual void delivered() noexcept = 0;
};

// One image and its metadata. The image is CV_8UC3 BGR and owns its memory (never a view into
// a driver buffer). The drop-folder camera fills `source_file` and `source_path`; the GenICam
// camera fills `pixel_format`, `device_serial`, ... `receipt`: null unless the camera waits
// for word that the frame was delivered (FrameReceipt).
struct Frame {
  cv::Mat image;
  Json metadata = Json::object();
  std::shared_ptr<FrameReceipt> receipt;
};

// Base of every camera driver. Built from one `params` map (null: an empty map; another kind
// of value: TypeError), which it keeps as its public, mutable `params`: drivers read each key
// where they use it, so a value written later takes effect at its next use.
class CameraDriver {
 public:
  explicit CameraDriver(Json params = nullptr);
  virtual ~CameraDriver();
  CameraDriver(const CameraDriver&) = delete;
  CameraDriver& operator=(const CameraDriver&) = delete;

  // The driver's class name, which begins its messages ("ReplayCamera").
  virtual std::string name() const = 0;

  // Opens the source. Throws CameraError when it cannot; ValueError/TypeError for a setting
  // that does not convert. Opening an open camera opens it afresh.
  virtual void open() = 0;

  // The next frame with its metadata, or nullopt when no frame arrived within the driver's
  // wait. Throws CameraError when the camera is not open or the frame could not be taken.
  virtual std::optional<Frame> grab_frame() = 0;

  // The image of grab_frame(): nullopt when no frame arrived within the driver's wait.
  std::optional<cv::Mat> grab();

  // Releases the source. Never throws; safe to call in any state, also twice.
  virtual void close() = 0;

  // Cuts short a grab_frame() that another thread waits in: it answers no frame at once, and
  // so does every grab until the next open(). A run's stop calls it so that a camera that
  // delivers nothing does not hold the stop for the whole of its wait. Any thread, any state;
  // never throws. The default does nothing (for drivers whose grab never waits long).
  virtual void interrupt() noexcept {}

  // Switches the camera's trigger mode. Only cameras with a trigger input (the GenICam camera)
  // have one; this default throws CameraError "<name>: this camera has no trigger mode ...".
  virtual void set_trigger_mode(TriggerMode mode);

  // True from a successful open() until close().
  bool is_open() const { return opened_; }

  // Whether the camera gets over a lost source by itself, without being closed and opened
  // again (the file cameras: a folder that comes back is read again). False: a run closes a
  // lost camera and reopens it.
  virtual bool recovers_by_itself() const { return false; }

  ParamMap params;

 protected:
  std::atomic<bool> opened_ = false;
};

// A camera whose frames come from the hook receive(timeout_s). grab_frame() first hands out a
// frame that wait_frame() already received, else waits up to the setting `timeout_s`
// (seconds, default 5.0). A trigger coupled to the camera (the hardware trigger) waits in
// short slices with wait_frame(); the frame that ended the wait is the one the next grab gets.
class TriggerCoupledCamera : public CameraDriver {
 public:
  using CameraDriver::CameraDriver;

  // A pending frame, else receive(`timeout_s` setting). Throws what receive throws, and
  // ValueError/TypeError for a `timeout_s` that does not convert.
  std::optional<Frame> grab_frame() override;

  // Waits up to `timeout_s` seconds for a frame; when one comes it is kept for the next grab
  // and true is returned (also at once when one is already kept). False when none came in
  // time, which is not a fault. Throws what receive throws.
  bool wait_frame(double timeout_s);

 protected:
  // Waits up to `timeout_s` seconds for one frame; nullopt when none came in time (not a
  // fault). Throws CameraError when the camera is not open or acquisition failed.
  virtual std::optional<Frame> receive(double timeout_s) = 0;

  // Forgets a kept frame; subclasses call it from close().
  void clear_pending();

 private:
  std::mutex pending_mutex_;
  std::optional<Frame> pending_;  // guarded by pending_mutex_
};

namespace detail {

// Thrown by read_file_bytes for a FIFO, a socket or a device; what() is "not a regular file".
class NotARegularFile : public std::runtime_error {
 public:
  NotARegularFile() : std::runtime_error("not a regular file") {}
};

// Reads a whole regular file into memory (camera drivers decode from memory); a symbolic link
// to a regular file counts as one. Never blocks on what is not a regular file: a FIFO, socket
// or device throws NotARegularFile without being read. Throws std::system_error carrying the
// errno of the failing call (EACCES, ENOENT, EISDIR for a folder, ...); its what() is the
// system's text alone ("Is a directory"), for the caller to put beside the path.
std::string read_file_bytes(const std::filesystem::path& path);

}  // namespace detail

}  // namespace ostra::io
