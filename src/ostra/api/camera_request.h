// The camera a request names, shared by the capture and diagnosis routes: a JSON body
// {"driver", "params"}, else query parameters (driver= and every other parameter a `params`
// entry, as text), else the site's saved `io.camera`. Pure: reads the request only.
#pragma once

#include "ostra/api/http.h"

#include <string>

#include "ostra/config/config.h"
#include "ostra/core/json.h"

namespace ostra::api {

// `{"camera": {"driver", "params"}}`, ready for io::build_camera. A camera given in the request
// never changes files: a "drop_folder" camera from the request runs with `after` "keep" (the
// saved site camera runs as configured). `site` may be null (no configuration yet: an empty
// camera section). Throws ValueError for a body that is not a JSON object, holds keys other
// than driver and params, or whose driver is not text or params not a map.
Json camera_from_request(const Request& req, const std::string& body, const SiteConfig* site);

}  // namespace ostra::api
