/*
 * Answers the camera listing by reading the GenTL path from the current site configuration and
 * passing it to both the producer summary and the device enumeration, so the two rest on the same
 * setting. The engine's state decides whether the enumeration runs at all. Each request works this
 * out afresh, and nothing is kept between calls.
 */
#include "ostra/api/camera_routes.h"

#include <optional>
#include <string>

#include "ostra/api/route_helpers.h"
#include "ostra/app_services.h"
#include "ostra/io/camera/gentl/gentl_camera.h"
#include "ostra/io/camera/gentl/producer_scan.h"
#include "ostra/io/params.h"
#include "ostra/runtime/engine.h"

namespace ostra::api {

namespace {

// io.camera.params.cti_path of the site file, when it is set.
std::optional<std::string> site_cti_path(const AppContext& ctx) {
  const auto config = ctx.config();
  if (!config) return std::nullopt;
  const Json camera = io::lookup(config->io, "camera").value_or(Json());
  const Json params = io::lookup(camera, "params").value_or(Json());
  const std::optional<Json> cti = io::lookup(params, "cti_path");
  // A key written with a null value counts as unset, the same as a missing one.
  if (!cti || cti->is_null()) return std::nullopt;
  return io::to_text(*cti);
}

}  // namespace

Json camera_listing(AppContext& ctx) {
  const std::optional<std::string> cti_path = site_cti_path(ctx);
  Json out = Json::object();
  out["summary"] = io::gentl::producer_summary(cti_path);
  const auto engine = ctx.engine();
  // Without an engine nothing can be streaming, so the devices are enumerated then too. The
  // summary above is built in either case.
  if (engine && engine->is_running()) {
    out["devices"] = Json{{"devices", Json::array()},
                          {"available", false},
                          {"reason", "a run is active - devices are not enumerated while the camera streams; "
                                     "stop the run to list them"}};
  } else {
    out["devices"] = io::gentl::enumerate_devices(cti_path);
  }
  return out;
}

void mount_camera_routes(Router& server, AppContext& ctx) {
  AppContext* c = &ctx;
  for (const std::string prefix : {"", "/api"}) {
    server.get(prefix + "/io/cameras",
               guarded([c](const Request&, Response& res) { reply(res, camera_listing(*c)); }));
  }
}

}  // namespace ostra::api
