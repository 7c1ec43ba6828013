#include "ostra/cli/serve_command.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "ostra/api/server.h"
#include "ostra/app_services.h"
#include "ostra/inspection/modules/vazud/jobs.h"
#include "ostra/inspection/modules/vazud/preview_tasks.h"
#include "ostra/cli/cli_language.h"
#include "ostra/cli/commands.h"
#include "ostra/cli/help_format.h"
#include "ostra/config/config.h"
#include "ostra/core/errors.h"
#include "ostra/core/logging.h"

namespace ostra::cli {

namespace detail {

const std::string_view SERVE_EXAMPLES =
    R"PAGE(Run the dashboard and the inspection server on this PC.

  The usual case:
    ostra serve
  then open http://127.0.0.1:8000 in a browser.

  Port 8000 is taken, or another instance is running:
    ostra serve --port 8010

  Serve the other PCs of the line:
    ostra serve --host 0.0.0.0 --port 8000 --token pick-your-own-token
  Off loopback the token is mandatory: without it the dashboard and the API are
  open to everyone who can reach this PC.

  A quieter console (polling requests are hidden already):
    ostra serve --log-level warning

  A louder console, for finding faults: brings back the hidden polling lines and
  the libraries' raw errors.
    set OSTRA_DEBUG=1
    $env:OSTRA_DEBUG = "1"              (PowerShell)
    ostra serve

  Two servers at once: a different port is not enough. Both still share the
  settings file and the artifacts folder, and saving machine I/O in one changes
  the other. Give the second its own:
    set OSTRA_CONFIG_DIR=C:\ostra-test\config
    set OSTRA_ARTIFACTS_DIR=C:\ostra-test\artifacts
    ostra serve --port 8010
  OSTRA_CACHE_DIR (downloaded models) is safe to share, and better shared.

  Where things are kept by default:
    settings     %APPDATA%\ostra\site.yaml
    artifacts    images and logs that accumulate during runs
    cache        downloaded ONNX weights

  Stop the server with Ctrl+C in its terminal.

`ostra serve --help` lists every option.
)PAGE";

}  // namespace detail

std::string_view serve_examples_page() { return detail::SERVE_EXAMPLES; }

namespace {

struct ServeArgs {
  std::string host = "127.0.0.1";
  int port = 8000;
  std::string token;
  std::string log_level = "info";
  std::string topic;
};

spdlog::level::level_enum level_of(const std::string& name) {
  if (name == "debug") return spdlog::level::debug;
  if (name == "warning") return spdlog::level::warn;
  if (name == "error") return spdlog::level::err;
  if (name == "critical") return spdlog::level::critical;
  return spdlog::level::info;
}

// A stop signal taken by a thread that does not block it: threads that libraries start while
// they load (OpenBLAS starts its pool then) exist before serve can block the signals, and
// without a handler such a thread would let SIGTERM end the process on the spot.
std::atomic<int> caught_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

extern "C" void note_stop_signal(int sig) { caught_signal.store(sig); }

// Says why the configuration was refused, and that it is not retried, on two error lines.
int refuse_configuration(const std::exception& e) {
  print_error("error: " + describe(e));
  print_error("error: configuration refused (exit status " + std::to_string(EXIT_CONFIG_REFUSED) +
              ", which the service does not restart): fix it, then start the server again");
  return EXIT_CONFIG_REFUSED;
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

int serve(const ServeArgs& args) {
  if (args.topic == "help") {
    std::cout << guide("cli._SERVE_EXAMPLES", serve_examples_page()) << "\n";
    return 0;
  }
  set_log_level(level_of(args.log_level));
  auto log = get_logger("ostra.server");

  api::ServerOptions options;
  options.host = args.host;
  options.port = args.port;
  // From the environment the token stays out of the process list.
  options.token = args.token.empty() ? env_text("OSTRA_TOKEN") : args.token;
  options.log_polling = !env_text("OSTRA_DEBUG").empty();
  try {
    api::check_exposure(options);
    // Read here once on its own, so that a fault of the site file is told apart from a start
    // that may succeed when tried again (a port still in use).
    load_config();
  } catch (const std::exception& e) {
    return refuse_configuration(e);
  }

  // Blocked before serve starts its threads, so they inherit the mask and the signals reach the
  // watcher below; the handler only records a signal a library's earlier thread took instead.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  struct sigaction action {};
  action.sa_handler = note_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  AppContext& ctx = get_context();
  std::unique_ptr<api::Server> server;
  int port = 0;
  try {
    ctx.init();
    server = std::make_unique<api::Server>(ctx, options);
    port = server->bind();
  } catch (const std::exception& e) {
    print_error("error: " + describe(e));
    ctx.shutdown();
    return 1;
  }

  std::atomic<bool> served{false};
  std::thread watcher([&] {
    const timespec slice{0, 200 * 1000 * 1000};
    while (!served.load()) {
      int sig = sigtimedwait(&signals, nullptr, &slice);
      if (sig != SIGINT && sig != SIGTERM) sig = caught_signal.exchange(0);
      if (sig != SIGINT && sig != SIGTERM) continue;
      log->info("signal {} received - stopping", sig);
      // Repeated until serve returns: a stop in the instant listening begins can be missed.
      while (!served.load()) {
        server->stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  });

  const auto cfg = ctx.config();
  log->info("artifacts root: {}", cfg ? cfg->artifacts_dir.string() : std::string("?"));
  std::cout << "ostra serving on http://" << options.host << ":" << port
            << (options.token.empty() ? "" : " (token required)") << std::endl;
  const bool ok = server->serve();
  served.store(true);
  watcher.join();
  ctx.shutdown();
  // Preview and training children nobody reads any more would block on a full pipe holding
  // the GPU.
  vazud::preview_tasks::shutdown();
  vazud::jobs::shutdown();
  if (!ok) {
    print_error("error: the server stopped unexpectedly on " + options.host + ":" + std::to_string(port));
    return 1;
  }
  log->info("server stopped");
  return 0;
}

}  // namespace

void add_serve_command(CLI::App& app) {
  auto args = std::make_shared<ServeArgs>();
  CLI::App* cmd = add_command(app, "serve", "run the local server and dashboard");
  cmd->add_option("topic", args->topic, "`help` shows worked examples instead of starting the server")
      ->check(CLI::IsMember({"help"}))
      ->option_text("{help}");
  cmd->add_option("--host", args->host, "bind address (default: 127.0.0.1)");
  // 0 picks a free port (tests and second instances rely on it).
  cmd->add_option("--port", args->port, "bind port (default: 8000)")->check(CLI::Range(0, 65535));
  cmd->add_option("--token", args->token, "require this token when not on loopback");
  cmd->add_option("--log-level", args->log_level, "debug, info, warning, error or critical (default info)")
      ->check(CLI::IsMember({"debug", "info", "warning", "error", "critical"}));
  cmd->callback([args] { set_exit_code(serve(*args)); });
}

}  // namespace ostra::cli
