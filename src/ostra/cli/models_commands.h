// The `ostra models` commands: download, import, link and status, thin front ends over the
// weights functions. Commands run on the main thread; their failures print the message on
// standard error and set exit code 1.
#pragma once

#include <CLI/CLI.hpp>

namespace ostra::cli {

// Adds the `models` group to `app`.
void add_models_commands(CLI::App& app);

}  // namespace ostra::cli
