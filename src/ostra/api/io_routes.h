// The dashboard's I/O screen routes, mounted at the root and under /api by mount_routes. Each
// answers JSON; every error is {"detail": <message>} (routes.h).
//
//   GET  /io               the site's `io` section as loaded: {"camera": {"driver", "params"},
//                          "trigger": {"source", "params"}, "sinks": [{"type", "params"}, ...]}
//                          (each key only when the site file has it)
//   GET  /io/drivers       what each camera driver's `params` may hold, as GET /modules gives the
//                          modules' settings: {"cameras": [driver keys], "settings": {driver
//                          key: [{"name", "type", "default", "help", "min", "max", "choices"}]}}
//                          (io/camera_settings.h)
//   PUT  /io               body: the sections the page edits, merged into the current `io` as a
//                          JSON merge patch (RFC 7386): maps merge key by key, so keys the page
//                          does not show are kept; a null value removes its key; any other
//                          value (a list such as "sinks", a text) replaces it; a camera
//                          "driver" other than the saved one drops the saved camera's
//                          "params" before the merge (they are another driver's). Only "camera",
//                          "trigger" and "sinks" may be sent. The merged section is checked by
//                          building the camera, trigger and sinks unopened, then written to the
//                          site file (atomically) and used from the next run start.
//                          -> {"status": "saved", "io": <the merged section>, "path": <site file>}
//                          The sections sent are also checked for values that cannot work
//                          (io_checks.h: a camera folder that is not there, a camera setting
//                          its driver does not publish or a value outside it, a host that is no
//                          host, ports, registers and coils out of range or not whole decimal
//                          numbers).
//                          400 the merged section does not build, or a value of a section sent
//                          cannot work (the reply names it as "key", e.g. "camera.params.path";
//                          the file is left as it was), 409 a run is active
//   POST /io/sink-test     body: one sink entry {"type", "params"} (e.g. the Output form before
//                          it is saved) -> its connection probe (ResultSink::test_connection)
//                          with "type" first: {"type", "ok", "message", ...}; an unreachable
//                          peer is a record with "ok" false (200); 400 a sink that does not build
//   POST /io/coil-toggle   body {"host": name or address, "port": 1-65535, "unit": 0-255,
//                          "coil": 0-65535, "hold_ms": 10-5000}, all required: switches the coil
//                          on, holds it, switches it off (the pulse of `ostra io coil-pulse`)
//                          -> {"status": "pulsed", "message"}; 400 a value out of range, 503
//                          the PLC cannot be reached or refused the write (its message)
// Handlers run on the server's workers, any number at once; PUT /io requests are serialised.
#pragma once

#include "ostra/api/http.h"

namespace ostra {
class AppContext;
}

namespace ostra::api {

// Mounts the routes above (both prefixes). `context` must outlive the server. The bodies are
// judged by io_patch and coil_toggle_request (request_checks.h).
void mount_io_routes(Router& server, AppContext& context);

}  // namespace ostra::api
