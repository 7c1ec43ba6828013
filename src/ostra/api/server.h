// The HTTP server behind `ostra serve`: the routes of api/routes.h with their guards, on the
// transport of api/transport.h (a few I/O threads and a bounded worker pool, with the limits of
// api/limits.h). bind and serve run on the thread that owns the server (serve blocks); stop
// may come from any thread (a signal-watching thread) and ends serve.
#pragma once

#include <memory>
#include <string>

#include "ostra/api/http.h"

namespace ostra {
class AppContext;
}

namespace ostra::api {

class RequestSide;
class Transport;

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
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port and returns the port bound. Throws RuntimeError
  // "cannot listen on <host>:<port> - ..." when the address is taken or unknown.
  int bind();

  // Serves until stop(); returns false when serving failed. Call bind first. Returns at once
  // when stop() came before.
  bool serve();

  // Ends serve(); any thread; safe to call before serve and twice.
  void stop();

  // The routes, for adding more before bind (benchmarks add a bare echo).
  Router& router() { return router_; }

 private:
  const ServerOptions options_;
  Router router_;
  std::unique_ptr<RequestSide> side_;
  std::unique_ptr<Transport> transport_;
};

}  // namespace ostra::api
