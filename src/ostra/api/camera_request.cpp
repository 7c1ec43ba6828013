/*
 * Builds the camera section from the first source that offers something: a body with more than
 * whitespace, then query parameters, then the site's configuration. Sources are never merged, so a
 * body of {} hides both others. Only the first two count as the request's own, which decides
 * whether the drop_folder override applies.
 */
#include "ostra/api/camera_request.h"

#include "ostra/api/request_checks.h"
#include "ostra/core/errors.h"
#include "ostra/core/pyfmt.h"

namespace ostra::api {

namespace {

Json from_body(const std::string& body) {
  const Json parsed = body_json(body, Json::object());  // the server's one body check
  if (!parsed.is_object()) throw ValueError("send the camera as {\"driver\": ..., \"params\": {...}}");
  for (const auto& [key, value] : parsed.items()) {
    if (key != "driver" && key != "params")
      throw ValueError("unknown key in the camera: " + py::repr(Json(key)) + " (expected driver, params)");
  }
  Json camera = Json::object();
  // A null driver counts as absent: {"driver": null} passes and yields an empty camera.
  if (parsed.contains("driver") && !parsed["driver"].is_null()) {
    if (!parsed["driver"].is_string()) throw ValueError("camera driver must be text");
    camera["driver"] = parsed["driver"];
  }
  if (parsed.contains("params") && !parsed["params"].is_null()) {
    if (!parsed["params"].is_object()) throw ValueError("camera params must be a map");
    camera["params"] = parsed["params"];
  }
  return camera;
}

}  // namespace

Json camera_from_request(const Request& req, const std::string& body, const SiteConfig* site) {
  Json camera;
  bool from_request = true;
  if (body.find_first_not_of(" \t\r\n") != std::string::npos) {
    camera = from_body(body);
  } else if (!req.params.empty()) {
    camera = Json::object();
    Json params = Json::object();
    // driver=a&x=1 becomes {"driver": "a", "params": {"x": "1"}}.
    for (const auto& [key, value] : req.params) {
      if (key == "driver") {
        camera["driver"] = value;
      } else {
        params[key] = value;
      }
    }
    camera["params"] = std::move(params);
  } else {
    from_request = false;
    camera = Json::object();
    if (site && site->io.is_object()) {
      const auto it = site->io.find("camera");
      if (it != site->io.end() && it->is_object()) camera = *it;
    }
  }
  // Runs after either request branch, so a client's own "after" is overwritten; a missing driver
  // reads as "file" and skips this.
  if (from_request && camera.value("driver", std::string("file")) == "drop_folder") {
    // A body naming just the driver has no params yet.
    if (!camera.contains("params") || !camera["params"].is_object()) camera["params"] = Json::object();
    camera["params"]["after"] = "keep";
  }
  return Json{{"camera", std::move(camera)}};
}

}  // namespace ostra::api
