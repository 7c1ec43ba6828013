// The VAZUD training routes, mounted at the root and under /api by mount_routes:
//   POST /products/{id}/vazud/train         start a training on the product's good/ images
//                                           (ng/ as defect samples); body: an object of optional
//                                           settings (train_settings) -> the job's view
//   GET  /products/{id}/vazud/train         the latest job's view; 404 when there is none
//   POST /products/{id}/vazud/train/cancel  {"cancelled": true|false}
// 400 bad settings, too few images, a missing asset path; 404 unknown product; 409 a training
// of the product running or still stopping, or an inspection run active; 503 a training that
// cannot run on this machine (program, runtime, GPU, GPU memory or disk missing). Handlers run
// on the server's workers, any number at once.
#pragma once

#include "ostra/api/http.h"

#include <string_view>

#include "ostra/core/json.h"

namespace ostra {
class AppContext;
}

namespace ostra::api {

// The body of POST /products/{id}/vazud/train: an object (an empty body is {}) of the optional
// keys salad_steps, seg_epochs, logic_epochs (whole numbers >= 1), sigma, box_threshold,
// max_hyper (finite numbers), amp, skip_existing, no_sam (booleans), force_stage,
// prompt_override, background_prompt (text), roi (object or null). Returns it as given.
// Throws ValueError naming the key for any other key or a value of another type.
Json train_settings(std::string_view body);

// Mounts the training routes (both prefixes). `context` must outlive the server.
void mount_vazud_train_routes(Router& server, AppContext& context);

}  // namespace ostra::api
