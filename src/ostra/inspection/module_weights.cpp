/*
 * Works out which weights file an inspection module's settings call for and whether it is present.
 * module_weights() searches a fixed table whose entries turn settings into a file name, then asks
 * the weights subsystem about that file; when it is absent, a second question, whether it can be
 * downloaded, decides the command offered.
 */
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

// The text setting `key`, when the settings give one.
std::optional<std::string> text_setting(const Json& settings, const char* key) {
  // Settings that are not an object, a missing key, a value that is not text and an empty string
  // all count as not given, so the value_or() calls below fall back to the default.
  if (!settings.is_object()) return std::nullopt;
  const auto it = settings.find(key);
  if (it == settings.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The weights file an inspection module cannot work without: (weights module, file name).
struct NeedsWeights {
  const char* module;
  const char* weights_module;
  std::function<std::string(const Json&)> filename;
};

const std::vector<NeedsWeights>& weights_needs() {
  // Built once, on the first call, so the returned reference stays valid until the program ends.
  static const std::vector<NeedsWeights> needs = {
      {"patchcore", "patchcore",
       [](const Json& s) {
         return patchcore::onnx_filename(text_setting(s, "model").value_or(patchcore::DEFAULT_MODEL));
       }},
      {"object_detect", "detect",
       [](const Json& s) { return text_setting(s, "model").value_or(std::string(detect::DEFAULT_WEIGHTS)); }},
      {"crane", "crane",
       [](const Json& s) {
         return crane::model_file(text_setting(s, "variant").value_or(crane::DEFAULT_VARIANT),
                                  text_setting(s, "train_src").value_or(crane::DEFAULT_TRAIN_SRC));
       }},
  };
  return needs;
}

}  // namespace

std::optional<ModuleWeights> module_weights(std::string_view module, const Json& settings) {
  for (const NeedsWeights& n : weights_needs()) {
    if (module != n.module) continue;
    ModuleWeights out;
    out.weights_module = n.weights_module;
    const std::string file = n.filename(settings);
    // Leaving here keeps missing and fix empty, which is how a caller recognises a ready module.
    if (weights::available(n.weights_module, file)) return out;
    out.missing.push_back(file);
    if (weights::downloadable(n.weights_module, file))
      out.fix = fmt::format("ostra models download --module {}", n.weights_module);
    else  // no checksum is known: the file cannot be downloaded safely, only imported
      out.fix = fmt::format("ostra models import <folder> --module {} (into {})", n.weights_module,
                            weights::cache_dir(n.weights_module).string());
    return out;
  }
  return std::nullopt;
}

}  // namespace ostra
