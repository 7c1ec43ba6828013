// The I/O factory: builds the machine's camera from the site configuration's `io` section.
// Pure construction (nothing is opened, no file or device touched); safe on any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostra/core/json.h"
#include "ostra/io/camera/base.h"

namespace ostra::io {

// `config`: a map whose `camera` entry holds `driver` and `params`
// ({"camera": {"driver": "drop_folder", "params": {"path": "/srv/drop"}}}). A missing camera
// entry or driver means "file"; missing or null params an empty map. Driver keys: "file"
// (ReplayCamera), "opencv" (StreamCamera), "drop_folder" (DropFolderCamera), "harvester"
// (GentlCamera, the GenICam camera). Returns the camera, not opened: no producer, device or
// plug-in is touched until its open().
// Throws ValueError "unknown camera driver '<key>'. known: 'harvester', 'file', 'opencv',
// 'drop_folder'" for another key, ValueError when `config`, `camera` or `params` is not a map.
std::unique_ptr<CameraDriver> build_camera(const Json& config);

// The `params` keys the camera of driver key `driver` reads, in the order of its settings
// schema (camera_settings.h); nullopt for an unknown driver. For refusing settings a driver
// would silently ignore.
std::optional<std::vector<std::string_view>> camera_settings(std::string_view driver);

}  // namespace ostra::io
