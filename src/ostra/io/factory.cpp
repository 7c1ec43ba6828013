#include "ostra/io/factory.h"

#include "ostra/core/pyfmt.h"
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
  // Kept beside each driver's header list of settings.
  if (driver == "file") return std::vector<std::string_view>{"path", "loop"};
  if (driver == "opencv")
    return std::vector<std::string_view>{"url",           "device_index",    "backend", "open_timeout_ms",
                                         "read_timeout_ms", "buffer_size", "width",   "height"};
  if (driver == "drop_folder")
    return std::vector<std::string_view>{"path",      "after",   "processed_dir",      "extensions",
                                         "ready_policy", "stable_ms", "sentinel_ext", "poll_ms",
                                         "max_decode_retries", "max_queue", "timeout_s"};
  if (driver == "harvester")
    return std::vector<std::string_view>{"cti_path", "serial",      "model",         "vendor",        "index",
                                         "num_buffers", "width",     "height",        "offset_x",      "offset_y",
                                         "pixel_format", "exposure_us", "gain",       "fps",           "features",
                                         "trigger_line", "trigger_activation", "bayer_cv_code", "timeout_s",
                                         "alive_check_s"};
  return std::nullopt;
}

}  // namespace ostra::io
