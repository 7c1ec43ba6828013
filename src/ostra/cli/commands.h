// The sub-command groups of the `ostra` command line. Each area that offers commands
// defines its add_* function in its own file; app.cpp calls them in the order of the help.
#pragma once

#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "ostra/core/errors.h"
#include "ostra/core/logging.h"

namespace ostra::cli {

// Sets the exit code a command's callback wants; run() returns it after parsing.
void set_exit_code(int code);

// Runs one command body, whose return value is the exit code; an error the body does not
// report itself becomes `prefix` + its message on standard error (print_error), and exit code 1.
template <typename Fn>
void guarded(Fn fn, std::string_view prefix = "error: ") {
  try {
    set_exit_code(fn());
  } catch (const std::exception& e) {
    std::cout.flush();
    print_error(std::string(prefix) + describe(e));
    set_exit_code(1);
  }
}

}  // namespace ostra::cli
