#include "ostra/io/capture.h"

#include "ostra/core/logging.h"

namespace ostra::io {

std::optional<cv::Mat> capture_one(CameraDriver& camera) {
  camera.open();
  std::optional<cv::Mat> image;
  try {
    image = camera.grab();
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
  return image;
}

}  // namespace ostra::io
