// The server's camera listing: GET /io/cameras (and /api/io/cameras).
//   {"summary": the GenTL producer summary, "devices": the GenICam device listing}
// both for the site camera's `cti_path` (io.camera.params.cti_path; the automatic search when
// absent). While a run is active the devices are not enumerated, since enumeration disturbs a
// streaming camera: "devices" is then {"devices": [], "available": false, "reason": why}.
// Handlers run on the server's worker threads, any number at once.
#pragma once

#include "ostra/api/http.h"

#include "ostra/core/json.h"

namespace ostra {
class AppContext;
}

namespace ostra::api {

// Mounts the camera listing at both prefixes. `context` must outlive the server.
void mount_camera_routes(Router& server, AppContext& context);

// The reply of GET /io/cameras. Throws only what the device listing lets through.
Json camera_listing(AppContext& context);

}  // namespace ostra::api
