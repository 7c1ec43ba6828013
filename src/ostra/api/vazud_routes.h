// The VAZUD segmentation-preview routes, mounted at the root and under /api by mount_routes:
//   POST /products/{id}/vazud/preview         start a preview on the product's good images;
//                                             body: preview_request (request_checks.h) -> the
//                                             job's view (PreviewTask::to_dict)
//   GET  /products/{id}/vazud/preview         the latest job's view; 404 when there is none
//   POST /products/{id}/vazud/preview/cancel  {"cancelled": true|false}
// 400 bad settings or a good image that cannot be read, 404 unknown product. Handlers run on the
// server's workers, any number at once.
#pragma once

#include "ostra/api/http.h"

namespace ostra {
class AppContext;
}

namespace ostra::api {

// Mounts the preview routes (both prefixes). `context` must outlive the server.
void mount_vazud_routes(Router& server, AppContext& context);

}  // namespace ostra::api
