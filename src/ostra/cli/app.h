// Builds and runs the `ostra` command line. Sub-command areas add themselves in app.cpp.
#pragma once

#include <memory>

#include <CLI/CLI.hpp>

namespace ostra::cli {

// The root command with `--version` and the system's help flag text.
std::unique_ptr<CLI::App> make_app();

// Parses argv and runs the chosen command; returns the process exit code.
int run(int argc, char** argv);

}  // namespace ostra::cli
