#include "ostra/api/routes.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cctype>
#include <chrono>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ostra/api/camera_routes.h"
#include "ostra/api/io_routes.h"
#include "ostra/api/low_priority.h"
#include "ostra/api/product_routes.h"
#include "ostra/api/route_helpers.h"
#include "ostra/api/server.h"
#include "ostra/api/transport.h"
#include "ostra/api/system_routes.h"
#include "ostra/api/uploads.h"
#include "ostra/api/vazud_routes.h"
#include "ostra/api/web_routes.h"
#include "ostra/api/vazud_train_routes.h"
#include "ostra/app_services.h"
#include "ostra/core/errors.h"
#include "ostra/core/json.h"
#include "ostra/core/logging.h"
#include "ostra/core/printable.h"
#include "ostra/inspection/service.h"
#include "ostra/io/camera/base.h"
#include "ostra/io/sink/base.h"
#include "ostra/io/trigger/base.h"
#include "ostra/io/trigger/software.h"
#include "ostra/management/product.h"
#include "ostra/management/result_log.h"
#include "ostra/paths.h"
#include "ostra/runtime/engine.h"
#include "ostra/version.h"

namespace ostra::api {

namespace {

// The live view's frame is at most this wide: enough for a glance, cheap to encode and send.
constexpr int LIVE_FRAME_WIDTH = 640;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = get_logger("ostra.server");
  return logger;
}

std::shared_ptr<runtime::RuntimeEngine> engine_of(AppContext& ctx) {
  auto e = ctx.engine();
  if (!e) throw RuntimeError("the server is not initialised yet - try again in a moment");
  return e;
}

std::optional<double> query_number(const Request& req, const char* name) {
  if (!req.has_param(name)) return std::nullopt;
  const std::string text = req.get_param_value(name);
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || std::isnan(v))
    throw ValueError(std::string(name) + " must be a number of epoch seconds, got '" + text + "'");
  return v;
}

int query_limit(const Request& req) {
  if (!req.has_param("limit")) return management::DEFAULT_TAIL_LIMIT;
  const std::string text = req.get_param_value("limit");
  int v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size())
    throw ValueError("limit must be a whole number, got '" + text + "'");
  return v;
}

// Sends the query's records as one JSON array. An answer that fits in one piece (the
// dashboard's newest-records reads) is read in the handler and sent whole; streaming it would
// cost more hand-overs between threads than reading it. Its first few KiB are read at once, on
// the handler's thread: that costs less than handing them to a low-priority thread and back.
// The rest of the reading and checking takes the processor time at low priority (the line
// comes first), and a longer answer is streamed as it is read: a reply of a million records
// costs the server one read block and one chunk at a time, and a client that reads slowly holds
// back the reading, not memory. A read error before the first piece is the request's failure
// (500); one part-way through a stream ends the reply (the client sees a broken array) and is
// logged.
void reply_records(Response& res, const std::string& product_id, management::HistoryQuery query) {
  constexpr std::size_t AT_ONCE = 16 * 1024;
  constexpr std::size_t CHUNK = 64 * 1024;
  constexpr const char* TYPE = "application/json; charset=utf-8";
  struct State {
    management::HistoryQuery query;
    bool opened = false;   // "[" written
    bool started = false;  // a record written
    bool last = false;     // "]" written
    // Appends the next records to `chunk` until it holds `bytes` or the array is closed.
    void fill(std::string& chunk, std::size_t bytes) {
      if (!opened) chunk += "[";
      opened = true;
      while (!last && chunk.size() < bytes) {
        const std::size_t mark = chunk.size();
        if (started) chunk += ",";
        if (!query.next_json(chunk)) {
          chunk.resize(mark);
          chunk += "]";
          last = true;
          return;
        }
        started = true;
      }
    }
  };
  auto state = std::make_shared<State>(State{std::move(query)});
  std::string first;
  state->fill(first, AT_ONCE);
  if (!state->last) run_at_low_priority([&] { state->fill(first, CHUNK); });
  res.status = 200;
  if (state->last) {
    res.set_content(std::move(first), TYPE);
    return;
  }
  res.set_stream(TYPE, [state, product_id, first = std::move(first)](ChunkSink& sink) mutable {
    if (!first.empty()) {
      sink.write(first);
      first = std::string();
      return true;
    }
    std::string chunk;
    try {
      run_at_low_priority([&] { state->fill(chunk, CHUNK); });
    } catch (const std::exception& e) {
      log()->error("history of product {}: the reply was cut short: {}", printable(product_id), describe(e));
      throw;
    }
    sink.write(chunk);
    return !state->last;
  });
}

// The live frame as the live view shows it (at most LIVE_FRAME_WIDTH wide, JPEG), encoded once
// per frame: every window watching the run asks for each new frame, and the encoding of a large
// camera frame costs far more than the request.
class LiveJpeg {
 public:
  // Encoded on the caller's thread (a worker), from the frame the run already let go of; the
  // line never waits for it. Throws RuntimeError when the frame cannot be encoded.
  std::shared_ptr<const std::string> jpeg_of(const runtime::RuntimeEngine::LiveFrame& frame) {
    // Held while encoding: windows asking for the same new frame at once wait for its one
    // encoding instead of each making their own.
    std::lock_guard<std::mutex> lock(mutex_);
    if (jpeg_ && number_ == frame.number) return jpeg_;
    cv::Mat shown = frame.image;
    if (shown.cols > LIVE_FRAME_WIDTH) {
      const double f = static_cast<double>(LIVE_FRAME_WIDTH) / shown.cols;
      cv::resize(frame.image, shown, cv::Size(), f, f, cv::INTER_AREA);
    }
    std::vector<unsigned char> bytes;
    if (!cv::imencode(".jpg", shown, bytes, {cv::IMWRITE_JPEG_QUALITY, 80}))
      throw RuntimeError("the live frame could not be encoded");
    jpeg_ = std::make_shared<const std::string>(bytes.begin(), bytes.end());
    number_ = frame.number;
    return jpeg_;
  }

 private:
  std::mutex mutex_;
  std::uint64_t number_ = 0;                 // guarded by mutex_
  std::shared_ptr<const std::string> jpeg_;  // guarded by mutex_; of frame number_
};

std::string lower(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

// The name part of a Host header: "127.0.0.1:8000" -> "127.0.0.1", "[::1]:8000" -> "[::1]".
std::string host_name_of(const std::string& host) {
  if (!host.empty() && host.front() == '[') return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

// Whether an Origin header names the server the request was sent to (its Host): a page the
// server itself sent. Names compare without case; "null" (a sandboxed or local page) never matches.
bool same_origin(const std::string& origin, const std::string& host) {
  return !host.empty() && lower(origin) == "http://" + lower(host);
}

}  // namespace

bool bearer_matches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view prefix = "Bearer ";
  std::string_view given;
  bool shaped = authorization.size() >= prefix.size();
  if (shaped) {
    for (std::size_t i = 0; i < prefix.size(); ++i)
      shaped = shaped && std::tolower(static_cast<unsigned char>(authorization[i])) ==
                             std::tolower(static_cast<unsigned char>(prefix[i]));
  }
  if (shaped) given = authorization.substr(prefix.size());
  unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), b);
  const bool same = CRYPTO_memcmp(a, b, sizeof a) == 0;
  return shaped && !token.empty() && same;
}

namespace {

// A trigger refused because no run was active: its part passed uninspected. Counted, and once
// they keep coming the alarm says so, until a run starts.
void count_trigger_without_run(AppContext& ctx) {
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto refusal = ctx.triggers_without_run().refused(now);
  if (!refusal.raise_alarm) return;
  const auto engine = ctx.engine();
  if (!engine) return;
  const auto alarms = engine->alarms();
  alarms->raise(runtime::AlarmKind::triggers_without_run, "",
                "triggers keep arriving while no run is active - those parts pass uninspected; start a run");
  // A run that started meanwhile has cleared the alarm already, or is about to: not left standing.
  if (!ctx.triggers_without_run().still_without_run(refusal.stretch))
    alarms->clear(runtime::AlarmKind::triggers_without_run);
}

}  // namespace

void mount_routes(Router& server, AppContext& ctx) {
  AppContext* c = &ctx;
  // Shared by both prefixes, so every window asking for the same frame gets the one encoding.
  const auto live = std::make_shared<LiveJpeg>();
  // Tells the dashboard a restarted server from the one it was watching.
  const double started =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  mount_system_routes(server, ctx);
  mount_camera_routes(server, ctx);
  mount_vazud_routes(server, ctx);
  mount_product_routes(server, ctx);
  mount_io_routes(server, ctx);
  mount_web_routes(server);
  mount_vazud_train_routes(server, ctx);
  for (const std::string prefix : {"", "/api"}) {
    server.get(prefix + "/health", guarded([c](const Request&, Response& res) {
      // Probed often by monitors and load balancers: the two possible answers are written once.
      static const std::string running = reply_text(Json{{"status", "ok"}, {"version", version()}, {"running", true}});
      static const std::string idle = reply_text(Json{{"status", "ok"}, {"version", version()}, {"running", false}});
      auto e = c->engine();
      res.status = 200;
      res.set_content(e && e->is_running() ? running : idle, JSON_CONTENT_TYPE);
    }), Where::io_thread);

    server.get(prefix + "/products", guarded([c](const Request&, Response& res) {
      Json ids = Json::array();
      for (const auto& id : products_of(*c)->list_products()) ids.push_back(id);
      reply(res, Json{{"products", ids}});
    }));

    post(server, prefix + R"(/products/([^/]+)/teach)", [c](const Request& req, const std::string&, Response& res) {
      const std::string id = req.matches[1];
      auto service = c->inspection();
      if (!service) throw RuntimeError("the server is not initialised yet - try again in a moment");
      check_product_id(id);
      // Held while the models are written: a delete waits, and a teach after a delete finds
      // the product gone instead of bringing its folder back.
      const ProductLock hold = lock_product(id);
      require_product(*service->products(), id);
      // Not under a run: it scores with the models a teach replaces.
      const auto change = c->begin_product_change(id, "taught");
      Json summary = service->teach(id);
      Json out{{"status", "taught"}};
      for (const auto& [k, v] : summary.items()) out[k] = v;
      reply(res, out);
    });

    server.get(prefix + R"(/products/([^/]+)/logs)", guarded([c](const Request& req, Response& res) {
      const std::string id = req.matches[1];
      const int limit = query_limit(req);
      const auto since = query_number(req, "since");
      const auto until = query_number(req, "until");
      require_product(*products_of(*c), id);
      auto log = c->result_log();
      if (!log) throw RuntimeError("the server is not initialised yet - try again in a moment");
      // A product deleted since the check above has no history; its folder stays gone.
      reply_records(res, id, log->query(id, limit, since, until, management::ResultLog::MissingFolder::leave));
    }));

    post(server, prefix + "/runtime/start", [c](const Request&, const std::string& text, Response& res) {
      const std::string id = start_product_id(text);
      // Settings no module can use refuse the start (400 naming the key) before any device
      // opens; an untaught module only warns: the operator may mean to see its ERRORs.
      auto service = c->inspection();
      if (!service) throw RuntimeError("the server is not initialised yet - try again in a moment");
      require_product(*service->products(), id);
      Json status;
      try {
        status = c->start_run(id, service->preflight(id));
      } catch (const io::CameraError& e) {
        return reply_error(res, 503, "the run did not start: " + describe(e));
      } catch (const io::TriggerError& e) {
        return reply_error(res, 503, "the run did not start: " + describe(e));
      } catch (const io::SinkError& e) {
        return reply_error(res, 503, "the run did not start: " + describe(e));
      }
      reply(res, Json{{"status", "started"}, {"product_id", id}, {"warnings", status.value("warnings", Json::array())}});
    });

    post(server, prefix + "/runtime/stop", [c](const Request&, const std::string&, Response& res) {
      const bool was = engine_of(*c)->stop();
      reply(res, Json{{"status", was ? "stopped" : "not running"}});
    });

    server.get(prefix + "/runtime/status", guarded([c, started](const Request&, Response& res) {
      Json status = engine_of(*c)->status();
      status["server_started_at"] = started;
      status["triggers_without_run"] = c->triggers_without_run().snapshot();
      reply(res, status);
    }), Where::io_thread);

    post(server, prefix + R"(/runtime/alarms/([^/]+)/ack)", [c](const Request& req, const std::string&, Response& res) {
      const std::string text = req.matches[1];
      std::int64_t id = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
      const std::shared_ptr<runtime::AlarmBoard> alarms = engine_of(*c)->alarms();
      if (ec != std::errc() || end != text.data() + text.size() || !alarms->acknowledge(id))
        throw KeyError("no alarm " + printable(text) + " - it may belong to a server started since");
      reply(res, alarms->snapshot());
    });

    server.get(prefix + "/runtime/frame", guarded([c, live](const Request&, Response& res) {
      const auto frame = engine_of(*c)->last_frame();
      if (!frame) throw KeyError("no frame yet - the live view shows the frame of the newest result");
      res.status = 200;
      res.set_header("Cache-Control", "no-store");
      res.set_content(*live->jpeg_of(*frame), "image/jpeg");
    }));

    post(
        server, prefix + "/runtime/trigger",
        [c](const Request&, const std::string& text, Response& res) {
          // A client may fire far faster than the line takes triggers: both answers are fixed
          // texts, and a refusal throws nothing (the engine counts it and logs it rate-limited).
          static const std::string triggered = reply_text(Json{{"status", "triggered"}});
          static const std::string refused = reply_text(Json{{"detail", io::SoftwareTrigger::backlog_full_message()}});
          bool fired = false;
          try {
            fired = engine_of(*c)->try_fire(trigger_metadata(text));
          } catch (const runtime::RunStateError&) {
            count_trigger_without_run(*c);
            throw;  // answered 409 like every refusal of its kind
          }
          if (!fired) {
            res.status = 503;
            res.set_content(refused, JSON_CONTENT_TYPE);
            res.set_header("Retry-After", "1");
            return;
          }
          res.status = 200;
          res.set_content(triggered, JSON_CONTENT_TYPE);
        },
        // Part of the line: answered on the I/O threads, never queued behind the worker pool
        // (it only queues the trigger; its own bound is the trigger's backlog).
        MAX_TRIGGER_BODY_BYTES, Where::io_thread);
  }
}

namespace {

bool is_trigger_path(const std::string& path) { return path == "/runtime/trigger" || path == "/api/runtime/trigger"; }

// Why a request must be refused before it is routed, or nothing: a foreign Host while serving on
// loopback, or a state-changing request a browser sent from another site.
std::optional<std::string> refusal_by_origin(const Request& req, bool loopback_only) {
  const std::string host = req.get_header_value("Host");
  // A page on another site that got its name to resolve to 127.0.0.1 (DNS rebinding) reaches a
  // loopback server with its own name as Host; no browser sends a loopback Host for it.
  if (loopback_only && req.has_header("Host") && !is_loopback_host(host_name_of(host)))
    return "host '" + host + "' is not this PC - open the server as http://127.0.0.1:<port>";
  if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return std::nullopt;
  // A browser marks the requests a page makes; a client without these headers (curl, the command
  // line) is not a browser, and a token, where set, still guards it.
  if (req.has_header("Origin") && !same_origin(req.get_header_value("Origin"), host))
    return "cross-site request refused: origin '" + req.get_header_value("Origin") + "' is not this server";
  if (lower(req.get_header_value("Sec-Fetch-Site")) == "cross-site")
    return "cross-site request refused: the request came from another site";
  return std::nullopt;
}

}  // namespace

namespace {

class Guards : public RequestSide {
 public:
  explicit Guards(GuardOptions options) : options_(std::move(options)) {}

  // A refused request's connection is closed after the answer: it holds no slot.
  std::optional<Response> screen(const Request& req) override {
    Response res;
    if (const auto why = refusal_by_origin(req, options_.loopback_only)) {
      reply_error_and_close(res, 403, *why);
      return res;
    }
    // PRI is HTTP/2's preface: no route takes it.
    if (req.method == "PRI") {
      reply_error_and_close(res, 405, "Method Not Allowed");
      return res;
    }
    // The dashboard's own files hold no data, and a browser opening the page sends no token.
    if (options_.token.empty() || is_static_request(req.method, req.path) ||
        bearer_matches(req.get_header_value("Authorization"), options_.token))
      return std::nullopt;
    res.set_header("WWW-Authenticate", "Bearer");
    reply_error_and_close(res, 401, "missing or wrong token - send the header 'Authorization: Bearer <token>'");
    return res;
  }

  // Screened already: a request for anything but the public files carried the token (or none
  // is set).
  Standing standing(const Request& req, const Route&) override {
    if (is_static_request(req.method, req.path)) return Standing::unknown;
    return req.method == "POST" && is_trigger_path(req.path) ? Standing::line : Standing::known;
  }

  void run(const Route& route, const Request& req, Response& res, const ContentReader* reader) override {
    std::string failure;
    try {
      if (route.streamed) {
        route.streamed(req, res, *reader);
      } else {
        route.handler(req, res);
      }
    } catch (const std::exception& e) {
      failure = describe(e);
    } catch (...) {
      failure = "unknown error";
    }
    if (!failure.empty()) {
      log()->error("{} {} failed: {}", req.method, printable(req.path), failure);
      res = Response();
      reply_error(res, 500, failure);
      return;
    }
    // A handler that set an error status only gets the standard detail.
    if (res.status >= 400 && res.body.empty() && !res.producer && !res.has_header("Content-Type")) {
      std::string detail;
      switch (res.status) {
        case 400: detail = "Bad Request"; break;
        case 404: detail = "Not Found"; break;
        case 405: detail = "Method Not Allowed"; break;
        case 413: detail = body_too_large_detail(); break;
        case 414: detail = "URI Too Long"; break;
        default: detail = "HTTP error " + std::to_string(res.status); break;
      }
      reply_error(res, res.status, detail);
    }
  }

  Response error(int status, const std::string& detail) override {
    Response res;
    reply_error(res, status, detail);
    return res;
  }

  void finish(const Request& req, Response& res) override {
    // No page may frame the dashboard (its buttons run the line), guess a type, or learn our
    // addresses; scripts, styles and images come from this server only (images also as the
    // blob: URLs the dashboard makes of fetched images). The same on every reply: written once.
    static const std::string security =
        "X-Frame-Options: DENY\r\n"
        "Content-Security-Policy: default-src 'self'; img-src 'self' blob:; frame-ancestors 'none'\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Referrer-Policy: no-referrer\r\n";
    res.fixed_fields = security;
    if (req.method == "GET" && res.status < 500 && !options_.log_polling) return;
    // One line per product would flood the journal: accepted triggers are debug lines, and a
    // trigger refused for a full backlog is logged by the engine, at most every few seconds; a
    // server error is an error, so `journalctl -p err` finds it. A 503 is no fault of the server:
    // something it needs is missing or busy (a weights file, a camera, the decoding budget), and
    // the answer says what; a warning.
    const bool trigger = is_trigger_path(req.path);
    if (trigger && res.status == 503) return;
    const auto level = res.status == 503                 ? spdlog::level::warn
                       : res.status >= 500               ? spdlog::level::err
                       : trigger && res.status < 400 ? spdlog::level::debug
                                                     : spdlog::level::info;
    if (!log()->should_log(level)) return;
    log()->log(level, "{} {} {}", req.method.empty() ? "-" : req.method, printable(req.path), res.status);
  }

 private:
  const GuardOptions options_;
};

}  // namespace

std::unique_ptr<RequestSide> make_request_side(const GuardOptions& options) { return std::make_unique<Guards>(options); }

}  // namespace ostra::api
