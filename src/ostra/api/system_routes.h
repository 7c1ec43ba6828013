// The status, I/O check and camera diagnosis routes, mounted at the root and under /api by mount_routes:
//   GET  /system      the status summary of system.h (never loads a model or enumerates),
//                     plus "http": the server's descriptor budget and connection counts
//                     (transport.h HttpStats: descriptor_limit, descriptors_at_start,
//                     line_reserve, max_connections, open_connections, evicted, refused, busy)
//   GET  /io/health   {"camera": {"driver", "configured"}, "sinks": [one probe record per
//                     configured sink, its "type" first]}; probes run one after another, each
//                     bounded by its sink's own timeout_s; no camera is enumerated or opened
//   POST /io/capture  one frame as image/jpeg from the camera the request names (JSON body
//                     {"driver", "params"} or query parameters; neither: the site camera);
//                     400 bad camera or CameraError, 409 while a run is active, 504 no frame;
//                     successive captures of one folder replay set-up show its files in turn
//                     (io::CaptureSequence), nothing held open between them
//   POST /io/diagnose the camera diagnosis report (io/camera/gentl/diagnose.h) of the camera the
//                     request names, as /io/capture takes it; 400 bad camera, 409 during a run
// Handlers run on the server's workers, any number at once.
#pragma once

#include "ostra/api/http.h"

namespace ostra {
class AppContext;
}

namespace ostra::api {

// Mounts the four routes (both prefixes). `context` must outlive the server.
void mount_system_routes(Router& server, AppContext& context);

}  // namespace ostra::api
