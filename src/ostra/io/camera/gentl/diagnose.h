// The camera diagnosis: tells an operator on site, without the run loop, why a camera delivers
// no images. Up to six steps run in order (for the GenICam driver "harvester": dependency,
// producer, enumeration; for every driver: connection, features when the camera offers a node
// map, capture), each reporting whether it passed, what it found and what to do next; the steps
// stop at the first failure. Runs on the caller's thread, starts no thread, keeps no state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ostra/core/json.h"
#include "ostra/io/camera/base.h"

namespace ostra::io::gentl {

// The report {"driver", "ok", "steps", "blocked_at", "hint"} for `camera` (any driver, not yet
// opened) described by `cam_cfg` ({"driver", "params"}, the site's io.camera form; no driver
// means "file"). The diagnosis opens and closes the camera itself; when a GenTL pre-check fails
// the camera is never opened. Expected failures (no plug-in, no producer, no device, a failing
// open or grab, no frame) are failed steps, not errors. Throws TypeError for a `cam_cfg` that is
// not a map; errors of the node map, the image statistics or the camera facets other than those
// named reach the caller after the camera was closed.
Json diagnose(CameraDriver& camera, const Json& cam_cfg);

namespace detail {

// One step record {"step", "ok", "detail", "hint", "data"}; null or empty data is {}.
Json step(const std::string& name, bool ok, const std::string& detail = {}, const std::string& hint = {},
          const Json& data = nullptr);

// The report from the driver key and the records in the order they ran.
Json finish(const std::string& driver, const Json& steps);

// The GenTL pre-checks "dependency", "producer", "enumeration", up to the first that fails.
Json diagnose_gentl(const Json& cam_cfg);

// "connection", then "features" when the camera offers a node map, then "capture"; or only the
// failed "connection", whose hint fits `driver` (a folder to check, a stream source, a camera
// another program may hold). Leaves the camera closed whenever its open succeeded.
Json diagnose_open_and_grab(CameraDriver& camera, const std::string& driver);

// A copy of the camera's device information, or {} for a camera without GenICam facets.
Json device_data(CameraDriver& camera);

// The "features" record, or none for a camera without a node map.
std::optional<Json> node_step(CameraDriver& camera);

// The "capture" record of one grab on the open camera.
Json grab_step(CameraDriver& camera);

// The type name of an exception object, demangled, without namespaces ("ValueError").
std::string type_name(const std::exception& e);

}  // namespace detail
}  // namespace ostra::io::gentl
