// The registry of inspection modules: module name -> factory. Registration is explicit:
// load_builtin_modules() calls each built-in module's register function once (idempotent).
// Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostra/inspection/base.h"

namespace ostra {

using InspectorFactory = std::function<std::unique_ptr<BaseInspector>()>;

// Registers (or replaces) the factory of `name`.
void register_inspector(const std::string& name, InspectorFactory factory);

// A new inspector of module `name`. Throws KeyError naming the registered modules when
// `name` is unknown.
std::unique_ptr<BaseInspector> create_inspector(const std::string& name);

bool is_registered(const std::string& name);

// Registered module names in registration order.
std::vector<std::string> registered_modules();

// What a module lacks of the weights folder under its settings, as a run start warns of it
// ("its weights file <name> is missing - ...; <the command that provides it>"); none when it
// lacks nothing or needs no weights. The composition layer sets the check with the built-in
// modules; before that, and for a check that throws, none.
using WeightsCheck = std::function<std::optional<std::string>(const std::string& module, const Json& settings)>;
void set_weights_check(WeightsCheck check);
std::optional<std::string> missing_weights_warning(const std::string& module, const Json& settings);

// Registers every built-in module; calling it again does nothing more.
// Defined in inspection/builtin.cpp, the one place that names every module.
void load_builtin_modules();

}  // namespace ostra
