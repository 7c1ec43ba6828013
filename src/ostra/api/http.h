// The server's own HTTP request, response and router: what every route sees. The transport
// (api/transport.h, on Boost.Beast) parses requests into these and writes these back; no
// route sees the transport's types.
//
// A route is a method, a path pattern and a handler, with two choices made when it is added:
//   - its body: the server reads a body of at most `body_limit` bytes whole before the
//     handler runs (Request::body), or, for a route added with add_streamed, leaves the body
//     to the handler, which pulls it through a ContentReader as it arrives;
//   - where it runs: on an I/O thread (Where::io_thread: quick answers only, never anything
//     that waits on a disk, a device or a lock held by slow work; the software trigger runs
//     there so that nothing queued for the workers delays it) or on the bounded worker pool
//     (Where::worker_pool, the default). When the pool's queue is full the request is
//     answered 503 with Retry-After.
// A reply's body is either text set whole (set_content) or streamed (set_stream): a producer
// the server calls again and again on the worker pool, each call writing the next piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostra::api {

// Header names compare without case.
struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;
using Params = std::multimap<std::string, std::string>;

struct Request {
  std::string method;   // as sent ("GET", "POST", ...)
  std::string target;   // the request target as sent, query included
  std::string path;     // the target's path, percent-decoded
  Params params;        // the query's parameters, decoded ("+" is a space)
  Headers headers;
  std::string body;     // the whole body, for routes whose body the server reads
  // [0] the whole path, [1..] the groups of the route's pattern.
  std::vector<std::string> matches;

  bool has_header(std::string_view name) const;
  // The first value of header `name`, `fallback` without one.
  std::string get_header_value(std::string_view name, const std::string& fallback = "") const;
  bool has_param(std::string_view name) const;
  // The first value of parameter `name`, "" without one.
  std::string get_param_value(std::string_view name) const;
};

// Where a streamed body's producer writes. write copies the bytes; the server sends them once
// the producer's call returns.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  virtual void write(const char* data, std::size_t size) = 0;
  void write(std::string_view text) { write(text.data(), text.size()); }
};

// A streamed body. The server calls it on the worker pool, once per piece, never two calls at
// once for one reply, and the next call only after the previous piece was sent (a slow client
// holds back the producer, not memory). Each call writes the next piece into the sink (best
// some tens of KiB; nothing is fine too) and returns true while more follows, false after
// the last piece. A producer that throws ends the reply half-way: the connection is closed
// without the reply's proper end, so the client sees a broken reply, never a short one taken
// as whole. The producer is dropped (with what it holds: open files, snapshots) when the reply
// is done or the client went away. Without a length, the reply is sent with chunked transfer
// encoding; with one, the producer must write exactly that many bytes (fewer or more closes
// the connection).
using Producer = std::function<bool(ChunkSink&)>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  Producer producer;                     // set: the body is streamed (set_stream)
  std::optional<std::uint64_t> length;   // of a streamed body, when known
  // Header lines written after `headers` as they stand ("Name: value\r\n" each): the fields
  // every reply carries, formatted once by whoever adds them. The text must outlive the reply.
  std::string_view fixed_fields;

  // Replaces every header `name` with one of `value`.
  void set_header(const std::string& name, const std::string& value);
  bool has_header(std::string_view name) const;
  std::string get_header_value(std::string_view name) const;
  void set_content(std::string text, const std::string& content_type);
  void set_content(const char* data, std::size_t size, const std::string& content_type);
  void set_stream(const std::string& content_type, Producer producer,
                  std::optional<std::uint64_t> length = std::nullopt);
  // Whether the connection is closed after this reply ("Connection: close").
  bool closes() const;
};

// Hands a streamed request body to `receiver` piece by piece as it arrives; the receiver
// returns false to stop reading. The reader returns true when the whole body came (also an
// empty one), false when the receiver stopped, the client went away or sent too slowly. Call
// it at most once per request. A body it did not read whole is never taken for the next
// request: the connection is closed after the reply.
using ContentReceiver = std::function<bool(const char* data, std::size_t size)>;
using ContentReader = std::function<bool(const ContentReceiver& receiver)>;

using Handler = std::function<void(const Request&, Response&)>;
using StreamedHandler = std::function<void(const Request&, Response&, const ContentReader&)>;

enum class Where { io_thread, worker_pool };

struct Route {
  std::string method;
  std::string pattern;
  Where where = Where::worker_pool;
  // Routes with a body the server reads: the most it reads (a longer body is answered 413).
  std::size_t body_limit = 0;
  Handler handler;            // set unless streamed
  StreamedHandler streamed;   // set: the handler reads the body itself
  std::optional<std::regex> regex;  // patterns with groups; others compare as text
};

// The routes of one server, matched in the order added for patterns, by exact text first.
// Add every route before the server starts; matching is then read-only (any thread).
class Router {
 public:
  // A route without a body (GET); runs on the worker pool unless told.
  void get(const std::string& pattern, Handler handler, Where where = Where::worker_pool);
  // A route whose body (at most `body_limit` bytes) the server reads before calling it, in
  // Request::body. A request without Content-Length or chunked encoding has an empty body.
  void add(const std::string& method, const std::string& pattern, Handler handler, std::size_t body_limit,
           Where where = Where::worker_pool);
  // A route that reads its own body through the ContentReader (no limit but its own); it
  // always runs on the worker pool, which it holds while the body arrives. Only a few such
  // handlers run at once (limits::STREAMED_AT_ONCE); the others wait for their turn.
  void add_streamed(const std::string& method, const std::string& pattern, StreamedHandler handler);

  // The route for `method` and `path` (HEAD takes the GET routes), its pattern's groups
  // written to `matches`; null when none.
  const Route* match(std::string_view method, const std::string& path, std::vector<std::string>& matches) const;

 private:
  void insert(Route route);
  std::unordered_map<std::string, std::size_t> exact_;  // "<method> <path>" -> index
  std::vector<Route> routes_;
};

// Percent-decodes `text`; with `plus_is_space` a "+" becomes " " (query strings). Invalid
// escapes stay as they are.
std::string decode_url(std::string_view text, bool plus_is_space);

// Splits a request target into its decoded path and query parameters.
void split_target(std::string_view target, std::string& path, Params& params);

}  // namespace ostra::api
