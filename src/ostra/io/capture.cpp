#include "ostra/io/capture.h"

#include "ostra/core/logging.h"

namespace ostra::io {

std::optional<Frame> capture_frame(CameraDriver& camera) {
  camera.open();
  std::optional<Frame> frame;
  try {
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

}  // namespace ostra::io
