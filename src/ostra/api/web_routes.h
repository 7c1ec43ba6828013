// The dashboard's static files, mounted at the root only (no /api twin):
//   GET /              web/index.html
//   GET /assets/<path> web/assets/<path>
//   GET /favicon.ico   web/favicon.ico
// Each reply carries its ETag and "Cache-Control: no-cache" (the browser asks again on every
// load and gets 304 when its copy is current). They hold no data, so the token check lets
// them through (is_static_request); the Host and cross-site checks still apply.
// Handlers run on the server's workers, any number at once; they only read constant data.
#pragma once

#include "ostra/api/http.h"

#include <string_view>

namespace ostra::api {

// Mounts the static routes.
void mount_web_routes(Router& server);

// Whether a request asks for one of the static files' paths (GET or HEAD of "/",
// "/favicon.ico" or a path under "/assets/"), whether or not such a file exists.
bool is_static_request(std::string_view method, std::string_view path);

// The Content-Type of a served file, from its name's extension ("application/octet-stream"
// for an unknown one).
std::string_view content_type_of(std::string_view url);

}  // namespace ostra::api
