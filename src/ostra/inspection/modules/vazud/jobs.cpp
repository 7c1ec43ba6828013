#include "ostra/inspection/modules/vazud/jobs.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include <pthread.h>

#include <opencv2/imgcodecs.hpp>

#include "ostra/config/config.h"
#include "ostra/core/errors.h"
#include "ostra/core/logging.h"
#include "ostra/core/pyfmt.h"
#include "ostra/core/regex.h"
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

bool TrainJob::stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fields_.status != "running" && launched_ && !child_ended_;
}

bool TrainJob::finished() const { return run_done_.is_set(); }

// Records live in the registry for the life of the process; one made elsewhere (a test) may
// still own a thread that is busy: it is left to end on its own.
TrainJob::~TrainJob() {
  for (std::thread* t : {&run_thread_, &stop_thread_})
    if (t->joinable()) t->detach();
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
  if (latest != nullptr && latest->stopping())
    throw JobConflict("the previous training of product " + product_id +
                      " is still stopping - try again in a few seconds.");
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

namespace {

const char* const TAG = "[VAZUD-TRAIN]";
constexpr double PREP_FRAC = 0.3;
constexpr double FINISH_BUFFER_SEC = 600.0;
constexpr const char* WHITE = " \t\n\v\f\r\x1c\x1d\x1e\x1f";

struct Band {
  const char* stage;
  double lo, hi;
};
constexpr Band STAGE_RANGE[] = {
    {"BEGIN", 0.01, 0.02}, {"struct", 0.02, 0.75}, {"logic", 0.75, 0.93}, {"assemble", 0.93, 0.98}, {"DONE", 0.99, 0.99}};

// Digits are ASCII only: what the patterns capture must read as a number.
const Regex& step_re() {
  static const Regex re(R"(step\s+([0-9]+)\s*/\s*([0-9]+))");
  return re;
}
const Regex& auc_re() {
  static const Regex re(R"(Intermediate image auc:\s*([0-9.]+)(?:.*?img\s+([0-9.]+))?(?:.*?maha\s+([0-9.]+))?)");
  return re;
}
const Regex& auc_summary_re() {
  static const Regex re(R"(^all\s+([0-9.]+),\s*img\s+([0-9.]+),\s*maha\s+([0-9.]+))");
  return re;
}

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(WHITE);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(WHITE) - b + 1);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// round(x, 4) as Python rounds (the exact binary value, halves to even). Away from a half the
// scaled value's rounding cannot go wrong, and k / 10^4 is then the same double as the decimal
// text read back; only near a half (or for huge values) the exact decimal route is taken.
double round4(double x) {
  const double scaled = x * 1e4;
  if (std::isfinite(scaled) && std::fabs(scaled) < 1e15) {
    const double frac = scaled - std::floor(scaled);
    if (std::fabs(frac - 0.5) > 1e-6) {
      const double r = std::nearbyint(scaled) / 1e4;
      return r == 0.0 ? std::copysign(0.0, x) : r;
    }
  }
  return py::round_to(x, 4);
}

// A captured evaluation value as a fraction (4 decimals); none when absent. The whole text must
// be one decimal number: "1.2.3" or "." is refused.
std::optional<double> percent_value(const std::string& text) {
  if (text.empty()) return std::nullopt;
  double v = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size())
    throw ValueError("could not convert string to float: '" + text + "'");
  return round4(v * 0.01);
}

long long integer(const std::string& digits) {
  long long v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) throw ValueError("step number out of range: " + digits);
  return v;
}

}  // namespace

namespace detail {

void parse_line(TrainJob& job, std::string_view raw) {
  const auto last = raw.find_last_not_of(WHITE);
  if (last == std::string_view::npos) return;
  const std::string_view line = raw.substr(0, last + 1);

  // Everything that depends on the line alone is worked out before the record is locked. The
  // literal checks before each search only skip searches that cannot match.
  const auto at = line.find(TAG);
  std::string stage, message;
  std::optional<std::vector<std::string>> eval, step;
  std::optional<double> values[3];
  long long i = 0, n = 0;
  std::optional<ValueError> refused;  // thrown once the line is kept and the stage set
  double t = 0.0;
  if (at != std::string_view::npos) {
    const std::string_view report = trim(line.substr(at + std::char_traits<char>::length(TAG)));
    const auto colon = report.find(':');
    stage = trim(report.substr(0, colon));
    message = colon == std::string_view::npos ? std::string_view{} : trim(report.substr(colon + 1));
    if (message.find("Intermediate image auc:") != std::string::npos) eval = auc_re().search(message);
    if (!eval && starts_with(message, "all")) eval = auc_summary_re().search(message);
    try {
      if (eval) {
        for (int k = 0; k < 3; ++k)
          values[k] = percent_value(k + 1 < static_cast<int>(eval->size()) ? (*eval)[k + 1] : "");
      } else if (stage == "struct" && message.find("step") != std::string::npos) {
        step = step_re().search(message);
        if (step) {
          i = integer((*step)[1]);
          n = integer((*step)[2]);
          t = now();
        }
      }
    } catch (const ValueError& e) {
      refused = e;
    }
  }

  auto [lock, f] = job.lock();
  f->log_tail.emplace_back(line);
  if (f->log_tail.size() > TAIL_LINES) f->log_tail.erase(f->log_tail.begin(), f->log_tail.end() - TAIL_LINES);
  if (at == std::string_view::npos) return;
  f->stage = stage;

  if (eval) {
    if (refused) throw *refused;
    if (values[0] && !std::isnan(*values[0])) {
      auto opt = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
      Json record = Json::object();
      record["step"] = f->last_step;
      record["auroc"] = *values[0];
      record["structural"] = opt(values[1]);
      record["mahalanobis"] = opt(values[2]);
      f->eval_history.push_back(std::move(record));
      if (f->eval_history.size() > EVAL_HISTORY)
        f->eval_history.erase(f->eval_history.begin(), f->eval_history.end() - EVAL_HISTORY);
    }
    return;
  }

  f->message = message;
  if (refused) throw *refused;
  if (step) {
    f->last_step = i;
    const double lo = 0.02, hi = 0.75;
    const double frac = n == 0 ? 0.0 : static_cast<double>(i) / static_cast<double>(n);
    const double candidate = lo + (PREP_FRAC + (1.0 - PREP_FRAC) * frac) * (hi - lo);
    if (candidate > f->progress) f->progress = candidate;
    if (!f->salad_anchor && i > 0) f->salad_anchor = std::make_pair(t, i);
    if (f->salad_anchor && i > f->salad_anchor->second) {
      const double rate = static_cast<double>(i - f->salad_anchor->second) / std::max(t - f->salad_anchor->first, 1e-6);
      if (rate > 0) f->eta_sec = static_cast<double>(n - i) / rate + FINISH_BUFFER_SEC;
    }
    return;
  }

  double lo = f->progress, hi = f->progress;
  for (const Band& b : STAGE_RANGE)
    if (stage == b.stage) lo = b.lo, hi = b.hi;
  const double next = starts_with(message, "done") || starts_with(message, "skip") ? hi
                      : starts_with(message, "start")                              ? lo
                                                                                   : lo + 0.4 * (hi - lo);
  if (next > f->progress) f->progress = next;
  if (stage == "assemble") {
    f->eta_sec = 60.0;
  } else if (stage == "DONE") {
    f->progress = 1.0;
    f->eta_sec = 0.0;
  }
}

}  // namespace detail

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


fs::path write_good_images(const std::vector<cv::Mat>& images) {
  std::string pattern = (fs::temp_directory_path() / "vazud_good_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw RuntimeError("cannot make a temporary image folder in " + fs::temp_directory_path().string() + ": " +
                       std::strerror(errno));
  const fs::path dir = pattern;
  try {
    for (std::size_t i = 0; i < images.size(); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "%04zu.png", i);
      const fs::path file = dir / name;
      // A write that fails would quietly train on fewer images than were given.
      if (!cv::imwrite(file.string(), images[i])) throw RuntimeError("cannot write the training image " + file.string());
    }
  } catch (...) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    throw;
  }
  return dir;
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


// ---- The child run, cancel and shutdown ----

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = get_logger("ostra.vazud.jobs");
  return logger;
}

const char* const CANCELLED = "사용자에 의해 중단됨";

std::mutex g_grace_mutex;
std::chrono::milliseconds g_grace{2000};  // guarded by g_grace_mutex
std::atomic<bool> g_closed{false};        // shutdown() ran: no new child starts

std::chrono::milliseconds grace() {
  std::lock_guard<std::mutex> lock(g_grace_mutex);
  return g_grace;
}

// The command as one log line: CR and LF escaped, so a prompt cannot forge further lines.
std::string command_text(const std::vector<std::string>& cmd) {
  std::string out;
  for (std::size_t i = 0; i < cmd.size(); ++i) {
    if (i) out += ' ';
    for (const char c : cmd[i]) {
      if (c == '\r') out += "\\r";
      else if (c == '\n') out += "\\n";
      else out += c;
    }
  }
  return out;
}

std::string last_lines(const std::vector<std::string>& lines, std::size_t n) {
  std::string out;
  const std::size_t from = lines.size() > n ? lines.size() - n : 0;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += "\n";
    out += lines[i];
  }
  return out;
}

void remove_dirs(const std::vector<std::string>& dirs) {
  for (const std::string& d : dirs) {
    if (d.empty()) continue;
    std::error_code ec;
    fs::remove_all(d, ec);  // gone already or in use: what cannot go stays behind
  }
}

}  // namespace

// The module's own access to a record's run state.
struct RunAccess {
  // Ends the child's group on the job's stop thread, unless it is reaped or already being
  // ended. Requires job.mutex_ (held by `lock`). A leader that has exited may still have left
  // members in its group (they hold the pipe): they are ended the same way.
  static void stop_locked(TrainJob& job, std::unique_lock<std::mutex>& lock) {
    if (!job.proc_ || job.child_ended_ || job.stop_thread_.joinable()) return;
    ChildProcess* child = job.proc_.get();
    if (child->exited()) log()->info("training job {}: its program has exited; ending what is left of its group", job.job_id);
    try {
      job.stop_thread_ = std::thread([child] { child->terminate(); });
    } catch (const std::system_error&) {
      lock.unlock();  // no thread to spare: stop it here, blocking up to the grace period
      child->terminate();
      lock.lock();
    }
  }

  static bool cancel(TrainJob& job) {
    std::unique_lock<std::mutex> lock(job.mutex_);
    if (job.fields_.status != "running") return false;
    job.fields_.status = "error";
    job.fields_.error = CANCELLED;
    job.fields_.ended_at = detail::now();
    job.cancelled_ = true;
    stop_locked(job, lock);
    return true;
  }

  static void stop_for_shutdown(TrainJob& job) {
    std::unique_lock<std::mutex> lock(job.mutex_);
    stop_locked(job, lock);
  }

  static void run(TrainJob& job, const std::vector<std::string>& cmd, const std::vector<std::string>& dirs) {
    try {
      log()->info("VAZUD training job started {}: {}", job.job_id, command_text(cmd));
    } catch (...) {
    }
    try {
      run_child(job, cmd);
    } catch (const std::exception& e) {
      std::string trace;
      try {
        trace = describe(e);
      } catch (...) {
        trace = e.what();
      }
      {
        std::lock_guard<std::mutex> lock(job.mutex_);
        job.child_ended_ = true;  // reaped, or never started
        if (!job.cancelled_) {
          job.fields_.status = "error";
          job.fields_.error = e.what();
        }
      }
      try {
        log()->error("VAZUD 학습 잡 실패 {}\n{}", job.job_id, trace);
      } catch (...) {
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(job.mutex_);
      job.child_ended_ = true;
      if (!job.cancelled_) {
        job.fields_.status = "error";
        job.fields_.error = "unknown failure";
      }
    }
    {
      std::lock_guard<std::mutex> lock(job.mutex_);
      job.fields_.ended_at = detail::now();
    }
    remove_dirs(dirs);
  }

  // Steps 2 to 6 of a run; a failure is thrown with the child reaped (or never started).
  static void run_child(TrainJob& job, const std::vector<std::string>& cmd) {
    {
      std::lock_guard<std::mutex> lock(job.mutex_);
      if (job.cancelled_) {
        job.child_ended_ = true;  // cancelled before its start: nothing to run
        return;
      }
    }
    if (g_closed.load()) throw RuntimeError("the server is shutting down");
    ChildOptions options;
    options.argv = cmd;
    options.env = detail::subprocess_env();
    options.grace = grace();
    auto started = std::make_unique<ChildProcess>(options);
    ChildProcess* child = started.get();
    bool stop_now = false;
    {
      std::lock_guard<std::mutex> lock(job.mutex_);
      job.proc_ = std::move(started);
      // A cancel or a shutdown that came during the start found no child to stop.
      stop_now = job.cancelled_ || g_closed.load();
    }
    if (stop_now) child->terminate();
    try {
      while (auto line = child->read_line()) detail::parse_line(job, *line);
    } catch (...) {
      // The child may still run and write: end its group before the job ends.
      child->terminate();
      child->wait();
      throw;
    }
    const int code = child->wait();
    std::lock_guard<std::mutex> lock(job.mutex_);
    if (code != 0)
      throw RuntimeError("vazud_train_entry 종료코드 " + std::to_string(code) + ". 마지막 로그:\n" +
                         last_lines(job.fields_.log_tail, 15));
    job.child_ended_ = true;
    if (!job.cancelled_) {
      job.fields_.status = "done";
      job.fields_.stage = "DONE";
      job.fields_.message = "완료";
      job.fields_.progress = 1.0;
    }
  }

  static void launch(const std::shared_ptr<TrainJob>& job, std::vector<std::string> cmd, std::vector<std::string> dirs) {
    join_finished();
    std::lock_guard<std::mutex> lock(job->mutex_);
    job->launched_ = true;
    try {
      job->run_thread_ = std::thread([job, cmd = std::move(cmd), dirs]() mutable {
        const std::string name = job->thread_name().substr(0, 15);  // the system's limit
        ::pthread_setname_np(::pthread_self(), name.c_str());
        RunAccess::run(*job, cmd, dirs);
        job->run_done_.set();
      });
    } catch (const std::exception& e) {
      job->child_ended_ = true;
      if (!job->cancelled_) {
        job->fields_.status = "error";
        job->fields_.error = std::string("the training thread could not start: ") + e.what();
      }
      job->fields_.ended_at = detail::now();
      remove_dirs(dirs);
      job->run_done_.set();
      throw;
    }
  }

  // Joins the threads of jobs whose run has ended, so finished jobs hold no thread.
  static void join_finished() {
    for (const auto& job : TrainJobManager::instance().jobs()) {
      if (!job->run_done_.is_set()) continue;
      std::lock_guard<std::mutex> lock(job->mutex_);
      for (std::thread* t : {&job->run_thread_, &job->stop_thread_})
        if (t->joinable()) t->join();  // both are past their work: the run reaped the child
    }
  }

  static void shutdown(std::chrono::milliseconds bound) {
    g_closed.store(true);
    const auto all = TrainJobManager::instance().jobs();
    for (const auto& job : all) stop_for_shutdown(*job);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (const auto& job : all) {
      const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
      bool has_thread;
      {
        std::lock_guard<std::mutex> lock(job->mutex_);
        has_thread = job->run_thread_.joinable();
      }
      if (has_thread && !job->run_done_.wait(std::max(left, 0.0)))
        log()->warn("training job {} did not end within {} ms; leaving its thread", job->job_id, bound.count());
    }
    join_finished();
  }
};

bool cancel(const std::string& product_id, const std::string& module) {
  const auto job = TrainJobManager::instance().get_latest(product_id, module);
  return job != nullptr && RunAccess::cancel(*job);
}

void shutdown(std::chrono::milliseconds bound) { RunAccess::shutdown(bound); }

namespace detail {

void run(TrainJob& job, const std::vector<std::string>& cmd, const std::vector<std::string>& cleanup_dirs) {
  RunAccess::run(job, cmd, cleanup_dirs);
}

void launch(const std::shared_ptr<TrainJob>& job, std::vector<std::string> cmd, std::vector<std::string> cleanup_dirs) {
  RunAccess::launch(job, std::move(cmd), std::move(cleanup_dirs));
}

void set_grace(std::chrono::milliseconds g) {
  std::lock_guard<std::mutex> lock(g_grace_mutex);
  g_grace = g;
}

void reopen_after_shutdown() { g_closed.store(false); }

}  // namespace detail

}  // namespace ostra::vazud::jobs
