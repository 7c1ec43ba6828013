// The `ostra serve` command: runs the inspection server (api/server.h) in the foreground until
// SIGINT or SIGTERM, then stops an active run and exits. Runs on the main thread.
#pragma once

#include <string_view>

#include <CLI/CLI.hpp>

namespace ostra::cli {

namespace detail {

// The English page of `ostra serve help` (ports, remote access, two servers at once), ending
// with a line break; its Korean twin is held under the name "cli._SERVE_EXAMPLES".
extern const std::string_view SERVE_EXAMPLES;

}  // namespace detail

// The English page of `ostra serve help`, for the language switch. Constant for the process.
std::string_view serve_examples_page();

// Adds `serve` to `app`: --host (127.0.0.1), --port (8000; 0 picks a free port), --token
// (else OSTRA_TOKEN; required unless the host is loopback), --log-level (info) and the optional
// topic `help`, which prints the worked examples and starts no server.
// Exit codes: 0 after a clean stop or the examples, 1 when the server cannot start (the reason
// on stderr, at error priority under the journal).
void add_serve_command(CLI::App& app);

}  // namespace ostra::cli
