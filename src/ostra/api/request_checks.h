// The checks a request body passes before a route acts on it: the JSON parse and the shape each
// route wants. Pure functions of the body text, safe on any thread; the routes call them, and so
// may anything else that must judge a body exactly as the server does.
#pragma once

#include <string>
#include <string_view>

#include "ostra/core/json.h"

namespace ostra::api {

// The request body as JSON; a body of nothing but blanks (space, tab, CR, LF) is `empty`.
// Throws ValueError "request body is not valid JSON: ..." for anything else that is not one
// JSON document (invalid UTF-8 in a string and a number beyond a double included), and "request body is nested too deeply"
// for containers nested more than py::JSON_MAX_DEPTH levels.
Json body_json(std::string_view body, Json empty);

// The body of POST /runtime/start, {"product_id": "<id>"}: returns the id (not checked against
// the products). Throws ValueError for a body that is not such an object (an empty body too).
std::string start_product_id(std::string_view body);

// The body of POST /runtime/trigger: a JSON object of trigger metadata, returned as it stands;
// an empty body is {}. Throws ValueError for anything that is not an object.
Json trigger_metadata(std::string_view body);

// The body of POST /products/{id}/vazud/preview: {"prompt": text (required), "n": whole >= 1,
// "box_threshold", "max_hyper": finite numbers, "background_prompt": text, "no_sam",
// "reuse_features": booleans}. Returns the object with the defaults filled in (n 20,
// box_threshold 0.25, background_prompt "", max_hyper 3.5, no_sam true, reuse_features false),
// numbers as given (an integer stays an integer). Throws ValueError naming the key for an unknown
// key or a value of the wrong type, and for a prompt or background_prompt that begins with "-"
// once trimmed (the preview program would take it for an option).
Json preview_request(std::string_view body);

// The body of PUT /io: a JSON object holding only "camera", "trigger" and "sinks" (a merge
// patch for the site's io section), returned as it stands. Throws ValueError for anything else,
// naming an unknown key.
Json io_patch(std::string_view body);

// The body of POST /io/coil-toggle: {"host": text, "port": 1-65535, "unit": 0-255,
// "coil": 0-65535, "hold_ms": 10-5000}, every key required, numbers whole. Returns the object.
// Throws ValueError naming the key (missing, unknown, not a whole number, out of range; a host
// that is empty, longer than 253 characters, or holds a character other than letters, digits,
// ".", "-", "_" and ":").
Json coil_toggle_request(std::string_view body);

}  // namespace ostra::api
