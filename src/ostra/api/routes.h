// The server's HTTP routes and the guards in front of them.
// Every route is mounted twice, at the root and under /api ("/runtime/trigger" and
// "/api/runtime/trigger"):
//   GET  /health                      {"status": "ok", "version", "running"}
//   GET  /products                    {"products": [product ids]}
//   POST /products/{id}/teach         the teach summary of InspectionService::teach, plus "status";
//                                     409 while a run of the product is active
//   GET  /products/{id}/logs          history records, newest first (query: limit, default 100;
//                                     since, until: epoch seconds, since <= ts < until)
//   POST /runtime/start               body {"product_id": id} -> {"status": "started",
//                                     "product_id", "warnings": [texts]}; a start clears the
//                                     triggers_without_run alarm and count; 400 naming "module"
//                                     and "key" when a module refuses its settings; a module
//                                     that needs teaching and has no state is a warning
//                                     ("anomaly: not taught - every part will be ERROR")
//   POST /runtime/stop                {"status": "stopped"} or {"status": "not running"}
//   GET  /runtime/status              RuntimeEngine::status() plus "server_started_at" (epoch
//                                     seconds when this server mounted its routes) and
//                                     "triggers_without_run" (TriggersWithoutRun::snapshot)
//   POST /runtime/alarms/{id}/ack     acknowledges an alarm (any body) -> {"alarms",
//                                     "alarm_history"} as in the status; 404 for an id this
//                                     server never raised; an acknowledged one again is 200
//   GET  /runtime/frame               the frame of the newest result as JPEG, at most 640 px
//                                     wide (the live view); 404 before the first result
//   POST /runtime/trigger             body: a JSON object of trigger metadata (empty body: {};
//                                     at most 64 KiB, else 413) -> {"status": "triggered"};
//                                     503 with Retry-After when the trigger's backlog is full;
//                                     409 when no run is active, counted in the status (three
//                                     within a minute raise the triggers_without_run alarm)
//   GET  /system, GET /io/health, POST /io/capture, POST /io/diagnose: see system_routes.h
//   GET  /io/cameras                  {"summary", "devices"}: GenTL producers and GenICam devices
//                                     (camera_routes.h)
//   POST/GET /products/{id}/vazud/preview, POST .../preview/cancel: see vazud_routes.h
//   GET  /, /assets/<path>, /favicon.ico the dashboard's files, at the root only and without a
//                                     token (web_routes.h)
//   GET /modules; products, teaching images, history images and clearing, export and import:
//                                     see product_routes.h
//   GET/PUT /io, POST /io/sink-test, POST /io/coil-toggle: see io_routes.h
//   POST/GET /products/{id}/vazud/train, POST .../train/cancel: see vazud_train_routes.h
// Replies are JSON; every error reply is {"detail": <message>}: 400 bad input, 401 missing or
// wrong token, 403 cross-site request or foreign Host, 404 unknown product or route, 409 run
// state (no run active, run already active) or a training conflict, 413 body too large, 503 a
// device refused the run's start or a training cannot run on this machine, 500 anything else.
// No reply carries CORS headers.
// Route files build their handlers from api/route_helpers.h and judge bodies with
// api/request_checks.h. Handlers reach the application's objects through the context at every
// request; they run on the server's I/O threads or worker pool (http.h), any number at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "ostra/api/http.h"

namespace ostra {
class AppContext;
}

namespace ostra::api {

// The body limit of JSON routes: a larger body is refused with 413 before it is read whole.
// Routes that take files have their own (uploads.h, the bundle import).
inline constexpr std::size_t MAX_BODY_BYTES = 1 << 20;
// The body limit of the trigger route: the trigger's metadata, which travels with the frame.
inline constexpr std::size_t MAX_TRIGGER_BODY_BYTES = 64 << 10;

struct GuardOptions {
  // When not empty, every request but those for the dashboard's static files must carry
  // "Authorization: Bearer <token>"; others get 401.
  std::string token;
  // Log GET requests too. GETs are the dashboard's polling and stay out of the log unless asked
  // (OSTRA_DEBUG); other requests and every reply of status 500 or more are always logged.
  bool log_polling = false;
  // Serving on a loopback address: a request whose Host is not a loopback name or address
  // is refused (403).
  bool loopback_only = true;
};

// Adds every route to `router`. `context` must outlive the server.
void mount_routes(Router& router, AppContext& context);

class RequestSide;

// The guards in front of every route, for the transport: the refusal of cross-site requests
// (403: a POST, PUT, DELETE or any other method but GET, HEAD and OPTIONS whose Origin header
// is present and not this server's, or whose Sec-Fetch-Site is "cross-site"; a foreign Host
// under loopback_only), an HTTP/2 preface (PRI) with 405, and the token check, all before any
// body is read; then the JSON error replies (unknown routes answered 404 without reading a
// body, exceptions no handler caught 500), the security headers on every reply (no framing, no
// type sniffing, no referrer, a content policy of this server's own files only) and the request
// log line (method, path, status, never headers or query, so the token never reaches the log).
// Browsers keep their connections like any client: a dashboard tab reuses one for its polls
// (a new connection per poll cost the server more than the request itself), and the
// transport closes a connection idle for limits::IDLE_KEEP_ALIVE and evicts idle ones first.
std::unique_ptr<RequestSide> make_request_side(const GuardOptions& options);

// Whether an Authorization header value is "Bearer <token>". Compares digests of equal length
// in constant time, so neither the token's content nor its length leaks through timing.
bool bearer_matches(std::string_view authorization, std::string_view token);

}  // namespace ostra::api
