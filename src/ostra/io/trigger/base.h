// The trigger contract: TriggerSource (base of every trigger), CameraCoupledTrigger (a trigger
// whose waiting is done by a camera) and TriggerError.
// A trigger is driven by one thread at a time (open, wait_for_trigger, close); stop() may be
// called from any thread and ends a wait under way within the trigger's wait slice.
#pragma once

#include <optional>

#include "ostra/core/errors.h"
#include "ostra/core/event.h"
#include "ostra/core/json.h"
#include "ostra/io/params.h"
#include "ostra/schemas/common.h"

namespace ostra::io {

class TriggerCoupledCamera;

// A trigger that cannot work at all (the coil trigger without a Modbus client). A wrapped
// lower-level error is kept as a nested exception and shown by ostra::describe().
class TriggerError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

class TriggerSource {
 public:
  // `params`: a map or null (an empty map); another kind of value throws TypeError.
  explicit TriggerSource(Json params = nullptr);
  virtual ~TriggerSource();
  TriggerSource(const TriggerSource&) = delete;
  TriggerSource& operator=(const TriggerSource&) = delete;

  // The base's open and close hold nothing; both are safe to repeat, close also before open.
  // Neither touches the stop event: a trigger serves one run.
  virtual void open();
  virtual void close();

  // Ends the wait under way and makes every later wait return nullopt. Any thread; never throws.
  void stop();
  bool stopped() const { return stop_.is_set(); }

  // Blocks until the next trigger and returns its event, or nullopt once the trigger is stopped.
  virtual std::optional<TriggerEvent> wait_for_trigger() = 0;

  // The trigger's settings, read where they are used.
  ParamMap params;

 protected:
  // The event for one trigger: `metadata` (an object; null gives an empty one) and the time now.
  TriggerEvent next_event(Json metadata) const;

  Event stop_;
};

// A trigger whose waiting is done by the bound camera: a frame arriving is the trigger. The
// frame stays with the camera, so the run loop's next grab takes that very frame.
// Setting: `poll_timeout_s` (seconds, default 0.5), the length of one wait slice; a slice
// without a frame is not a fault.
class CameraCoupledTrigger : public TriggerSource {
 public:
  using TriggerSource::TriggerSource;

  // Attaches `camera`, which must outlive every later wait_for_trigger (the engine owns both).
  virtual void bind_camera(TriggerCoupledCamera& camera);

  // Waits on the camera in slices of `poll_timeout_s` until a frame arrives (an event with an
  // empty metadata map) or the trigger is stopped (nullopt, seen between slices).
  // Throws TriggerError when no camera is bound; what the camera's wait throws; ValueError or
  // TypeError for a `poll_timeout_s` that does not convert.
  std::optional<TriggerEvent> wait_for_trigger() override;

 protected:
  TriggerCoupledCamera* camera_ = nullptr;  // not owned; set by bind_camera
};

}  // namespace ostra::io
