// The sub-command groups of the `ostra` command line. Each area that offers commands
// defines its add_* function in its own file; app.cpp calls them in the order of the help.
#pragma once

#include <CLI/CLI.hpp>

namespace ostra::cli {

// Sets the exit code a command's callback wants; run() returns it after parsing.
void set_exit_code(int code);

}  // namespace ostra::cli
