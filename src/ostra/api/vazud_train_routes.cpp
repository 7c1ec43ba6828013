/*
 * Turns a training request into a job and reports on or cancels the latest one. The body is first
 * checked against a table of permitted settings, then copied into start options together with the
 * configured asset paths, and only then are the product's images read and the job started. The
 * order matters: options_of converts values without checking their types and relies on
 * train_settings having done so. Status and cancel requests need only the product id.
 */
#include "ostra/api/vazud_train_routes.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "ostra/api/request_checks.h"
#include "ostra/api/route_helpers.h"
#include "ostra/app_services.h"
#include <span>

#include "ostra/config/config.h"
#include "ostra/core/errors.h"
#include "ostra/inspection/modules/vazud/jobs.h"
#include "ostra/inspection/service.h"
#include "ostra/management/product.h"
#include "ostra/paths.h"

namespace ostra::api {

namespace {

namespace jobs = vazud::jobs;

enum class Kind { whole, real, flag, text, roi };

// The complete list of accepted keys. A new setting needs an entry here, or requests using it are
// refused, and a line in options_of, or its value is accepted and then ignored.
constexpr std::pair<const char*, Kind> SETTINGS[] = {
    {"salad_steps", Kind::whole},  {"seg_epochs", Kind::whole},     {"logic_epochs", Kind::whole},
    {"sigma", Kind::real},         {"box_threshold", Kind::real},   {"max_hyper", Kind::real},
    {"amp", Kind::flag},           {"skip_existing", Kind::flag},   {"no_sam", Kind::flag},
    {"force_stage", Kind::text},   {"prompt_override", Kind::text}, {"background_prompt", Kind::text},
    {"roi", Kind::roi}};

// A whole number must be written as an integer: 5 fits, while 5.0 and 0 do not. A real accepts
// integers as well, so 4 is a valid sigma.
bool fits(const Json& v, Kind kind) {
  switch (kind) {
    case Kind::whole:
      return v.is_number_integer() && v.get<long long>() >= 1;
    case Kind::real:
      return v.is_number() && std::isfinite(v.get<double>());
    case Kind::flag:
      return v.is_boolean();
    case Kind::text:
      return v.is_string();
    case Kind::roi:
      return v.is_object() || v.is_null();
  }
  return false;
}

// Completes the sentence "training setting ... must be ...", so each text has to agree with the
// test in fits for the same kind.
const char* expected(Kind kind) {
  switch (kind) {
    case Kind::whole:
      return "a whole number of at least 1";
    case Kind::real:
      return "a finite number";
    case Kind::flag:
      return "true or false";
    case Kind::text:
      return "text";
    case Kind::roi:
      return "an object or null";
  }
  return "";
}

// Expects settings that have passed train_settings. The required asset paths are tested first, and
// the error names both ways to set the missing one.
jobs::StartOptions options_of(const Json& s) {
  jobs::StartOptions o;
  const Json assets = vazud_train_assets();
  // Training needs the first three; the checkpoint folder is optional.
  for (const auto& [key, label] : std::span(VAZUD_ASSET_VARIABLES).first(3))
    if (!assets[key].is_string())
      throw ValueError(std::string("VAZUD training needs its ") + key + ": set " + label + " or vazud." + key +
                       " in site.yaml (see: ostra vazud help)");
  o.pretrained_dir = assets["pretrained_dir"].get<std::string>();
  o.teacher_weights = assets["teacher_weights"].get<std::string>();
  o.imagenet_path = assets["imagenet_path"].get<std::string>();
  // A key that is absent leaves the field at the default of StartOptions, so defaults are not
  // repeated here.
  if (s.contains("salad_steps")) o.salad_steps = s["salad_steps"].get<long long>();
  if (s.contains("seg_epochs")) o.seg_epochs = s["seg_epochs"].get<long long>();
  if (s.contains("logic_epochs")) o.logic_epochs = s["logic_epochs"].get<long long>();
  if (s.contains("sigma")) o.sigma = s["sigma"].get<double>();
  if (s.contains("box_threshold")) o.box_threshold = s["box_threshold"].get<double>();
  if (s.contains("max_hyper")) o.max_hyper = s["max_hyper"].get<double>();
  if (s.contains("amp")) o.amp = s["amp"].get<bool>();
  if (s.contains("skip_existing")) o.skip_existing = s["skip_existing"].get<bool>();
  if (s.contains("no_sam")) o.no_sam = s["no_sam"].get<bool>();
  if (s.contains("force_stage")) o.force_stage = s["force_stage"].get<std::string>();
  if (s.contains("prompt_override")) o.prompt_override = s["prompt_override"].get<std::string>();
  if (s.contains("background_prompt")) o.background_prompt = s["background_prompt"].get<std::string>();
  // Copied as JSON, so an explicit null reaches the job as null.
  if (s.contains("roi")) o.roi = s["roi"];
  return o;
}

}  // namespace

Json train_settings(std::string_view body) {
  const Json s = body_json(body, Json::object());
  if (!s.is_object()) throw ValueError("the training settings must be a JSON object");
  for (const auto& item : s.items()) {
    // Named references, not a structured binding: clang 14 (the fuzz build) cannot capture one.
    const std::string& key = item.key();
    const Json& value = item.value();
    // Comparing a std::string with the table's char pointer compares the text, not the address.
    const auto* known = std::find_if(std::begin(SETTINGS), std::end(SETTINGS),
                                     [&](const auto& entry) { return key == entry.first; });
    // Refusing unknown keys makes a misspelt setting visible, where ignoring it would train with
    // the default.
    if (known == std::end(SETTINGS)) throw ValueError("unknown training setting: " + key);
    if (!fits(value, known->second))
      throw ValueError("training setting " + key + " must be " + expected(known->second));
  }
  return s;
}

void mount_vazud_train_routes(Router& server, AppContext& ctx) {
  AppContext* c = &ctx;
  for (const std::string prefix : {"", "/api"}) {
    const std::string path = prefix + R"(/products/([^/]+)/vazud/train)";

    post(server, path, [c](const Request& req, const std::string& body, Response& res) {
      const std::string id = req.matches[1];
      check_product_id(id);
      try {
        jobs::require_train_entry();  // first: before the asset paths and the images
      } catch (const jobs::TrainingUnavailable& e) {
        return reply_error(res, 503, e.what());
      }
      const Json settings = train_settings(body);  // checked before anything is read or started
      auto products = products_of(*c);
      require_product(*products, id);
      // Built before the images are read, so a missing asset path is reported without loading any
      // picture.
      jobs::StartOptions options = options_of(settings);
      const std::vector<cv::Mat> good = read_images(products->good_dir(id), "good");
      options.defect_images = read_images(products->defect_dir(id), "ng");
      // The earlier check covers only the train entry. Starting can still find that the machine
      // cannot run the training, or that another job is in the way, so TrainingUnavailable is
      // caught a second time and a conflict gets its own status.
      try {
        const auto job = jobs::start(id, good, (products->product_dir(id) / "vazud").string(),
                                     products->models_dir(id).string(), options);
        reply(res, job->public_view());
      } catch (const jobs::JobConflict& e) {
        reply_error(res, 409, e.what());
      } catch (const jobs::TrainingUnavailable& e) {
        reply_error(res, 503, e.what());
      }
    });

    server.get(path, guarded([](const Request& req, Response& res) {
      const std::string id = req.matches[1];
      check_product_id(id);
      // Looks only at jobs held by this process, so a training from before a restart is reported
      // as absent.
      const auto job = jobs::TrainJobManager::instance().get_latest(id);
      if (!job) throw KeyError("no training of product " + id + " since the server started");
      reply(res, job->public_view());
    }));

    post(server, path + "/cancel", [](const Request& req, const std::string&, Response& res) {
      const std::string id = req.matches[1];
      check_product_id(id);
      // The result of the cancel call is passed on as the answer, not turned into an error status.
      reply(res, Json{{"cancelled", jobs::cancel(id)}});
    });
  }
}

}  // namespace ostra::api
