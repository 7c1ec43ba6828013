// `ostra vazud`: prints, start to end, how to train a VAZUD model on one PC and carry it to the
// line PCs. It runs nothing: the user types each command and knows what ran. Main thread only.
#pragma once

#include <string_view>

#include <CLI/CLI.hpp>

namespace ostra::cli::vazud_guide {

// The English walkthrough: 127 lines, the last one ending with a line break. Its Korean twin is
// held under the name "vazud_guide.GUIDE". Constant for the life of the process.
extern const std::string_view GUIDE;

// Registers "vazud" under `sub`: the summary, GUIDE as description (printed as written), the
// optional positional `topic` whose only accepted value is "help" (any other is a usage error),
// and cmd_vazud as its action.
void add_parser(CLI::App& sub);

// Writes the page for the current language and one line break to standard output (so the output
// ends with one empty line); returns the exit code 0.
int cmd_vazud();

}  // namespace ostra::cli::vazud_guide
