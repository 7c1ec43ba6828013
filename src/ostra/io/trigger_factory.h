// build_trigger: builds a trigger from the `trigger` entry of the site configuration's `io`
// section. Pure construction (no I/O); safe on any thread.
#pragma once

#include <memory>

#include "ostra/core/json.h"
#include "ostra/io/trigger/base.h"

namespace ostra::io {

// `config`: {"source": <key>, "params": <map or absent/null>}. Source keys: "software"
// (SoftwareTrigger), "coil_trigger" (CoilTrigger), "hardware" (HardwareTrigger: the engine
// then binds it to the camera with bind_camera). Returns the trigger, not opened.
// Throws ValueError "unknown trigger source '<key>' (known: software, coil_trigger, hardware)"
// for any other key, and ValueError for a config that is not a map, lacks a text `source`, or
// whose `params` is not a map.
std::unique_ptr<TriggerSource> build_trigger(const Json& config);

}  // namespace ostra::io
