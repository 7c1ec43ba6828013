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
// Exit codes: 0 after a clean stop or the examples; EXIT_CONFIG_REFUSED when the configuration
// is refused (a site file that cannot be read or is not valid, no token on an open address),
// which starting again cannot mend; 1 when the server cannot start for another reason (a port
// in use) or stops unexpectedly. The reason goes to stderr, at error priority under the journal.
void add_serve_command(CLI::App& app);

// sysexits' EX_CONFIG: the service unit names it in RestartPreventExitStatus=, so a refused
// configuration is not retried in a loop, and `systemctl status` shows it as "78/CONFIG".
inline constexpr int EXIT_CONFIG_REFUSED = 78;

}  // namespace ostra::cli
