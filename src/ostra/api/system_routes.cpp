// GET /system, GET /io/health and POST /io/capture.
#include "ostra/api/system_routes.h"

#include <opencv2/imgcodecs.hpp>

#include "ostra/api/camera_request.h"
#include "ostra/api/route_helpers.h"
#include "ostra/api/system.h"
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

using httplib::Request;
using httplib::Response;

constexpr const char* CAMERA_IN_USE = "the camera is in use by the run - stop the run first";

// One record per configured sink, probed one after another (each bounded by its own
// timeout_s): the sink's test_connection record with its `type` first.
Json sink_health(const Json& sinks) {
  Json records = Json::array();
  if (!sinks.is_array()) return records;
  for (const auto& entry : sinks) {
    const Json type = entry.is_object() && entry.contains("type") ? entry["type"] : Json(nullptr);
    Json record{{"type", type}};
    try {
      auto sink = io::build_sink(entry);
      const Json probe = sink->test_connection();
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

}  // namespace

void mount_system_routes(httplib::Server& server, AppContext& ctx) {
  AppContext* c = &ctx;
  for (const std::string prefix : {"", "/api"}) {
    server.Get(prefix + "/system", guarded([c](const Request&, Response& res) { reply(res, system_status(*c)); }));

    server.Get(prefix + "/io/health", guarded([c](const Request&, Response& res) {
      const auto config = c->config();
      Json camera = Json::object(), sinks = Json::array();
      if (config && config->io.is_object()) {
        if (config->io.contains("camera") && config->io["camera"].is_object()) camera = config->io["camera"];
        if (config->io.contains("sinks") && config->io["sinks"].is_array()) sinks = config->io["sinks"];
      }
      const auto driver = camera.find("driver");
      reply(res, Json{{"camera", {{"driver", driver == camera.end() ? Json("file") : *driver},
                                  {"configured", !camera.empty()}}},
                      {"sinks", sink_health(sinks)}});
    }));

    post(server, prefix + "/io/diagnose", [c](const Request& req, const std::string& body, Response& res) {
      const auto config = c->config();
      const Json camera_config = camera_from_request(req, body, config.get());
      auto camera = io::build_camera(camera_config);
      // Held for the whole diagnosis: no run may open the camera while it is being probed.
      auto hold = c->hold_run_start();
      const auto engine = c->engine();
      if (engine && engine->is_running()) throw runtime::RunStateError(CAMERA_IN_USE);
      reply(res, io::gentl::diagnose(*camera, camera_config["camera"]));
    });

    post(server, prefix + "/io/capture", [c](const Request& req, const std::string& body, Response& res) {
      const auto config = c->config();
      const Json camera_config = camera_from_request(req, body, config.get());
      auto camera = io::build_camera(camera_config);
      auto hold = c->hold_run_start();
      const auto engine = c->engine();
      if (engine && engine->is_running()) throw runtime::RunStateError(CAMERA_IN_USE);
      std::optional<cv::Mat> image;
      try {
        image = io::capture_one(*camera);
      } catch (const io::CameraError& e) {
        throw ValueError(describe(e));
      }
      hold.unlock();
      if (!image) {
        reply_error(res, 504, "no frame");
        return;
      }
      std::vector<unsigned char> jpeg;
      if (!cv::imencode(".jpg", *image, jpeg)) throw RuntimeError("the frame could not be encoded as JPEG");
      res.status = 200;
      res.set_content(std::string(jpeg.begin(), jpeg.end()), "image/jpeg");
    });
  }
}

}  // namespace ostra::api
