#include "ostra/io/capture.h"

#include "ostra/core/logging.h"
#include "ostra/io/camera/replay_camera.h"

namespace ostra::io {

std::optional<Frame> capture_frame(CameraDriver& camera, const std::function<void()>& after_open) {
  camera.open();
  std::optional<Frame> frame;
  try {
    if (after_open) after_open();
    frame = camera.grab_frame();
  } catch (...) {
    try {
      camera.close();
    } catch (const std::exception& e) {
      get_logger("ostra.camera")->debug("close after a failed grab: {}", describe(e));
    }
    throw;
  }
  try {
    camera.close();
  } catch (const std::exception& e) {
    get_logger("ostra.camera")->warn("closing the camera after the capture failed: {}", describe(e));
  }
  if (frame && frame->image.empty()) frame.reset();
  return frame;
}

std::optional<Frame> CaptureSequence::capture(CameraDriver& camera, const Json& setup) {
  std::lock_guard lock(mutex_);
  auto* replay = dynamic_cast<ReplayCamera*>(&camera);
  if (replay == nullptr || setup != setup_) {
    setup_ = replay ? setup : Json();
    last_.clear();
  }
  if (replay == nullptr) return capture_frame(camera);
  const std::string after = std::move(last_);
  // The file this capture read, also when it could not be decoded (the next capture passes over
  // it, as a run does); none when the open failed or the folder ran out (the next starts over).
  const auto resume = [&] {
    if (!after.empty()) replay->resume_after(after);
  };
  std::optional<Frame> frame;
  try {
    frame = capture_frame(camera, resume);
  } catch (...) {
    last_ = replay->last_name();
    throw;
  }
  last_ = replay->last_name();
  return frame;
}

}  // namespace ostra::io
