// `ostra help`: the installation check from the parts to the whole, in four parts (this PC,
// each part without the server, the whole with the server, when something goes wrong).
// Main thread only.
#pragma once

#include <string_view>

#include <CLI/CLI.hpp>

namespace ostra::cli::cli_examples {

// The English page of `ostra help`, ending with a line break. Its Korean twin is held under the
// name "cli_examples.GUIDE". Constant for the life of the process.
extern const std::string_view GUIDE;

// Registers "help" under `sub`; it prints the page for the current language and one line break
// and exits 0.
void add_parser(CLI::App& sub);

}  // namespace ostra::cli::cli_examples
