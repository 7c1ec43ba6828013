/*
 * Holds the stop flag and the event stamping that the triggers share, plus a wait loop that leaves
 * the waiting to a bound camera. That loop needs bind_camera to have run before it.
 */
#include "ostra/io/trigger/base.h"

#include <chrono>

#include "ostra/io/camera/base.h"

namespace ostra::io {

TriggerSource::TriggerSource(Json params) : params(std::move(params)) {}
TriggerSource::~TriggerSource() = default;

void TriggerSource::open() {}
void TriggerSource::close() {}
void TriggerSource::stop() { stop_.set(); }

TriggerEvent TriggerSource::next_event(Json metadata) const {
  TriggerEvent ev;
  ev.metadata = metadata.is_null() ? Json::object() : std::move(metadata);
  // Wall-clock seconds since the epoch, with a fraction; a clock adjustment can therefore give a
  // later event a smaller ts.
  ev.ts = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ev;
}

void CameraCoupledTrigger::bind_camera(TriggerCoupledCamera& camera) { camera_ = &camera; }

std::optional<TriggerEvent> CameraCoupledTrigger::wait_for_trigger() {
  while (!stop_.is_set()) {
    if (camera_ == nullptr)
      throw TriggerError("no camera is bound to this trigger - bind_camera must come before the run");
    const double slice = params.get_float("poll_timeout_s", 0.5);
    if (camera_->wait_frame(slice)) return next_event(Json::object());
  }
  return std::nullopt;
}

}  // namespace ostra::io
