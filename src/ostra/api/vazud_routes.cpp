/*
 * Connects HTTP requests to the preview jobs, which are looked up by product id. A start request
 * passes its checks from cheap to costly, and the good images are loaded only when all of them
 * have passed. Polling and cancelling check just the form of the id and then ask preview for the
 * job, so they never look the product up.
 */
#include "ostra/api/vazud_routes.h"

#include "ostra/api/request_checks.h"
#include "ostra/api/route_helpers.h"
#include "ostra/app_services.h"
#include "ostra/inspection/modules/vazud/preview_tasks.h"
#include "ostra/inspection/service.h"
#include "ostra/management/product.h"
#include "ostra/paths.h"

namespace ostra::api {

namespace {

namespace preview = vazud::preview_tasks;

}  // namespace

void mount_vazud_routes(Router& server, AppContext& ctx) {
  // The handlers run after this function has returned, so they copy a pointer to the context.
  AppContext* c = &ctx;
  for (const std::string prefix : {"", "/api"}) {
    const std::string path = prefix + R"(/products/([^/]+)/vazud/preview)";

    post(server, path, [c](const Request& req, const std::string& body, Response& res) {
      const std::string id = req.matches[1];
      check_product_id(id);
      try {
        preview::require_program();  // first: without it nothing else matters
      } catch (const preview::PreviewUnavailable& e) {
        return reply_error(res, 503, e.what());
      }
      const Json settings = preview_request(body);  // checked before anything is read or started
      auto products = products_of(*c);
      require_product(*products, id);
      const std::vector<cv::Mat> good = read_images(products->good_dir(id), "good");
      preview::StartOptions options;
      // These keys are read without testing for their presence, so preview_request has to return
      // each of them, including those the client left out.
      options.n = settings["n"].get<long long>();
      options.box_threshold = settings["box_threshold"];
      options.background_prompt = settings["background_prompt"].get<std::string>();
      options.max_hyper = settings["max_hyper"];
      options.no_sam = settings["no_sam"].get<bool>();
      options.reuse_features = settings["reuse_features"].get<bool>();
      reply(res, preview::start(id, good, settings["prompt"].get<std::string>(), options)->to_dict());
    });

    server.get(path, guarded([](const Request& req, Response& res) {
      const std::string id = req.matches[1];
      check_product_id(id);
      const auto task = preview::get(id);
      // An unknown product ends here too, with the same message as a known one that has no job.
      if (!task) throw KeyError("no preview for product " + id + " since the server started");
      reply(res, task->to_dict());
    }));

    post(server, path + "/cancel", [](const Request& req, const std::string&, Response& res) {
      const std::string id = req.matches[1];
      check_product_id(id);
      reply(res, Json{{"cancelled", preview::cancel(id)}});
    });
  }
}

}  // namespace ostra::api
