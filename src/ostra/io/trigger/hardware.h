// HardwareTrigger: the camera's own trigger input line (a photo sensor or a PLC output wired to
// the camera) is the trigger; a frame arriving is the trigger event. Binding hands the line
// settings to the camera and switches it to TriggerMode::HARDWARE.
// Threads: as TriggerSource; bind_camera runs on the thread that sets up the run.
#pragma once

#include "ostra/io/trigger/base.h"

namespace ostra::io {

// Settings: `line` (e.g. "Line0") and `activation` ("RisingEdge" / "FallingEdge"), both passed
// on unchanged and unchecked; absent, the camera's own defaults apply. `poll_timeout_s`: the
// base's wait slice (default 0.5 s).
class HardwareTrigger : public CameraCoupledTrigger {
 public:
  using CameraCoupledTrigger::CameraCoupledTrigger;

  // In this order: attaches `camera` (the base's bind_camera); for `line`, then `activation`,
  // when the key is present here (a null value counts as present), writes it into the
  // camera's params as "trigger_line" / "trigger_activation" unless the camera already holds
  // that key (the camera's own setting wins, a null one included); then calls
  // camera.set_trigger_mode(HARDWARE), so an open camera applies the copied values at once.
  // Nothing is caught: what set_trigger_mode throws (CameraError for a camera without a
  // trigger mode) reaches the caller, with the camera attached and the entries copied.
  void bind_camera(TriggerCoupledCamera& camera) override;
};

}  // namespace ostra::io
