#include "ostra/app_services.h"

#include <pwd.h>
#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <utility>

#include "ostra/core/errors.h"
#include "ostra/core/logging.h"
#include "ostra/inspection/modules/barcode/decoder.h"
#include "ostra/inspection/modules/vazud/jobs.h"
#include "ostra/inspection/registry.h"
#include "ostra/inspection/service.h"
#include "ostra/management/product.h"
#include "ostra/management/result_log.h"
#include "ostra/portability.h"
#include "ostra/runtime/alarms.h"
#include "ostra/runtime/engine.h"

namespace ostra {

namespace fs = std::filesystem;

namespace detail {

std::string expand_user(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  const std::size_t slash = path.find('/');
  const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
  std::string home;
  if (user.empty()) {
    const char* env = std::getenv("HOME");
    if (env != nullptr && *env != '\0') {
      home = env;
    } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
      home = pw->pw_dir;
    }
  } else if (const passwd* pw = getpwnam(user.c_str()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  if (home.empty()) return path;
  // "~/x" under a home of "/" must not become "//x".
  if (!rest.empty() && home.size() > 1 && home.back() == '/') home.pop_back();
  if (!rest.empty() && home == "/") return rest;
  return home + rest;
}

}  // namespace detail

namespace {
const char* const NOT_INITIALISED = "configuration is not initialised";
// The alarm board's file under the artifacts root: a watchdog restart keeps what is on it.
const char* const ALARMS_FILE = "alarms.json";
}  // namespace

AppContext::AppContext() = default;
// The training jobs must not ask a context that is gone.
AppContext::~AppContext() { vazud::jobs::drop_run_active_probe(this); }

void AppContext::reload_config() {
  auto fresh = std::make_shared<const SiteConfig>(load_config());
  std::lock_guard<std::mutex> lock(fields_mutex_);
  config_ = std::move(fresh);
}

void AppContext::init() {
  std::lock_guard<std::mutex> update(update_mutex_);
  load_builtin_modules();
  // What each barcode back end decodes is tried once per process, here rather than on the
  // first frame of a barcode product.
  barcode::detail::probed_capabilities();
  reload_config();
  bind_stores();
  // Imports and exports that a killed server left half done hold disk space for nothing.
  portability::remove_leftovers(config()->artifacts_dir, portability::process_started_at());
  auto alarms = alarms_of_current_engine();
  if (!alarms) alarms = std::make_shared<runtime::AlarmBoard>();
  alarms->keep_in(config()->artifacts_dir / ALARMS_FILE);
  auto engine = std::make_shared<runtime::RuntimeEngine>(config(), products(), inspection(), result_log(),
                                                         std::move(alarms));
  {
    std::lock_guard<std::mutex> lock(fields_mutex_);
    engine_ = std::move(engine);
  }
  // A training must not start while a run holds the GPU: the training jobs ask the current
  // engine through this, so they never depend on the server.
  vazud::jobs::set_run_active_probe(
      [this] {
        const auto current = this->engine();
        return current != nullptr && current->is_running();
      },
      this);
}

std::shared_ptr<runtime::AlarmBoard> AppContext::alarms_of_current_engine() const {
  // A new engine takes over the alarms of the one it replaces: none is lost unacknowledged.
  const auto current = engine();
  return current ? current->alarms() : nullptr;
}

void AppContext::bind_stores() {
  const auto cfg = config();
  assert(cfg && "bind_stores needs a loaded configuration");
  const fs::path root = cfg->artifacts_dir;
  auto products = std::make_shared<management::ProductStore>(root, check_product_modules);
  {
    std::lock_guard<std::mutex> lock(fields_mutex_);
    products_ = products;
  }
  auto log = std::make_shared<management::ResultLog>(root);
  {
    std::lock_guard<std::mutex> lock(fields_mutex_);
    result_log_ = std::move(log);
  }
  auto service = std::make_shared<InspectionService>(products, root);
  std::lock_guard<std::mutex> lock(fields_mutex_);
  inspection_ = std::move(service);
}

fs::path AppContext::update_io(const Json& io) {
  std::lock_guard<std::mutex> update(update_mutex_);
  const auto cfg = config();
  if (!cfg) throw RuntimeError(NOT_INITIALISED);
  fs::path path = save_section("io", io);
  reload_config();
  if (auto eng = engine()) eng->update_config(config());
  return path;
}

fs::path AppContext::update_artifacts_dir(const std::string& artifacts_dir) {
  std::lock_guard<std::mutex> update(update_mutex_);
  const auto cfg = config();
  if (!cfg) throw RuntimeError(NOT_INITIALISED);
  if (auto eng = engine(); eng && eng->is_running())
    throw ValueError("cannot change the artifacts path while a run is active; stop the run first");
  const fs::path target = detail::expand_user(artifacts_dir);
  if (!target.is_absolute()) throw ValueError("artifacts path must be absolute: " + artifacts_dir);
  fs::create_directories(target);
  Json site = cfg->raw.value("site", Json());
  if (site.is_null()) site = Json::object();
  if (!site.is_object()) throw ValueError("the site file's `site` entry must be a map, got " + site.dump());
  site["artifacts_dir"] = target.string();
  fs::path path = save_section("site", site);
  reload_config();
  bind_stores();
  auto alarms = alarms_of_current_engine();
  if (alarms) alarms->keep_in(config()->artifacts_dir / ALARMS_FILE);  // the board moves with the root
  auto engine = std::make_shared<runtime::RuntimeEngine>(config(), products(), inspection(), result_log(),
                                                         std::move(alarms));
  {
    std::lock_guard<std::mutex> lock(fields_mutex_);
    engine_ = std::move(engine);
  }
  return path;
}

std::unique_lock<std::mutex> AppContext::hold_run_start() { return std::unique_lock<std::mutex>(update_mutex_); }

Json AppContext::start_run(const std::string& product_id, std::vector<std::string> warnings) {
  std::lock_guard<std::mutex> update(update_mutex_);
  auto eng = engine();
  if (!eng) throw RuntimeError(NOT_INITIALISED);
  if (const auto it = changing_.find(product_id); it != changing_.end())
    throw runtime::RunStateError("product '" + product_id + "' is being " + it->second +
                                 " - start it when that is done");
  Json status = eng->start(product_id, std::move(warnings));
  triggers_without_run_.run_started();
  eng->alarms()->clear(runtime::AlarmKind::triggers_without_run);
  eng->alarms()->checked(runtime::AlarmKind::triggers_without_run);
  return status;
}

std::shared_ptr<void> AppContext::begin_product_change(const std::string& product_id, const std::string& change) {
  std::lock_guard<std::mutex> update(update_mutex_);
  auto eng = engine();
  if (!eng) throw RuntimeError(NOT_INITIALISED);
  if (eng->is_running() && eng->status().value("product_id", Json()) == Json(product_id))
    throw runtime::RunStateError("product '" + product_id + "' is running - stop the run first");
  const auto at = changing_.emplace(product_id, change);
  return std::shared_ptr<void>(nullptr, [this, at](void*) {
    std::lock_guard<std::mutex> lock(update_mutex_);
    changing_.erase(at);
  });
}

void AppContext::shutdown() {
  const auto eng = engine();
  if (eng && eng->is_running()) eng->stop();
  if (eng) eng->alarms()->stop_keeping();  // the run's last alarms are on file before the process ends
}

std::shared_ptr<const SiteConfig> AppContext::config() const {
  std::lock_guard<std::mutex> lock(fields_mutex_);
  return config_;
}
std::shared_ptr<management::ProductStore> AppContext::products() const {
  std::lock_guard<std::mutex> lock(fields_mutex_);
  return products_;
}
std::shared_ptr<management::ResultLog> AppContext::result_log() const {
  std::lock_guard<std::mutex> lock(fields_mutex_);
  return result_log_;
}
std::shared_ptr<InspectionService> AppContext::inspection() const {
  std::lock_guard<std::mutex> lock(fields_mutex_);
  return inspection_;
}
std::shared_ptr<runtime::RuntimeEngine> AppContext::engine() const {
  std::lock_guard<std::mutex> lock(fields_mutex_);
  return engine_;
}

AppContext& get_context() {
  // Built on first use rather than at load (nothing runs in static initialisers), and never
  // destroyed: an engine stopped during static destruction could log through loggers already
  // gone. The server calls shutdown() before it exits.
  static AppContext* const ctx = new AppContext();
  return *ctx;
}

}  // namespace ostra
