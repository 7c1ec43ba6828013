/*
 * Selects a trigger class by the source text of a configuration map, once the shape of that map
 * has been checked. The settings inside params are not examined here; they move into the
 * constructor as they are, and the trigger still has to be opened by the caller.
 */
#include "ostra/io/trigger_factory.h"

#include "ostra/core/errors.h"
#include "ostra/io/trigger/coil_trigger.h"
#include "ostra/io/trigger/hardware.h"
#include "ostra/io/trigger/software.h"

namespace ostra::io {

std::unique_ptr<TriggerSource> build_trigger(const Json& config) {
  if (!config.is_object())
    throw ValueError("the trigger entry must be a map with 'source' and 'params', got " + config.dump());
  if (!config.contains("source") || !config["source"].is_string())
    throw ValueError("the trigger entry needs a text 'source' (software, coil_trigger or hardware), got " +
                     config.dump());
  const std::string source = config["source"].get<std::string>();
  // Works on a copy, so moving the params into the trigger leaves the caller's config as it was.
  Json params = config.contains("params") ? config["params"] : Json(nullptr);
  if (!params.is_null() && !params.is_object())
    throw ValueError("the 'params' of trigger '" + source + "' must be a map, got " + params.dump());
  if (source == "software") return std::make_unique<SoftwareTrigger>(std::move(params));
  if (source == "coil_trigger") return std::make_unique<CoilTrigger>(std::move(params));
  if (source == "hardware") return std::make_unique<HardwareTrigger>(std::move(params));
  throw ValueError("unknown trigger source '" + source + "' (known: software, coil_trigger, hardware)");
}

}  // namespace ostra::io
