// The `ostra io` command family: testing cameras, triggers and PLC output by hand on site.
// Everything here runs on the command line's main thread.
#pragma once

#include <string_view>

namespace ostra::cli {

namespace detail {

// The two English guide pages of `ostra io help` (defined in io_pages.cpp). Each ends with a
// line break. Their Korean twins are held under the names "io_commands._EXAMPLES" and
// "io_commands._WALKTHROUGH"; print them through guide() with those names.
extern const std::string_view EXAMPLES;     // every action, one example each: a list, not an order
extern const std::string_view WALKTHROUGH;  // one trigger from outside to a PLC, step by step

}  // namespace detail

// The English examples page, for the language switch, which recognises the page wherever a
// command has placed it as a parser text. Constant for the life of the process.
std::string_view io_examples_page();

// The English walkthrough page (see io_examples_page).
std::string_view io_walkthrough_page();

}  // namespace ostra::cli
