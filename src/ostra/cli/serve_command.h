// The `ostra serve` command: runs the inspection server (api/server.h) in the foreground until
// SIGINT or SIGTERM, then stops an active run and exits. Runs on the main thread.
#pragma once

#include <CLI/CLI.hpp>

namespace ostra::cli {

// Adds `serve` to `app`: --host (127.0.0.1), --port (8000; 0 picks a free port), --token
// (else OSTRA_TOKEN; required unless the host is loopback), --log-level (info).
// Exit codes: 0 after a clean stop, 1 when the server cannot start (the reason on stderr).
void add_serve_command(CLI::App& app);

}  // namespace ostra::cli
