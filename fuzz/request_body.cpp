// Request bodies: the server's body parse (with its depth limit) and the JSON checks of the
// routes that take a body, each fed the whole input as the route would be, and every accepted
// document written back out as a reply would write it.
#include "fuzz/fuzz_util.h"
#include "ostra/api/camera_request.h"
#include "ostra/api/request_checks.h"
#include "ostra/api/routes.h"
#include "ostra/core/errors.h"

using namespace ostra;

namespace {

// What a route answers: the document as JSON text (the replies' own writer settings).
void reply(const Json& doc) { (void)doc.dump(-1, ' ', false, Json::error_handler_t::replace); }

template <typename F>
void refused_is_fine(F&& check) {
  try {
    check();
  } catch (const ValueError&) {
    // The route answers 400 with the message.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // api::post answers a longer body 413 before any route sees it.
  if (size > api::MAX_BODY_BYTES) return 0;
  const std::string body(fuzz::as_text(data, size));
  refused_is_fine([&] { reply(api::body_json(body, Json::object())); });
  refused_is_fine([&] { reply(Json(api::start_product_id(body))); });
  refused_is_fine([&] { reply(api::trigger_metadata(body)); });
  refused_is_fine([&] { reply(api::preview_request(body)); });
  api::Request req;
  SiteConfig site;
  site.io = Json{{"camera", {{"driver", "drop_folder"}, {"params", {{"after", "move"}}}}}};
  refused_is_fine([&] { reply(api::camera_from_request(req, body, &site)); });
  return 0;
}
