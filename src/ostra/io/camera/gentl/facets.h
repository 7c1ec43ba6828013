// What the camera diagnosis reads of an opened GenICam camera, as one interface: the privilege
// that opened it, the device's information, its node map and the pixel format its PixelFormat
// node reports. GentlCamera implements it; the diagnosis reaches it with a dynamic_cast from
// the camera it was handed, so it needs neither the consumer nor Aravis.
// Thread-safe: every call may come from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ostra/core/json.h"
#include "ostra/io/camera/gentl/node_map.h"

namespace ostra::io::gentl {

class GentlFacets {
 public:
  virtual ~GentlFacets() = default;

  // "exclusive", "control" or "read_only": the privilege of the last successful opening;
  // nullopt before the first one. Kept after close.
  virtual std::optional<std::string> privilege() const = 0;

  // {"vendor", "model", "serial_number", "tl_type"} of the last selected device, each a text or
  // null when it could not be read; an empty map before the first selection. Kept after close.
  virtual Json device_info() const = 0;

  // The node map of the open camera, shared so that a close on another thread cannot free it
  // under the caller (its calls then fail with NodeError). Throws CameraError
  // "GentlCamera: call open() first" while the camera holds no acquirer.
  virtual std::shared_ptr<NodeMap> node_map() const = 0;

  // The value of the camera's "PixelFormat" node as text; nullopt when the camera holds no
  // acquirer, has no such node or the read fails.
  virtual std::optional<std::string> node_pixel_format() const = 0;
};

}  // namespace ostra::io::gentl
