// What an inspection module needs from the weights folder, and whether it is there: the modules
// whose models come from the weights subsystem (patchcore, object_detect, crane) look up their
// default model's file; every other module needs none. Looks at files only (never downloads,
// never opens a model); any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostra/core/json.h"

namespace ostra {

struct ModuleWeights {
  std::string weights_module;        // the weights module holding the files ("detect" for object_detect)
  std::vector<std::string> missing;  // the file names that are absent; empty: ready
  std::string fix;                   // the command an operator runs to provide them; empty when ready
};

// None for a module that needs no weights file (or is not known here). The file is the one the
// module's `settings` (a product's module entry) choose, else its default. `fix` is
// "ostra models download --module <m>" when the file can be downloaded (the manifest knows its
// checksum), else "ostra models import <folder> --module <m> (into <the module's folder of the
// weights cache>)", the folder the import really writes. Teaching and runs never fetch a missing
// file: they fail, naming where they looked and the fix.
// Throws what the weights lookups throw (a weights folder that cannot be found), and the
// module's own error for a setting that names no valid file.
std::optional<ModuleWeights> module_weights(std::string_view module, const Json& settings = Json::object());

}  // namespace ostra
