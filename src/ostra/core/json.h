// The one JSON type of the system: an ordered map keeps insertion order, which the stored
// formats (history lines, manifests, params) fix. Plain nlohmann::json sorts keys: never use it.
#pragma once

#include <nlohmann/json.hpp>

namespace ostra {
using Json = nlohmann::ordered_json;
}  // namespace ostra
