// GET /system, GET /io/health and POST /io/capture.
#include "ostra/api/system_routes.h"

#include <unistd.h>

#include <filesystem>
#include <memory>

#include <opencv2/imgcodecs.hpp>

#include "ostra/api/camera_request.h"
#include "ostra/api/route_helpers.h"
#include "ostra/api/system.h"
#include "ostra/api/transport.h"
#include "ostra/app_services.h"
#include "ostra/io/camera/base.h"
#include "ostra/io/camera/gentl/diagnose.h"
#include "ostra/io/capture.h"
#include "ostra/io/factory.h"
#include "ostra/io/sink/base.h"
#include "ostra/io/sink_factory.h"
#include "ostra/runtime/engine.h"

namespace ostra::api {

namespace {


constexpr const char* CAMERA_IN_USE = "the camera is in use by the run - stop the run first";

// The record sink has no peer: it is healthy when the server can write the history, that is
// the products folder (or, before the first product, the artifacts folder, or the nearest folder
// above it that exists, where it will be made).
Json record_health(const std::filesystem::path& artifacts) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path where = fs::is_directory(artifacts / "products", ec) ? artifacts / "products" : artifacts;
  while (!fs::exists(where, ec) && where.has_parent_path() && where != where.parent_path()) where = where.parent_path();
  if (!fs::is_directory(where, ec))
    return Json{{"ok", false}, {"message", where.string() + " is not a folder: the history cannot be written"}};
  if (access(where.c_str(), W_OK | X_OK) != 0)
    return Json{{"ok", false}, {"message", where.string() + " is not writable by the server: the history cannot be written"}};
  return Json{{"ok", true}, {"message", "history kept under " + (artifacts / "products").string()}};
}

// One record per configured sink, probed one after another (each bounded by its own
// timeout_s): the sink's test_connection record with its `type` first.
Json sink_health(const Json& sinks, const std::filesystem::path& artifacts) {
  Json records = Json::array();
  if (!sinks.is_array()) return records;
  for (const auto& entry : sinks) {
    const Json type = entry.is_object() && entry.contains("type") ? entry["type"] : Json(nullptr);
    Json record{{"type", type}};
    try {
      auto sink = io::build_sink(entry);
      Json probe;
      if (type == "record")
        probe = record_health(artifacts);
      else if (type == "dio")  // its pins are simulated: there is no device to reach
        probe = Json{{"ok", true}, {"message", "simulated output pins: nothing to probe"}};
      else
        probe = sink->test_connection();
      for (const auto& [k, v] : probe.items()) {
        if (k != "type") record[k] = v;
      }
    } catch (const std::exception& e) {
      record["ok"] = false;
      record["message"] = describe(e);
    }
    records.push_back(std::move(record));
  }
  return records;
}

// The camera a request names, built unopened, with the run-start lock held: no run is active and
// none can open the camera until the caller lets go of `hold`.
struct RequestCamera {
  Json config;
  std::unique_ptr<io::CameraDriver> camera;
  std::unique_lock<std::mutex> hold;
};

RequestCamera request_camera(AppContext& ctx, const Request& req, const std::string& body) {
  const auto site = ctx.config();
  RequestCamera out;
  out.config = camera_from_request(req, body, site.get());
  out.camera = io::build_camera(out.config);
  out.hold = ctx.hold_run_start();
  const auto engine = ctx.engine();
  if (engine && engine->is_running()) throw runtime::RunStateError(CAMERA_IN_USE);
  return out;
}

}  // namespace

void mount_system_routes(Router& server, AppContext& ctx) {
  AppContext* c = &ctx;
  // Shared by both prefixes: a folder replay's captures go on through the folder.
  const auto captures = std::make_shared<io::CaptureSequence>();
  for (const std::string prefix : {"", "/api"}) {
    server.get(prefix + "/system", guarded([c](const Request&, Response& res) {
      Json status = system_status(*c);
      if (const auto http = current_http_stats()) {
        status["http"] = Json{{"descriptor_limit", http->descriptor_limit},
                              {"descriptors_at_start", http->descriptors_at_start},
                              {"line_reserve", http->line_reserve},
                              {"max_connections", http->max_connections},
                              {"open_connections", http->open_connections},
                              {"evicted", http->evicted},
                              {"refused", http->refused},
                              {"deferred", http->deferred},
                              {"busy", http->busy}};
      }
      reply(res, status);
    }));

    server.get(prefix + "/io/health", guarded([c](const Request&, Response& res) {
      const auto config = c->config();
      Json camera = Json::object(), sinks = Json::array();
      std::filesystem::path artifacts;
      if (config) artifacts = config->artifacts_dir;
      if (config && config->io.is_object()) {
        if (config->io.contains("camera") && config->io["camera"].is_object()) camera = config->io["camera"];
        if (config->io.contains("sinks") && config->io["sinks"].is_array()) sinks = config->io["sinks"];
      }
      const auto driver = camera.find("driver");
      reply(res, Json{{"camera", {{"driver", driver == camera.end() ? Json("file") : *driver},
                                  {"configured", !camera.empty()}}},
                      {"sinks", sink_health(sinks, artifacts)}});
    }));

    post(server, prefix + "/io/diagnose", [c](const Request& req, const std::string& body, Response& res) {
      // The lock is held for the whole diagnosis: no run may open the camera while it is probed.
      RequestCamera rc = request_camera(*c, req, body);
      reply(res, io::gentl::diagnose(*rc.camera, rc.config["camera"]));
    });

    post(server, prefix + "/io/capture", [c, captures](const Request& req, const std::string& body, Response& res) {
      RequestCamera rc = request_camera(*c, req, body);
      std::optional<io::Frame> frame;
      try {
        frame = captures->capture(*rc.camera, rc.config);
      } catch (const io::CameraError& e) {
        throw ValueError(describe(e));
      }
      rc.hold.unlock();
      if (!frame) {
        reply_error(res, 504, "no frame");
        return;
      }
      std::vector<unsigned char> jpeg;
      if (!cv::imencode(".jpg", frame->image, jpeg)) throw RuntimeError("the frame could not be encoded as JPEG");
      if (frame->receipt) frame->receipt->delivered();  // the picture is in hand: its file may go
      res.status = 200;
      res.set_content(std::string(jpeg.begin(), jpeg.end()), "image/jpeg");
    });
  }
}

}  // namespace ostra::api
