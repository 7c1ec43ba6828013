// The HTTP transport under the server: accepting, reading and writing connections on a few I/O
// threads (asynchronous, on Boost.Beast), the worker pool route handlers run on, and the limits
// of api/limits.h. It knows no route: it parses a request into api::Request, asks its
// RequestSide what to do, reads the body the chosen route wants, runs the handler where the
// route says and writes the api::Response back. Only transport.cpp, session.cpp and
// http_framing.cpp see Beast.
// Who holds a connection slot is api/admission.h's to say (by what a connection has shown and by
// its progress: the lowest level goes first, never the line's for a lower one, capped in all and
// per client address and level, a request being handled never evicted); every live connection,
// listed or not, is under one deadline of api/deadlines.h. A request is read only after the
// previous reply is written.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostra/api/http.h"

namespace ostra::api {

// What a request has shown of its client, lowest first: the order in which connections are
// evicted when slots run out. A connection keeps the highest it has shown.
enum class Standing {
  unknown,  // nothing the server guards: the dashboard's public files, or a refused request
  known,    // a guarded request that passed the guards (it carried the token, when one is set)
  line,     // the software trigger, token and all: the line's own
};

// The server's side of every request; called from I/O and worker threads, any number at once.
class RequestSide {
 public:
  virtual ~RequestSide() = default;
  // The checks before routing (Host, Origin, token, refused methods): a reply that refuses the
  // request, nothing to go on. The body is not read yet.
  virtual std::optional<Response> screen(const Request& req) = 0;
  // What a request that passed screen() and matched `route` shows of its client.
  virtual Standing standing(const Request& req, const Route& route) = 0;
  // Runs the route's handler (`reader` for a streamed route, null otherwise) into `res`;
  // never throws.
  virtual void run(const Route& route, const Request& req, Response& res, const ContentReader* reader) = 0;
  // The error reply {"detail": detail} with `status`.
  virtual Response error(int status, const std::string& detail) = 0;
  // Last touches on every reply before it is written, the transport's own refusals included
  // (`req` may then hold only what was parsed), and its log line.
  virtual void finish(const Request& req, Response& res) = 0;
};

// The server's descriptor budget and connection counts, for /system. Counts since start.
struct HttpStats {
  std::uint64_t descriptor_limit = 0;    // the soft limit after raising it to the hard one
  std::uint64_t descriptors_at_start = 0;  // open when the server started
  std::uint64_t line_reserve = 0;        // kept for the line (limits::LINE_DESCRIPTOR_RESERVE)
  std::uint64_t max_connections = 0;     // the HTTP connection cap derived from the above
  std::uint64_t open_connections = 0;
  std::uint64_t evicted = 0;             // connections closed to make room for a new one
  std::uint64_t refused = 0;             // connections turned away (answered 503 when their
                                         // request had come): every slot they could take at work
  std::uint64_t deferred = 0;            // new connections made to wait: their address keeps
                                         // having connections evicted for not reading
  std::uint64_t busy = 0;                // requests answered 503: the worker queue was full
};

// The stats of the transport serving in this process (the last one started), none before.
std::optional<HttpStats> current_http_stats();

namespace detail {

// What a connection makes of `bytes` as the start of a request, for the fuzz target: the same
// parser settings and limits, the same Request, the same routing; a body is read as far as the
// bytes go, up to the route's limit.
struct ParsedRequest {
  int status = 0;               // the transport's own refusal (400, 413, 431), 0 for none
  bool head_complete = false;   // the whole head came
  Request request;
  const Route* route = nullptr;
  bool body_complete = false;   // the whole body came (within the route's limit)
};
ParsedRequest parse_request(std::string_view bytes, const Router& router);

}  // namespace detail

class Transport {
 public:
  // Raises the soft descriptor limit to the hard one and derives the connection cap from it.
  // `side` and `router` must outlive the transport.
  Transport(RequestSide& side, const Router& router);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Binds and listens on host:port (0: any free port); returns the port. Throws RuntimeError
  // "cannot listen on <host>:<port> - ..." when that fails.
  int bind(const std::string& host, int port);
  // Serves on the I/O threads (this one among them) until stop(); returns at once when stop
  // came before. Returns false when serving failed.
  bool run();
  // Ends run(); any thread, any number of times.
  void stop();

  HttpStats stats() const;

 public:
  struct Impl;  // the Beast side, in transport.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostra::api
