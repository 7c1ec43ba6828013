// Raw HTTP request bytes as a connection receives them: the transport's parser with the
// server's limits (head size, header count, the route's body limit), then the routing and the
// guards in front of every route, as the server runs them before any handler.
#include "fuzz/fuzz_util.h"
#include "ostra/api/http.h"
#include "ostra/api/routes.h"
#include "ostra/api/transport.h"
#include "ostra/app_services.h"
#include "ostra/core/logging.h"

using namespace ostra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Every route of the server, mounted once; no handler runs here.
  static const api::Router router = [] {
    set_log_level(spdlog::level::err);  // refusals are logged; the fuzzer makes millions
    api::Router r;
    api::mount_routes(r, get_context());
    return r;
  }();
  static const auto side = api::make_request_side(api::GuardOptions{"fuzz-token", false, true});
  api::detail::ParsedRequest parsed = api::detail::parse_request(fuzz::as_text(data, size), router);
  if (parsed.status != 0) {
    api::Response refusal = side->error(parsed.status, "refused");
    side->finish(parsed.request, refusal);
    return 0;
  }
  if (!parsed.head_complete) return 0;
  if (auto refusal = side->screen(parsed.request)) side->finish(parsed.request, *refusal);
  else if (parsed.route) side->standing(parsed.request, *parsed.route);
  return 0;
}
