#include "ostra/io/factory.h"

#include "ostra/core/pyfmt.h"
#include "ostra/io/camera_settings.h"
#include "ostra/io/camera/drop_folder.h"
#include "ostra/io/camera/gentl/gentl_camera.h"
#include "ostra/io/camera/replay_camera.h"
#include "ostra/io/camera/stream_camera.h"

namespace ostra::io {

std::unique_ptr<CameraDriver> build_camera(const Json& config) {
  if (!config.is_object()) throw ValueError("the io configuration must be a map, got " + to_text(config));
  Json camera = lookup(config, "camera").value_or(Json::object());
  if (camera.is_null()) camera = Json::object();
  if (!camera.is_object()) throw ValueError("camera must be a map with driver and params, got " + to_text(camera));
  const Json driver_value = lookup(camera, "driver").value_or(Json("file"));
  Json params = lookup(camera, "params").value_or(Json(nullptr));
  if (!params.is_null() && !params.is_object()) {
    throw ValueError("camera.params must be a map of settings, got " + to_text(params));
  }
  const std::string driver = to_text(driver_value);
  if (driver == "file") return std::make_unique<ReplayCamera>(std::move(params));
  if (driver == "opencv") return std::make_unique<StreamCamera>(std::move(params));
  if (driver == "drop_folder") return std::make_unique<DropFolderCamera>(std::move(params));
  if (driver == "harvester") return std::make_unique<gentl::GentlCamera>(std::move(params));
  throw ValueError("unknown camera driver " + py::repr(driver) +
                   ". known: 'harvester', 'file', 'opencv', 'drop_folder'");
}

std::optional<std::vector<std::string_view>> camera_settings(std::string_view driver) {
  const Json& schema = camera_settings_schema(driver);
  if (schema.is_null()) return std::nullopt;
  std::vector<std::string_view> out;
  for (const Json& setting : schema) out.push_back(setting["name"].get_ref<const std::string&>());
  return out;
}

}  // namespace ostra::io
