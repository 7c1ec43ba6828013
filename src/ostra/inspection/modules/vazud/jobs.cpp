#include "ostra/inspection/modules/vazud/jobs.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "ostra/config/config.h"
#include "ostra/core/errors.h"
#include "ostra/core/pyfmt.h"
#include "ostra/inspection/training_probe.h"
#include "ostra/paths.h"
#include "ostra/user_paths.h"

namespace ostra::vazud::jobs {

namespace fs = std::filesystem;

namespace {

std::mutex g_override_mutex;
std::optional<fs::path> g_train_entry_override;  // guarded by g_override_mutex

// Where the installed data lies: the tree's `data` in a development tree, else beside the binary.
fs::path installed_data_dir() {
  if (auto tree = user_paths::source_tree_root()) return *tree / "data";
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::absolute("data", ec);
  return exe.parent_path() / "data";
}

std::mutex g_clock_mutex;
std::function<double()> g_clock;  // guarded by g_clock_mutex

double system_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The view's whole seconds: the fraction dropped.
long long truncated(double x) { return static_cast<long long>(std::trunc(x)); }

}  // namespace

TrainJob::TrainJob(std::string id, std::string product) : job_id(std::move(id)), product_id(std::move(product)) {
  fields_.started_at = detail::now();
}

std::pair<std::unique_lock<std::mutex>, TrainJob::Fields*> TrainJob::lock() {
  return {std::unique_lock<std::mutex>(mutex_), &fields_};
}

std::string TrainJob::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fields_.status;
}

TrainJob::Fields TrainJob::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fields_;
}

Json TrainJob::public_view() const {
  const Fields f = snapshot();
  const double end = f.ended_at ? *f.ended_at : detail::now();
  Json tail = Json::array();
  const std::size_t from = f.log_tail.size() > VIEW_TAIL_LINES ? f.log_tail.size() - VIEW_TAIL_LINES : 0;
  for (std::size_t i = from; i < f.log_tail.size(); ++i) tail.push_back(f.log_tail[i]);
  Json view = Json::object();
  view["job_id"] = job_id;
  view["product_id"] = product_id;
  view["module"] = f.module;
  view["status"] = f.status;
  view["stage"] = f.stage;
  view["progress"] = py::round_to(f.progress, 4);
  view["percent"] = static_cast<long long>(py::round_half_even(f.progress * 100.0));
  view["message"] = f.message;
  view["error"] = f.error ? Json(*f.error) : Json(nullptr);
  view["salad_steps"] = f.salad_steps;
  view["seg_epochs"] = f.seg_epochs;
  view["logic_epochs"] = f.logic_epochs;
  view["n_good"] = f.n_good;
  view["n_val"] = f.n_val;
  view["n_defect"] = f.n_defect;
  view["sigma"] = f.sigma;
  view["eta_sec"] = f.eta_sec ? Json(truncated(*f.eta_sec)) : Json(nullptr);
  view["estimated_minutes"] = f.estimated_minutes ? Json(*f.estimated_minutes) : Json(nullptr);
  view["elapsed_sec"] = truncated(end - f.started_at);
  view["log_tail"] = std::move(tail);
  view["eval_history"] = f.eval_history;
  view["stages"] = read_ledger(product_id);
  return view;
}

TrainJobManager& TrainJobManager::instance() {
  static auto* manager = new TrainJobManager;
  return *manager;
}

// Until the registry exists no training can run, so the inspection side learns of trainings
// from the moment the first job is registered.
TrainJobManager::TrainJobManager() {
  inspection::set_training_probe([] { return TrainJobManager::instance().any_running() != nullptr; });
}

std::shared_ptr<TrainJob> TrainJobManager::latest_unlocked(const std::string& product_id,
                                                           const std::string& module) const {
  const auto id = by_product_.find({product_id, module});
  if (id == by_product_.end() || id->second.empty()) return nullptr;
  const auto job = jobs_.find(id->second);
  return job == jobs_.end() ? nullptr : job->second;
}

std::shared_ptr<TrainJob> TrainJobManager::get_latest(const std::string& product_id, const std::string& module) const {
  std::lock_guard<std::mutex> lock(lock_);
  return latest_unlocked(product_id, module);
}

bool TrainJobManager::is_running(const std::string& product_id, const std::string& module) const {
  const auto job = get_latest(product_id, module);
  return job != nullptr && job->status() == "running";
}

std::shared_ptr<TrainJob> TrainJobManager::any_running() const {
  std::lock_guard<std::mutex> lock(lock_);
  for (const std::string& id : order_) {
    const auto& job = jobs_.at(id);
    if (job->status() == "running") return job;
  }
  return nullptr;
}

std::shared_ptr<TrainJob> TrainJobManager::register_job(const std::string& product_id,
                                                        const std::function<std::shared_ptr<TrainJob>()>& make) {
  std::lock_guard<std::mutex> lock(lock_);
  const auto latest = latest_unlocked(product_id, MODULE);
  if (latest != nullptr && latest->status() == "running")
    throw JobConflict("training is already running (product " + product_id + ").");
  std::shared_ptr<TrainJob> job = make();
  if (job == nullptr || job->product_id != product_id || jobs_.count(job->job_id) != 0)
    throw RuntimeError("a training job record for product " + product_id + " could not be registered");
  jobs_.emplace(job->job_id, job);
  order_.push_back(job->job_id);
  by_product_[{product_id, MODULE}] = job->job_id;
  return job;
}

std::vector<std::shared_ptr<TrainJob>> TrainJobManager::jobs() const {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<std::shared_ptr<TrainJob>> out;
  for (const std::string& id : order_) out.push_back(jobs_.at(id));
  return out;
}

Json read_ledger(const std::string& product_id) {
  if (product_id.empty() || product_id == "." || product_id == ".." ||
      product_id.find_first_of("/\\") != std::string::npos || product_id.find('\0') != std::string::npos)
    return Json::object();
  const fs::path cache = train_cache_dir(MODULE);
  std::ifstream in(cache / "_work" / product_id / "stages.json", std::ios::binary);
  if (!in) return Json::object();
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Json::object();
  // The parser refuses text that is not valid UTF-8.
  try {
    return Json::parse(text.str());
  } catch (const std::exception&) {
    return Json::object();
  }
}

namespace detail {

fs::path train_programs_dir() { return installed_data_dir() / "vazud" / "_train"; }

fs::path train_entry() {
  {
    std::lock_guard<std::mutex> lock(g_override_mutex);
    if (g_train_entry_override) return *g_train_entry_override;
  }
  return train_programs_dir() / "vazud_train_entry";
}

std::optional<fs::path> set_train_entry_override(std::optional<fs::path> entry) {
  if (entry) *entry = fs::absolute(*entry);
  std::lock_guard<std::mutex> lock(g_override_mutex);
  return std::exchange(g_train_entry_override, std::move(entry));
}

EnvMap subprocess_env() {
  EnvMap env = environment_copy();
  // The server's own secret: the children never call the server.
  env.erase("OSTRA_TOKEN");
  const Json assets = vazud_train_assets();
  if (!assets.is_object() || !assets.contains("logic_ckpt_dir"))
    throw KeyError(
        "VAZUD training: the asset map has no 'logic_ckpt_dir' (logic-stage checkpoint folder)\n"
        "        set OSTRA_VAZUD_CKPT or vazud.logic_ckpt_dir in site.yaml");
  const Json& ckpt = assets["logic_ckpt_dir"];
  if (!ckpt.is_string())
    throw ValueError(
        "VAZUD training: no logic-stage checkpoint folder is configured (logic_ckpt_dir is " +
        std::string(ckpt.is_null() ? "empty" : "not text") +
        ")\n        set OSTRA_VAZUD_CKPT or vazud.logic_ckpt_dir in site.yaml");
  env["OSTRA_VAZUD_CKPT"] = ckpt.get<std::string>();
  env["PYTHONUTF8"] = "1";
  env["PYTHONIOENCODING"] = "utf-8";
  env["TQDM_DISABLE"] = "1";
  for (const char* cap : {"OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                          "NUMEXPR_MAX_THREADS", "VECLIB_MAXIMUM_THREADS", "LOKY_MAX_CPU_COUNT"})
    env[cap] = "8";
  return env;
}


void set_clock(std::function<double()> clock) {
  std::lock_guard<std::mutex> lock(g_clock_mutex);
  g_clock = std::move(clock);
}

double now() {
  std::function<double()> clock;
  {
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    clock = g_clock;
  }
  return clock ? clock() : system_now();
}

}  // namespace detail

}  // namespace ostra::vazud::jobs
