// What each camera driver's `params` may hold, published the way the inspection modules
// publish theirs (schemas/settings_schema.h): one schema per driver key, each setting
// {"name", "type", "default", "help"} plus "min" / "max" / "choices" where they apply. The I/O
// screen draws and checks its camera form from them, and saving the I/O section refuses what
// they do not allow. Constant tables: safe on any thread.
#pragma once

#include <string_view>
#include <vector>

#include "ostra/core/json.h"

namespace ostra::io {

// The camera driver keys, in the order the I/O screen offers them.
const std::vector<std::string_view>& camera_drivers();

// The settings schema of driver key `driver`; null for an unknown driver. Besides the module
// types, "map" is a map of names to values (the GenICam camera's `features`).
const Json& camera_settings_schema(std::string_view driver);

}  // namespace ostra::io
