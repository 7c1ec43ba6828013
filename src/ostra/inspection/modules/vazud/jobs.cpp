/*
 * Runs a product's training as a child process in the background and keeps a record of it that
 * callers can view or cancel. A start checks the request and the machine, writes the images to
 * temporary folders, registers a TrainJob and gives it a thread, which feeds the child's output
 * line by line through parse_line into the record. Each record has its own mutex and the registry
 * has lock_; where both are held, lock_ is taken first. A cancel marks the record at once, while
 * the child's end follows later.
 */
#include "ostra/inspection/modules/vazud/jobs.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <random>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include <pthread.h>

#include <opencv2/imgcodecs.hpp>

#include "ostra/config/config.h"
#include "ostra/core/path_inside.h"
#include "ostra/core/python_probe.h"
#include "ostra/core/errors.h"
#include "ostra/core/logging.h"
#include "ostra/core/pyfmt.h"
#include "ostra/core/regex.h"
#include "ostra/inspection/training_probe.h"
#include "ostra/package_data.h"
#include "ostra/paths.h"

namespace ostra::vazud::jobs {

namespace fs = std::filesystem;

namespace {

std::mutex g_override_mutex;
std::optional<fs::path> g_train_entry_override;  // guarded by g_override_mutex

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

// Hands out the fields together with the lock that guards them; the pointer may be used only while
// that lock lives. The mutex is not recursive, so calling status(), snapshot() or another locking
// method in the meantime would deadlock.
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

// Works on a snapshot, so the record is not locked while the JSON is built and the stage file is
// read from disk. A job without an end time is measured against the current clock, so its elapsed
// time keeps growing between calls.
Json TrainJob::public_view() const {
  const Fields f = snapshot();
  const double end = f.ended_at ? *f.ended_at : detail::now();
  Json tail = Json::array();
  // Only the newest VIEW_TAIL_LINES lines are shown; the subtraction is guarded because the sizes
  // are unsigned and would wrap for a short log.
  const std::size_t from = f.log_tail.size() > VIEW_TAIL_LINES ? f.log_tail.size() - VIEW_TAIL_LINES : 0;
  for (std::size_t i = from; i < f.log_tail.size(); ++i) tail.push_back(f.log_tail[i]);
  Json view = Json::object();
  view["job_id"] = job_id;
  view["product_id"] = product_id;
  view["module"] = f.module;
  view["status"] = f.status;
  view["stage"] = f.stage;
  view["progress"] = py::round_to(f.progress, 4);
  // Progress 0.36675 gives 36.675 and so 37 percent.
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

// True from a cancel until the child is reaped: the status has already left "running", but the
// process may still hold its resources. A job that was never launched has no child to wait for and
// is not stopping.
bool TrainJob::stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fields_.status != "running" && launched_ && !child_ended_;
}

// Becomes true later than the status change, since run_done_ is set as the last step of a run,
// after the temporary folders are removed.
bool TrainJob::finished() const { return run_done_.is_set(); }

// Records live in the registry for the life of the process; one made elsewhere (a test) may
// still own a thread that is busy: it is left to end on its own.
TrainJob::~TrainJob() {
  for (std::thread* t : {&run_thread_, &stop_thread_})
    if (t->joinable()) t->detach();
}

TrainJobManager& TrainJobManager::instance() {
  // Allocated once and never deleted, so job threads that outlive main's return still find a valid
  // registry.
  static auto* manager = new TrainJobManager;
  return *manager;
}

// Until the registry exists no training can run, so the inspection side learns of trainings
// from the moment the first job is registered.
TrainJobManager::TrainJobManager() {
  inspection::set_training_probe([] { return TrainJobManager::instance().any_running() != nullptr; });
}

// The caller must hold lock_. Returns null when nothing was registered for this product and
// module.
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

// Looks across all products in registration order and returns the first running job. It takes each
// job's mutex while holding lock_, so code that holds a job's mutex must not call into the
// registry.
std::shared_ptr<TrainJob> TrainJobManager::any_running() const {
  std::lock_guard<std::mutex> lock(lock_);
  for (const std::string& id : order_) {
    const auto& job = jobs_.at(id);
    if (job->status() == "running") return job;
  }
  return nullptr;
}

// Checks for a conflict and inserts the new record under one lock, so two simultaneous starts for
// one product cannot both succeed. The callback runs with lock_ held and therefore must not call
// the manager.
std::shared_ptr<TrainJob> TrainJobManager::register_job(const std::string& product_id,
                                                        const std::function<std::shared_ptr<TrainJob>()>& make) {
  std::lock_guard<std::mutex> lock(lock_);
  const auto latest = latest_unlocked(product_id, MODULE);
  // Running is asked before stopping: a cancel that lands between the two questions is still
  // caught by the second one.
  if (latest != nullptr && latest->status() == "running")
    throw JobConflict("training is already running (product " + product_id + ").");
  if (latest != nullptr && latest->stopping())
    throw JobConflict("the previous training of product " + product_id +
                      " is still stopping - try again in a few seconds.");
  std::shared_ptr<TrainJob> job = make();
  // Nothing has been inserted yet at this point, so a refused record leaves the registry as it
  // was.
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
// The share of the "struct" band that counts as passed before the first step: at step 0 progress
// is 0.02 + 0.3 * 0.73 = 0.239.
constexpr double PREP_FRAC = 0.3;
// Added to the time left for the steps, to cover the stages that follow them.
constexpr double FINISH_BUFFER_SEC = 600.0;
// The ASCII characters that Python's str.strip() removes, which include the four separators 0x1c
// to 0x1f.
constexpr const char* WHITE = " \t\n\v\f\r\x1c\x1d\x1e\x1f";

// The slice of overall progress, from 0 to 1, that one reported stage covers.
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
  // The first number is required and the other two are optional; a group that took no part is read
  // as empty text and becomes null in the record.
  static const Regex re(R"(Intermediate image auc:\s*([0-9.]+)(?:.*?img\s+([0-9.]+))?(?:.*?maha\s+([0-9.]+))?)");
  return re;
}
const Regex& auc_summary_re() {
  // Matches a summary such as "all 98.10, img 97.20, maha 96.30", where all three numbers are
  // required and the text must begin with "all".
  static const Regex re(R"(^all\s+([0-9.]+),\s*img\s+([0-9.]+),\s*maha\s+([0-9.]+))");
  return re;
}

// Returns a view into the argument's characters, so the result must not outlive them.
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
  // For x = 0.98764 the scaled value is about 9876.4, well away from a half, so the fast route
  // gives 9876 / 10000 = 0.9876.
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
  // The text "98.76" is a percentage and comes back as 0.9876.
  double v = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size())
    throw ValueError("could not convert string to float: '" + text + "'");
  return round4(v * 0.01);
}

// Refuses digits that do not fit a long long instead of wrapping, so a damaged step count cannot
// turn into a false progress value.
long long integer(const std::string& digits) {
  long long v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) throw ValueError("step number out of range: " + digits);
  return v;
}

}  // namespace

namespace detail {

// Folds one output line of the child into the record. Blank lines are dropped, every other line
// joins the log, and only lines holding the tag change stage, message, progress or evaluation
// history. A number that cannot be read throws ValueError after the line is logged; in a run,
// run_child then ends the child and the job fails.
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
    // A report "struct: step 5000/20000" splits at its first colon into stage "struct" and message
    // "step 5000/20000"; without a colon the whole report is the stage and the message is empty.
    stage = trim(report.substr(0, colon));
    message = colon == std::string_view::npos ? std::string_view{} : trim(report.substr(colon + 1));
    if (message.find("Intermediate image auc:") != std::string::npos) eval = auc_re().search(message);
    // The summary form is tried only when the first form did not match.
    if (!eval && starts_with(message, "all")) eval = auc_summary_re().search(message);
    try {
      if (eval) {
        // Index 0 of the match is the whole text, so value k comes from group k + 1.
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
      // Throwing here would lose the line that caused the failure, and the error text of a failed
      // run is built from what the record keeps.
      refused = e;
    }
  }

  // From here to the end the record stays locked, so a reader never sees a new stage beside the
  // old progress. An exception releases the lock on its way out.
  auto [lock, f] = job.lock();
  f->log_tail.emplace_back(line);
  // Drops the oldest lines and keeps the newest TAIL_LINES, so a long run does not grow the record
  // without bound.
  if (f->log_tail.size() > TAIL_LINES) f->log_tail.erase(f->log_tail.begin(), f->log_tail.end() - TAIL_LINES);
  if (at == std::string_view::npos) return;
  f->stage = stage;

  if (eval) {
    if (refused) throw *refused;
    // An evaluation line adds to the history but leaves the message and the progress as they were.
    if (values[0] && !std::isnan(*values[0])) {
      auto opt = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
      Json record = Json::object();
      // The evaluation text carries no step of its own, so it is filed under the last step
      // reported before it.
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

  // Read before the message is moved into the record, because the local string must not be relied
  // on after that.
  const bool ends_band = starts_with(message, "done") || starts_with(message, "skip");
  const bool starts_band = starts_with(message, "start");
  f->message = std::move(message);
  if (refused) throw *refused;
  if (step) {
    f->last_step = i;
    const double lo = 0.02, hi = 0.75;
    // Step 5000 of 20000 gives 0.25, and the candidate is 0.02 + (0.3 + 0.7 * 0.25) * 0.73 =
    // 0.36675. A total of 0 counts as no progress instead of dividing by zero.
    const double frac = n == 0 ? 0.0 : static_cast<double>(i) / static_cast<double>(n);
    const double candidate = lo + (PREP_FRAC + (1.0 - PREP_FRAC) * frac) * (hi - lo);
    // Progress only rises here, so a repeated or lower step does not move the bar back.
    if (candidate > f->progress) f->progress = candidate;
    // The rate is measured from the first nonzero step seen in this run, not from step 0, so a run
    // that resumes at a high step is not credited with steps done earlier.
    if (!f->salad_anchor && i > 0) f->salad_anchor = std::make_pair(t, i);
    if (f->salad_anchor && i > f->salad_anchor->second) {
      // With the anchor at 100 s and step 1000, step 3000 at 200 s gives 20 steps per second;
      // 17000 steps left of 20000 take 850 s, and with the buffer the estimate is 1450 s. The
      // lower bound on the time keeps two lines in the same clock tick from dividing by zero.
      const double rate = static_cast<double>(i - f->salad_anchor->second) / std::max(t - f->salad_anchor->first, 1e-6);
      if (rate > 0) f->eta_sec = static_cast<double>(n - i) / rate + FINISH_BUFFER_SEC;
    }
    return;
  }

  // A stage missing from the table keeps both ends at the present progress, so it changes the text
  // but not the bar.
  double lo = f->progress, hi = f->progress;
  for (const Band& b : STAGE_RANGE)
    if (stage == b.stage) lo = b.lo, hi = b.hi;
  // A "start" message goes to the band's beginning, "done" or "skip" to its end, and any other
  // message 40 percent into it. For "logic" these are 0.75, 0.93 and 0.75 + 0.4 * 0.18 = 0.822.
  const double next = ends_band ? hi : starts_band ? lo : lo + 0.4 * (hi - lo);
  if (next > f->progress) f->progress = next;
  if (stage == "assemble") {
    f->eta_sec = 60.0;
  } else if (stage == "DONE") {
    f->progress = 1.0;
    f->eta_sec = 0.0;
  }
}

}  // namespace detail

// Reads the stage file that belongs to a product and returns its JSON. A missing file, a read
// error or text that does not parse gives an empty object, so a view can be built at any moment of
// a training.
Json read_ledger(const std::string& product_id) {
  // The id becomes one folder name in the path below, so separators, dot names and an embedded
  // null are refused before they could lead elsewhere.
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

fs::path train_programs_dir() { return package_data_dir() / "vazud" / "_train"; }

// The override wins when one is set; otherwise the program shipped in the package data folder is
// used.
fs::path train_entry() {
  {
    std::lock_guard<std::mutex> lock(g_override_mutex);
    if (g_train_entry_override) return *g_train_entry_override;
  }
  return train_programs_dir() / "vazud_train_entry";
}

// Returns the previous override so that a caller can put it back later. The path is made absolute
// when it is set, so a later change of working directory does not alter its meaning.
std::optional<fs::path> set_train_entry_override(std::optional<fs::path> entry) {
  if (entry) *entry = fs::absolute(*entry);
  std::lock_guard<std::mutex> lock(g_override_mutex);
  return std::exchange(g_train_entry_override, std::move(entry));
}

// Builds the child's environment from a copy of the server's own, and throws when the checkpoint
// folder is not configured. The run calls this before it makes the child, so such a failure leaves
// no process behind.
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
  // Overwrites inherited values too, so each of these libraries is held to 8 threads whatever the
  // server was started with.
  for (const char* cap : {"OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                          "NUMEXPR_MAX_THREADS", "VECLIB_MAXIMUM_THREADS", "LOKY_MAX_CPU_COUNT"})
    env[cap] = "8";
  return env;
}


// Writes the images as numbered PNG files into a new folder and returns it; the caller owns the
// folder and must remove it. Any failure removes the partly filled folder before the exception
// goes on.
fs::path write_good_images(const std::vector<cv::Mat>& images) {
  std::string pattern = (fs::temp_directory_path() / "vazud_good_XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the string holds the real folder name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw RuntimeError("cannot make a temporary image folder in " + fs::temp_directory_path().string() + ": " +
                       std::strerror(errno));
  const fs::path dir = pattern;
  try {
    for (std::size_t i = 0; i < images.size(); ++i) {
      char name[32];
      // Zero padding keeps name order equal to input order up to 9999; image 7 becomes "0007.png".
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

// Replaces the source of the current time for the whole process; an empty function brings the
// system clock back.
void set_clock(std::function<double()> clock) {
  std::lock_guard<std::mutex> lock(g_clock_mutex);
  g_clock = std::move(clock);
}

double now() {
  std::function<double()> clock;
  {
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    // Copied under the lock and called outside it, so a clock function may itself call set_clock
    // without a deadlock.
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

// Joins at most the last n lines with line breaks between them and none at the end.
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
    // An empty entry stands for an image set that was not given.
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
    // Leaves without action when there is no child yet, when it is reaped, or when a stop is
    // already under way, so repeated cancels and a shutdown can overlap. A child still being
    // started is handled by run_child once it has stored the pointer.
    if (!job.proc_ || job.child_ended_ || job.stop_thread_.joinable()) return;
    ChildProcess* child = job.proc_.get();
    if (child->exited()) log()->info("training job {}: its program has exited; ending what is left of its group", job.job_id);
    try {
      // Terminating can take up to the grace period, so it runs on a helper thread and the caller,
      // often a request, returns at once.
      job.stop_thread_ = std::thread([child] { child->terminate(); });
    } catch (const std::system_error&) {
      lock.unlock();  // no thread to spare: stop it here, blocking up to the grace period
      child->terminate();
      lock.lock();
    }
  }

  // Marks a running job as cancelled and starts ending its child; returns false when the job is no
  // longer running. The record shows the cancel at once, without waiting for the process.
  static bool cancel(TrainJob& job) {
    std::unique_lock<std::mutex> lock(job.mutex_);
    if (job.fields_.status != "running") return false;
    job.fields_.status = "error";
    job.fields_.error = CANCELLED;
    job.fields_.ended_at = detail::now();
    // From here on the run keeps its hands off status and error, so the child's exit code cannot
    // replace the cancel message.
    job.cancelled_ = true;
    // Comes last because it may release the lock for a while; by then the record is already
    // consistent.
    stop_locked(job, lock);
    return true;
  }

  static void stop_for_shutdown(TrainJob& job) {
    std::unique_lock<std::mutex> lock(job.mutex_);
    stop_locked(job, lock);
  }

  // Carries one job from start to final record on the calling thread and lets no failure of the
  // child or its output escape. Whatever happens, child_ended_ is set, the end time is written and
  // the temporary folders are removed.
  static void run(TrainJob& job, const std::vector<std::string>& cmd, const std::vector<std::string>& dirs) {
    try {
      // A failure to log must not stop the training, so it is swallowed.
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
      // Also replaces the time written by a cancel, so the elapsed time of a cancelled job runs
      // until its child is really gone.
      job.fields_.ended_at = detail::now();
    }
    // Done only after the child has been reaped, because the images in these folders are its
    // input.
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
    // Checked before the environment is built and the process made; a shutdown that comes later is
    // caught by the second check below.
    if (g_closed.load()) throw RuntimeError("the server is shutting down");
    ChildOptions options;
    options.argv = cmd;
    options.env = detail::subprocess_env();
    options.grace = grace();
    auto started = std::make_unique<ChildProcess>(options);
    ChildProcess* child = started.get();
    bool stop_now = false;
    {
      // Storing the pointer and reading the flags happen under one lock. A cancel or shutdown that
      // took the mutex earlier has set its flag, which is seen here; one that takes it later finds
      // the pointer and stops the child itself.
      std::lock_guard<std::mutex> lock(job.mutex_);
      job.proc_ = std::move(started);
      // A cancel or a shutdown that came during the start found no child to stop.
      stop_now = job.cancelled_ || g_closed.load();
    }
    if (stop_now) child->terminate();
    // Reads until the child's output ends, with no lock held while waiting for a line, so views
    // and cancels are not held up by a silent child.
    try {
      while (auto line = child->read_line()) detail::parse_line(job, *line);
    } catch (...) {
      // The child may still run and write: end its group before the job ends.
      child->terminate();
      child->wait();
      throw;
    }
    // Waits before taking the lock, since a wait under it would block every view of the job.
    const int code = child->wait();
    std::lock_guard<std::mutex> lock(job.mutex_);
    // The message is built while the lock is held, because it quotes the log. Unwinding releases
    // the lock before the handler in run() takes it again and marks the job as failed.
    if (code != 0)
      throw RuntimeError("vazud_train_entry 종료코드 " + std::to_string(code) + ". 마지막 로그:\n" +
                         last_lines(job.fields_.log_tail, 15));
    job.child_ended_ = true;
    // A cancelled child can still exit with code 0; its record stays an error and is not turned
    // into a success.
    if (!job.cancelled_) {
      job.fields_.status = "done";
      job.fields_.stage = "DONE";
      job.fields_.message = "완료";
      job.fields_.progress = 1.0;
    }
  }

  // Starts the run's thread and takes over the temporary folders. If the thread cannot be made,
  // the job is closed as failed, the folders are removed and the exception goes on to the caller.
  static void launch(const std::shared_ptr<TrainJob>& job, std::vector<std::string> cmd, std::vector<std::string> dirs) {
    // Called before the job's mutex is taken, because it asks the registry for its jobs and lock_
    // must come first.
    join_finished();
    std::lock_guard<std::mutex> lock(job->mutex_);
    job->launched_ = true;
    try {
      // The lambda holds a shared pointer, so the record outlives its thread. The folder list is
      // copied, not moved, because the handler below still needs it. The mutex stays held until
      // run_thread_ is assigned, so even a run that ends at once waits in run_child or
      // release_threads and cannot look for the thread handle too early.
      job->run_thread_ = std::thread([job, cmd = std::move(cmd), dirs]() mutable {
        const std::string name = job->thread_name().substr(0, 15);  // the system's limit
        ::pthread_setname_np(::pthread_self(), name.c_str());
        RunAccess::run(*job, cmd, dirs);
        RunAccess::release_threads(*job);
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

  // The run's last step. Joins the helper that ended the child (past its work: the child is
  // reaped, and no new one starts once child_ended_ is set) and lets the run's own thread go,
  // so a finished job holds no thread that waits for a later launch or the shutdown to join
  // it. run_done_ is set last: whoever waits for it finds nothing left to join.
  static void release_threads(TrainJob& job) {
    std::thread helper;
    {
      std::lock_guard<std::mutex> lock(job.mutex_);
      assert(job.child_ended_);
      // Moved out under the lock and joined after it is released, so views of the job are not
      // blocked while the helper finishes.
      helper = std::move(job.stop_thread_);
      // This code runs on that very thread, and a thread cannot join itself.
      if (job.run_thread_.joinable()) job.run_thread_.detach();
    }
    if (helper.joinable()) helper.join();
    job.run_done_.set();
  }

  // Ends a registered job that will never run: its start failed after the registration.
  static void abandon(TrainJob& job, const std::string& why) {
    std::lock_guard<std::mutex> lock(job.mutex_);
    job.child_ended_ = true;
    if (!job.cancelled_) {
      job.fields_.status = "error";
      job.fields_.error = why;
    }
    job.fields_.ended_at = detail::now();
    job.run_done_.set();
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

  // Refuses new children, tells every job's child to stop, then waits for the runs to end, for at
  // most about the given time in total.
  static void shutdown(std::chrono::milliseconds bound) {
    g_closed.store(true);
    const auto all = TrainJobManager::instance().jobs();
    // All children are told to stop before the first wait, so their grace periods run side by side
    // and do not add up.
    for (const auto& job : all) stop_for_shutdown(*job);
    // One deadline serves all jobs: with a bound of 5000 ms and a first job that ends after 3000
    // ms, the next has 2000 ms left. Once it has passed, the wait time is held at 0.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (const auto& job : all) {
      const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
      bool has_thread;
      {
        // Read under the lock because a finishing run detaches this thread at the same moment. No
        // thread means the run was never launched or is already past its work.
        std::lock_guard<std::mutex> lock(job->mutex_);
        has_thread = job->run_thread_.joinable();
      }
      if (has_thread && !job->run_done_.wait(std::max(left, 0.0)))
        log()->warn("training job {} did not end within {} ms; leaving its thread", job->job_id, bound.count());
    }
    join_finished();
  }
};

// Only the newest job of the product and module is considered; false means there was nothing
// running to cancel.
bool cancel(const std::string& product_id, const std::string& module) {
  const auto job = TrainJobManager::instance().get_latest(product_id, module);
  return job != nullptr && RunAccess::cancel(*job);
}

void shutdown(std::chrono::milliseconds bound) { RunAccess::shutdown(bound); }

namespace detail {

// Runs the job on the calling thread and returns when it has ended; run_done_ is not set on this
// path.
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


// ---- Preconditions, estimate and start ----

namespace {

const char* const RUN_ACTIVE =
    "a run is active - stop it before training. Training needs the GPU and would slow down the inspection that is "
    "running.";

// Replaceable sources for the checks made before a training. Each user copies the function under
// the mutex and calls it after releasing it, so a slow check blocks nobody and may itself change
// these settings.
struct PreflightSeams {
  std::mutex mutex;  // guards every field
  std::function<bool()> run_active;
  const void* run_active_owner = nullptr;
  std::function<Json()> probe;
  std::chrono::milliseconds probe_limit{60000};
  std::function<std::optional<std::uintmax_t>(const fs::path&)> free_space;
};

PreflightSeams& seams() {
  static auto* s = new PreflightSeams;  // never destroyed: requests may run while the process exits
  return *s;
}

bool run_active() {
  std::function<bool()> probe;
  {
    std::lock_guard<std::mutex> lock(seams().mutex);
    probe = seams().run_active;
  }
  // With no probe registered, nothing is known to be running and training may go ahead.
  if (!probe) return false;
  try {
    return probe();
  } catch (...) {
    return false;  // a context that cannot be asked does not stop a training
  }
}

std::string install_hint() {
  std::string interpreter;
  try {
    interpreter = python_interpreter().string();
  } catch (const std::exception&) {
    interpreter = "the training interpreter (vazud.python)";
  }
  return "install the VAZUD training components into " + interpreter + " (see: ostra vazud help)";
}

// An injected probe replaces the Python run entirely and its exceptions pass through unchanged.
// Otherwise the script runs in the training interpreter under the time limit, and a
// PythonProbeError becomes TrainingUnavailable.
Json probe_answer() {
  std::function<Json()> probe;
  std::chrono::milliseconds limit;
  {
    std::lock_guard<std::mutex> lock(seams().mutex);
    probe = seams().probe;
    limit = seams().probe_limit;
  }
  if (probe) return probe();
  try {
    return run_python_probe(python_interpreter(), detail::probe_script(), limit);
  } catch (const PythonProbeError& e) {
    throw TrainingUnavailable("the check of the VAZUD training runtime failed: " + std::string(e.what()));
  }
}

// Returns nothing when the space cannot be determined; preflight then skips the disk check instead
// of refusing the training.
std::optional<std::uintmax_t> free_bytes(const fs::path& folder) {
  std::function<std::optional<std::uintmax_t>(const fs::path&)> query;
  {
    std::lock_guard<std::mutex> lock(seams().mutex);
    query = seams().free_space;
  }
  if (query) return query(folder);
  std::error_code ec;
  const fs::space_info info = fs::space(folder, ec);
  if (ec) return std::nullopt;
  return info.available;
}

// The probe's answer read strictly: a field of the wrong type is a fault of the probe.
[[noreturn]] void bad_answer(const Json& answer) {
  throw TrainingUnavailable("the check of the VAZUD training runtime gave an answer that cannot be read: " +
                            answer.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// A missing or null field reads as empty text, while a value of another type rejects the whole
// answer.
std::string text_field(const Json& answer, const char* key) {
  const auto it = answer.find(key);
  if (it == answer.end() || it->is_null()) return {};
  if (!it->is_string()) bad_answer(answer);
  return it->get<std::string>();
}

// Unlike the text fields, a size must be present, and it must be a whole number that is not
// negative.
std::uintmax_t bytes_field(const Json& answer, const char* key) {
  const auto it = answer.find(key);
  if (it == answer.end() || !it->is_number_integer() || it->get<long long>() < 0) bad_answer(answer);
  return it->get<std::uintmax_t>();
}

std::string twelve_hex() {
  static std::mutex m;
  static std::mt19937_64 gen{std::random_device{}()};
  std::uint64_t v;
  {
    // The generator is shared by all callers and is not thread-safe, so each draw is made under
    // the mutex.
    std::lock_guard<std::mutex> lock(m);
    v = gen();
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  // Keeps the first 12 of 16 digits: 0x0123456789abcdef gives "0123456789ab". A repeated id is not
  // ruled out here; register_job refuses one that is already known.
  return std::string(buf, 12);
}

bool has_control(const std::string& s) {
  // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 path would be negative
  // there, compare below 0x20 and be refused.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

// 50 images and 20000 steps give 100 + 0.33 + 14 = 114.33 minutes, reported as 114. The 14 minutes
// are added whatever the input.
long long estimate_minutes(long long n_images, long long salad_steps) {
  const double structural = (static_cast<double>(salad_steps) / 20000.0) * 100.0;
  const double masks = (static_cast<double>(n_images) * 0.4) / 60.0;
  const double total = (structural + masks) + 14.0;
  return static_cast<long long>(py::round_half_even(total));
}

// Importable module names, which can differ from the package names used for installing. They are
// placed in the probe script between quotes without escaping, so an entry must be a plain module
// name. Their order is also the order in the error message.
const std::vector<std::string>& train_imports() {
  static const std::vector<std::string> names = {
      "timm",    "transformers", "scipy",   "segment_anything",     "segment_anything_hq", "addict", "pycocotools",
      "albumentations", "einops", "patchify", "positional_encodings", "sklearn",             "tensorboardX"};
  return names;
}

// The owner is only a tag that is compared when the probe is dropped; it is not dereferenced.
void set_run_active_probe(std::function<bool()> probe, const void* owner) {
  std::lock_guard<std::mutex> lock(seams().mutex);
  seams().run_active = std::move(probe);
  seams().run_active_owner = owner;
}

void drop_run_active_probe(const void* owner) {
  std::lock_guard<std::mutex> lock(seams().mutex);
  // A probe registered since then by another owner stays in place, so a late drop from an old
  // owner does no harm.
  if (seams().run_active_owner != owner) return;
  seams().run_active = nullptr;
  seams().run_active_owner = nullptr;
}

void require_train_entry() {
  const fs::path entry = detail::train_entry();
  std::error_code ec;
  // The error code version returns false when the path cannot be examined, so that case is
  // reported as not found too.
  if (!fs::exists(entry, ec)) throw TrainingUnavailable("training entry point not found: " + entry.string());
}

// Goes through the conditions in order and throws at the first that fails: no active run,
// packages, PyTorch, GPU, free VRAM, disk space. When all hold, it returns the figures found. It
// reserves nothing, so the state can change before the training begins.
Json preflight(bool check_run) {
  if (check_run && run_active()) throw JobConflict(RUN_ACTIVE);

  const Json answer = probe_answer();
  if (!answer.is_object() || !answer.contains("missing") || !answer["missing"].is_array()) bad_answer(answer);
  std::vector<std::string> missing;
  for (const Json& name : answer["missing"]) {
    if (!name.is_string()) bad_answer(answer);
    missing.push_back(name.get<std::string>());
  }
  // Must come before the runtime is read, because the script leaves that field out when a package
  // is missing.
  if (!missing.empty()) {
    // In the table's order; every entry shares one hint, so it is given once.
    std::string names;
    // Known names first in table order, then any name the table does not hold, so nothing the
    // probe reports is lost.
    for (const std::string& known : train_imports())
      if (std::find(missing.begin(), missing.end(), known) != missing.end()) names += (names.empty() ? "" : ", ") + known;
    for (const std::string& other : missing)
      if (std::find(train_imports().begin(), train_imports().end(), other) == train_imports().end())
        names += (names.empty() ? "" : ", ") + other;
    throw TrainingUnavailable("vazud training needs the following packages: " + names + "\n        " + install_hint());
  }

  const std::string runtime = text_field(answer, "runtime");
  if (runtime == "missing")
    throw TrainingUnavailable(
        "the deep-learning runtime (PyTorch) is not installed: install a CUDA build of PyTorch from pytorch.org, "
        "then the VAZUD training components (see: ostra vazud help)\n        cause: " +
        text_field(answer, "error"));
  if (runtime == "error") throw TrainingUnavailable(text_field(answer, "error"));
  if (runtime != "ok") bad_answer(answer);

  const auto cuda = answer.find("cuda");
  if (cuda == answer.end() || !cuda->is_boolean()) bad_answer(answer);
  if (!cuda->get<bool>())
    throw TrainingUnavailable(
        "no usable GPU. vazud training needs one - on the CPU this would take days instead of about two hours. "
        "Inspection still works without a GPU.");

  // Read only after the GPU check, since the script gives these fields only with a usable GPU.
  // Bytes become whole megabytes, rounded down: 6442450944 gives 6144.
  const long long free_mb = static_cast<long long>(bytes_field(answer, "free") / 1048576);
  const long long total_mb = static_cast<long long>(bytes_field(answer, "total") / 1048576);
  Json report = Json::object();
  report["gpu"] = text_field(answer, "name");
  report["vram_free_mb"] = free_mb;
  report["vram_total_mb"] = total_mb;
  if (free_mb < VRAM_NEED_MB)
    throw TrainingUnavailable("not enough free VRAM: " + std::to_string(free_mb) + "MB free of " +
                              std::to_string(total_mb) + "MB, about " + std::to_string(VRAM_NEED_MB) +
                              "MB needed.\n        Measured on a 24GB card: the logical stage holds ~11.5GB for 14 "
                              "minutes.\n        Close whatever else is using the GPU and try again.");

  // The cache folder may not exist yet, so the walk goes up to the nearest existing folder, whose
  // file system would receive it. It ends at the root, which is its own parent.
  fs::path folder = train_cache_dir(MODULE);
  std::error_code ec;
  while (!fs::exists(folder, ec) && folder.parent_path() != folder) folder = folder.parent_path();
  if (const auto free = free_bytes(folder)) {
    report["disk_free"] = *free;
    if (*free < DISK_NEED_BYTES) {
      char amounts[96];
      std::snprintf(amounts, sizeof amounts, "%.1fGB free, about %.0fGB needed", static_cast<double>(*free) / 1073741824.0,
                    static_cast<double>(DISK_NEED_BYTES) / 1073741824.0);
      throw TrainingUnavailable("not enough disk space at " + folder.string() + ": " + amounts +
                                " (training cache ~1.1GB plus the bundle, with room to work).");
    }
  }
  return report;
}

// Refuses bad input before anything is written, then writes the images, registers the job and
// launches it. It returns as soon as the thread is started; from then on the outcome is found in
// the job's record. Each failure before the launch removes the folders already written.
std::shared_ptr<TrainJob> start(const std::string& product_id, const std::vector<cv::Mat>& good_images,
                                const std::string& out_dir, const std::string& models_dir, const StartOptions& o) {
  check_product_id(product_id);
  const std::pair<const char*, const std::string*> paths[] = {{"out_dir", &out_dir},
                                                              {"models_dir", &models_dir},
                                                              {"pretrained_dir", &o.pretrained_dir},
                                                              {"teacher_weights", &o.teacher_weights},
                                                              {"imagenet_path", &o.imagenet_path}};
  for (const auto& [name, value] : paths) {
    if (value->empty()) throw ValueError(std::string(name) + " is empty");
    if (has_control(*value)) throw ValueError(std::string(name) + " holds a control character");
  }
  // The program writes into these: they must stay inside the product's own folder.
  const fs::path product_root = resolve_existing(product_dir(product_id, load_config().artifacts_dir));
  // Only the first two entries, the output folders, are bound to the product's folder; the other
  // three are inputs and may lie anywhere.
  for (const auto& [name, value] : {paths[0], paths[1]})
    if (!path_inside(resolve_existing(*value), product_root))
      throw ValueError(std::string(name) + " must lie inside the product's folder " + product_root.string() + ": " +
                       *value);
  // A value beginning with "-" would be read by the program as an option of its own.
  for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"prompt_override", &o.prompt_override},
                                    {"background_prompt", &o.background_prompt},
                                    {"force_stage", &o.force_stage}})
    if (!value->empty() && (*value)[0] == '-') throw ValueError(std::string(name) + " must not begin with \"-\"");

  require_train_entry();
  std::error_code ec;
  const std::pair<const char*, const std::string*> assets[] = {{"SAM directory", &o.pretrained_dir},
                                                               {"teacher weights", &o.teacher_weights},
                                                               {"ImageNet penalty set", &o.imagenet_path}};
  // Checked here so that a wrong path fails the request at once, not a child that has already
  // started.
  for (const auto& [label, value] : assets)
    if (!fs::exists(fs::absolute(*value), ec)) throw ValueError(std::string(label) + " path does not exist: " + *value);

  preflight(true);

  if (good_images.size() < 16) throw ValueError("vazud training needs at least 16 good samples (50+ recommended).");
  // An optional that holds an empty list is refused as well; to train without validation images it
  // must be left unset.
  if (o.val_images && o.val_images->size() < 3)
    throw ValueError("at least 3 validation samples are required (10+ recommended).");

  // Every folder written goes again on every way out that does not hand it to the run.
  struct Folders {
    // Good, validation and defect images, in this order. An empty string means that the set was
    // not given: remove_dirs skips it and command_line leaves out its option.
    std::vector<std::string> dirs = {"", "", ""};
    bool armed = true;
    ~Folders() {
      if (armed) remove_dirs(dirs);
    }
  } folders;
  folders.dirs[0] = detail::write_good_images(good_images).string();
  if (o.val_images && !o.val_images->empty()) folders.dirs[1] = detail::write_good_images(*o.val_images).string();
  if (o.defect_images && !o.defect_images->empty()) folders.dirs[2] = detail::write_good_images(*o.defect_images).string();

  // Registered only after the images are on disk, so a failed write leaves no job behind. The
  // conflict check inside decides between simultaneous starts, and the loser's folders are removed
  // by the guard.
  auto job = TrainJobManager::instance().register_job(product_id, [&] {
    auto made = std::make_shared<TrainJob>(twelve_hex(), product_id);
    auto [lock, f] = made->lock();
    f->salad_steps = o.salad_steps;
    f->seg_epochs = o.seg_epochs;
    f->logic_epochs = o.logic_epochs;
    f->sigma = o.sigma;
    f->n_good = static_cast<long long>(good_images.size());
    f->n_val = o.val_images ? static_cast<long long>(o.val_images->size()) : 0;
    f->n_defect = o.defect_images ? static_cast<long long>(o.defect_images->size()) : 0;
    f->estimated_minutes = estimate_minutes(f->n_good, o.salad_steps);
    return made;
  });

  std::vector<std::string> cmd;
  // The job is already in the registry, so a failure here has to close it; a record left as
  // running would block the product's next start.
  try {
    // Made absolute so that the paths mean the same whatever working directory the program uses.
    const fs::path absolute_out = fs::absolute(out_dir), absolute_models = fs::absolute(models_dir);
    auto absolute_options = o;
    absolute_options.pretrained_dir = fs::absolute(o.pretrained_dir).string();
    absolute_options.teacher_weights = fs::absolute(o.teacher_weights).string();
    absolute_options.imagenet_path = fs::absolute(o.imagenet_path).string();
    cmd = detail::command_line(product_id, folders.dirs[0], absolute_out.string(), absolute_models.string(),
                               absolute_options, folders.dirs[1], folders.dirs[2], train_cache_dir(MODULE).string());
  } catch (const std::exception& e) {
    RunAccess::abandon(*job, std::string("the training could not be prepared: ") + e.what());
    throw;
  }
  folders.armed = false;  // launch owns them now, also when its thread cannot start
  detail::launch(job, std::move(cmd), folders.dirs);
  return job;
}

namespace detail {

// Builds the argument list with one element per argument, so spaces in paths and prompts need no
// quoting. Options without a value are left out, which leaves the choice to the program's
// defaults.
std::vector<std::string> command_line(const std::string& product_id, const std::string& good_dir,
                                      const std::string& out_dir, const std::string& models_dir, const StartOptions& o,
                                      const std::string& val_dir, const std::string& defect_dir,
                                      const std::string& train_cache) {
  std::vector<std::string> cmd = {python_interpreter().string(),
                                  train_entry().string(),
                                  "--category",
                                  product_id,
                                  "--good_dir",
                                  good_dir,
                                  "--out_dir",
                                  out_dir,
                                  "--models_dir",
                                  models_dir,
                                  "--train_data_dir",
                                  train_cache,
                                  "--pretrained_dir",
                                  o.pretrained_dir,
                                  "--teacher_weights",
                                  o.teacher_weights,
                                  "--imagenet_path",
                                  o.imagenet_path,
                                  "--salad_steps",
                                  std::to_string(o.salad_steps),
                                  "--seg_epochs",
                                  std::to_string(o.seg_epochs),
                                  "--logic_epochs",
                                  std::to_string(o.logic_epochs),
                                  "--sigma",
                                  py::float_repr(o.sigma),
                                  "--box_threshold",
                                  py::float_repr(o.box_threshold),
                                  "--max_hyper",
                                  py::float_repr(o.max_hyper),
                                  "--no_sam",
                                  o.no_sam ? "true" : "false"};
  auto add = [&](const char* flag, const std::string& value) {
    cmd.push_back(flag);
    cmd.push_back(value);
  };
  if (!val_dir.empty()) add("--val_dir", val_dir);
  if (!defect_dir.empty()) add("--defect_dir", defect_dir);
  if (!o.prompt_override.empty()) add("--prompt_override", o.prompt_override);
  if (!o.background_prompt.empty()) add("--background_prompt", o.background_prompt);
  // Only an object with at least one entry is passed on; null, an empty object or any other JSON
  // type counts as no region.
  if (o.roi.is_object() && !o.roi.empty()) {
    py::DumpOptions keep;
    keep.ensure_ascii = false;
    add("--roi_json", py::json_dumps(o.roi, keep));
  }
  // These two are bare switches whose presence means yes, unlike --no_sam above, which takes a
  // written true or false.
  if (o.amp) cmd.push_back("--amp");
  if (o.skip_existing) cmd.push_back("--skip_existing");
  if (!o.force_stage.empty()) add("--force_stage", o.force_stage);
  return cmd;
}

// Builds the Python check once and keeps it. The script looks up each module without importing it
// and imports torch only when none is missing, then prints one JSON object. Its keys are the ones
// preflight reads, so the two must be changed together.
const std::string& probe_script() {
  static const std::string script = [] {
    std::string names;
    for (const std::string& n : train_imports()) names += (names.empty() ? "\"" : ", \"") + n + "\"";
    return "import importlib.util, json\n"
           "missing = []\n"
           "for name in [" + names + "]:\n"
           "    try:\n"
           "        found = importlib.util.find_spec(name) is not None\n"
           "    except Exception:\n"
           "        found = False\n"
           "    if not found:\n"
           "        missing.append(name)\n"
           "out = {\"missing\": missing}\n"
           "if not missing:\n"
           "    try:\n"
           "        import torch\n"
           "        out[\"runtime\"] = \"ok\"\n"
           "        out[\"cuda\"] = bool(torch.cuda.is_available())\n"
           "        if out[\"cuda\"]:\n"
           "            free, total = torch.cuda.mem_get_info()\n"
           "            out[\"free\"], out[\"total\"] = int(free), int(total)\n"
           "            out[\"name\"] = torch.cuda.get_device_name(0)\n"
           "    except ImportError as e:\n"
           "        out[\"runtime\"], out[\"error\"] = \"missing\", str(e)\n"
           "    except Exception as e:\n"
           "        out[\"runtime\"], out[\"error\"] = \"error\", \"%s: %s\" % (type(e).__name__, e)\n"
           "print(json.dumps(out))\n";
  }();
  return script;
}

// An empty function brings back the real check in the training interpreter.
void set_probe(std::function<Json()> probe) {
  std::lock_guard<std::mutex> lock(seams().mutex);
  seams().probe = std::move(probe);
}

void set_probe_limit(std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> lock(seams().mutex);
  seams().probe_limit = limit;
}

void set_free_space(std::function<std::optional<std::uintmax_t>(const fs::path&)> query) {
  std::lock_guard<std::mutex> lock(seams().mutex);
  seams().free_space = std::move(query);
}

}  // namespace detail

}  // namespace ostra::vazud::jobs
