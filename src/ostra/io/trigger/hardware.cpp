/*
 * Binds in a fixed order: the camera pointer, then the settings the camera lacks, then the mode
 * switch, which comes last so that it finds the copied values in place.
 */
#include "ostra/io/trigger/hardware.h"

#include <string>

#include "ostra/io/camera/base.h"

namespace ostra::io {

void HardwareTrigger::bind_camera(TriggerCoupledCamera& camera) {
  CameraCoupledTrigger::bind_camera(camera);
  for (const char* key : {"line", "activation"}) {
    const std::optional<Json> value = params.get(key);
    if (!value) continue;
    const std::string camera_key = std::string("trigger_") + key;
    if (!camera.params.contains(camera_key)) camera.params.set(camera_key, *value);
  }
  camera.set_trigger_mode(TriggerMode::HARDWARE);
}

}  // namespace ostra::io
