// `ostra serve`'s server inside a benchmark's own process: the application context initialised
// from a site file in a fresh temporary folder, served on a free port of 127.0.0.1 on a thread
// of its own. When it goes: the run stopped, the server stopped and joined, the context shut
// down and the folder removed.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "ostra/api/http.h"
#include "ostra/api/server.h"
#include "ostra/app_services.h"
#include "ostra/runtime/engine.h"

namespace ostra::bench {

class ServedSite {
 public:
  // The folder is /tmp/ostra-<name>-<pid>; `prepare(folder)` lays out what the site needs there
  // and returns the site file's text. `routes` may add routes before the server binds.
  ServedSite(const std::string& name, const std::function<std::string(const std::filesystem::path&)>& prepare,
             const std::string& token = "", const std::function<void(api::Router&)>& routes = {})
      : dir(std::filesystem::temp_directory_path() / ("ostra-" + name + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir);
    const std::string site = prepare(dir);
    std::ofstream(dir / "site.yaml") << site;
    setenv("OSTRA_CONFIG", (dir / "site.yaml").c_str(), 1);
    unsetenv("OSTRA_ARTIFACTS_DIR");
    ctx.init();
    server_.emplace(ctx, api::ServerOptions{"127.0.0.1", 0, token, false});
    if (routes) routes(server_->router());
    port = server_->bind();
    serving_ = std::thread([this] { server_->serve(); });
  }
  ~ServedSite() {
    if (auto engine = ctx.engine(); engine && engine->is_running()) engine->stop();
    server_->stop();
    serving_.join();
    ctx.shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  ServedSite(const ServedSite&) = delete;
  ServedSite& operator=(const ServedSite&) = delete;

  const std::filesystem::path dir;
  AppContext& ctx = get_context();
  int port = 0;

 private:
  std::optional<api::Server> server_;
  std::thread serving_;
};

}  // namespace ostra::bench
