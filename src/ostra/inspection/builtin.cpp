// The one place that names every built-in inspection module. Each module adds its
// register function here when it lands.
#include <mutex>

#include "ostra/inspection/inspectors/anomaly_inspector.h"
#include "ostra/inspection/inspectors/patchcore_inspector.h"
#include "ostra/inspection/registry.h"

namespace ostra {

void load_builtin_modules() {
  static std::once_flag once;
  std::call_once(once, [] {
    anomaly::register_inspector();
    patchcore::register_inspector();
  });
}

}  // namespace ostra
