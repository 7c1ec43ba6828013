// Checks of the names that the weights code joins to a folder: manifest file names, part names,
// `extract_to` and module names given to purge must each be one path component, so that no
// entry of a manifest or of a command line can reach outside the module's cache folder.
// Pure functions; any thread.
#pragma once

#include <string_view>

namespace ostra::weights::detail {

// True for a non-empty name other than "." and ".." that holds no "/" or "\\" and no NUL.
bool is_single_component(std::string_view name);

// Throws WeightsError "unsafe name in the weights manifest: '{name}' ({what})" unless the
// name is a single component.
void require_component(std::string_view name, std::string_view what);

}  // namespace ostra::weights::detail
