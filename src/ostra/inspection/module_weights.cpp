#include "ostra/inspection/module_weights.h"

#include <functional>

#include <fmt/format.h>

#include "ostra/config/config.h"
#include "ostra/inspection/detect/dfine_engine.h"
#include "ostra/inspection/modules/crane/runner.h"
#include "ostra/inspection/modules/patchcore/backbone.h"
#include "ostra/weights.h"

namespace ostra {
namespace {

// The weights file an inspection module cannot work without: (weights module, file name).
struct NeedsWeights {
  const char* module;
  const char* weights_module;
  std::function<std::string()> filename;
};

const std::vector<NeedsWeights>& weights_needs() {
  static const std::vector<NeedsWeights> needs = {
      {"patchcore", "patchcore", [] { return patchcore::onnx_filename(patchcore::DEFAULT_MODEL); }},
      {"object_detect", "detect", [] { return std::string(detect::DEFAULT_WEIGHTS); }},
      {"crane", "crane", [] { return crane::model_file(crane::DEFAULT_VARIANT, crane::DEFAULT_TRAIN_SRC); }},
  };
  return needs;
}

}  // namespace

std::optional<ModuleWeights> module_weights(std::string_view module) {
  for (const NeedsWeights& n : weights_needs()) {
    if (module != n.module) continue;
    ModuleWeights out;
    out.weights_module = n.weights_module;
    const std::string file = n.filename();
    if (weights::available(n.weights_module, file)) return out;
    out.missing.push_back(file);
    const Json& entries = weights::module_files(n.weights_module);
    if (entries.contains(file) && weights::has_checksum(entries[file]))
      out.fix = fmt::format("ostra models download --module {}", n.weights_module);
    else  // no checksum is known: the file cannot be downloaded safely, only placed by hand
      out.fix = fmt::format("ostra models import <folder> --module {} (into {})", n.weights_module,
                            (weights_root() / n.weights_module).string());
    return out;
  }
  return std::nullopt;
}

}  // namespace ostra
