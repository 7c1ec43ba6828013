// The HTTP server behind `ostra serve`: the routes of api/routes.h with their guards on one
// cpp-httplib server. bind and serve run on the thread that owns the server (serve blocks);
// stop may come from any thread (a signal-watching thread) and ends serve.
#pragma once

#include <httplib.h>

#include <atomic>
#include <string>

namespace ostra {
class AppContext;
}

namespace ostra::api {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8000;     // 0: any free port (bind tells which)
  std::string token;   // empty: no token
  bool log_polling = false;
};

// Whether `host` reaches this PC only: "localhost", an IPv4 address in 127.0.0.0/8, "::1".
bool is_loopback_host(const std::string& host);

// Refuses a server reachable from other machines without a token: throws ValueError naming the
// host and the remedy when `options.host` is not loopback and no token is set.
void check_exposure(const ServerOptions& options);

class Server {
 public:
  // Mounts the routes and guards; opens no socket. `context` must outlive the server.
  // Throws what check_exposure throws.
  Server(AppContext& context, ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Mounts the fallback for unknown POST paths (mount_fallback), binds host:port and returns
  // the port bound. Throws RuntimeError
  // "cannot listen on <host>:<port> - ..." when the address is taken or unknown.
  int bind();

  // Serves until stop(); returns false when serving failed. Call bind first. Returns at once
  // when stop() came before.
  bool serve();

  // Ends serve(); any thread; safe to call before serve and twice. A stop in the very instant
  // serve begins listening can be missed: a caller that must not miss it repeats it until serve
  // has returned.
  void stop();

  // The underlying server, for adding routes before bind (benchmarks add a bare echo; a POST
  // route must be mounted with api::post).
  httplib::Server& http() { return http_; }

 private:
  const ServerOptions options_;
  httplib::Server http_;
  std::atomic<bool> stop_requested_{false};
};

}  // namespace ostra::api
