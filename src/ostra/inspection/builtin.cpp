// The one place that names every built-in inspection module. Each module adds its
// register function here when it lands.
#include <mutex>

#include "ostra/inspection/detect/dfine_engine.h"
#include "ostra/inspection/inspectors/anomaly_inspector.h"
#include "ostra/inspection/inspectors/barcode_inspector.h"
#include "ostra/inspection/inspectors/color_inspector.h"
#include "ostra/inspection/inspectors/count_inspector.h"
#include "ostra/inspection/inspectors/object_detect_inspector.h"
#include "ostra/inspection/inspectors/patchcore_inspector.h"
#include "ostra/inspection/inspectors/vazud_inspector.h"
#include "ostra/inspection/modules/crane/inspector.h"
#include "ostra/inspection/module_weights.h"
#include "ostra/inspection/modules/patchcore/backbone.h"
#include "ostra/inspection/registry.h"
#include "ostra/inspection/runner_probes.h"

namespace ostra {

// Safe to call repeatedly and from several threads at once: one caller runs the lambda while the
// others wait, so no caller returns before the modules, the weights check and the probes are all
// set. If the lambda throws, the flag stays unset, and the next call starts again from the first
// registration.
void load_builtin_modules() {
  static std::once_flag once;
  std::call_once(once, [] {
    anomaly::register_inspector();
    patchcore::register_inspector();
    object_detect::register_inspector();
    barcode::register_inspector();
    count::register_inspector();
    color::register_inspector();
    vazud::register_inspector();
    crane::register_inspector();
    // Yields no text both when module_weights has nothing to say about the module and when its
    // files are all present. With two files missing, the message names the first alone, so the
    // second shows up once the first is in place.
    set_weights_check([](const std::string& module, const Json& settings) -> std::optional<std::string> {
      const std::optional<ModuleWeights> needs = module_weights(module, settings);
      if (!needs || needs->missing.empty()) return std::nullopt;
      return "its weights file " + needs->missing.front() + " is missing - every part will be ERROR; " + needs->fix;
    });
    // The snapshot is taken when the probe is called, not here, so the answer follows the cache as
    // it fills. There is one entry per runner and duplicates stay: two runners on one provider
    // list it twice.
    inspection::set_provider_probe(inspection::ProbeSlot::backbone, [] {
      std::vector<std::string> providers;
      for (const auto& runner : patchcore::cache_snapshot()) providers.push_back(runner.provider);
      return providers;
    });
    inspection::set_provider_probe(inspection::ProbeSlot::detector, [] {
      std::vector<std::string> providers;
      for (const auto& runner : detect::cache_snapshot()) providers.push_back(runner.provider);
      return providers;
    });
    inspection::set_provider_probe(inspection::ProbeSlot::crane, [] {
      std::vector<std::string> providers;
      for (const auto& runner : crane::cache_snapshot()) providers.push_back(runner.provider);
      return providers;
    });
  });
}

}  // namespace ostra
