/*
 * Runs one segmentation preview per product as a child process and keeps a record of it that other
 * threads can read while it works. start() cancels the product's earlier preview, writes the
 * images to a new temporary folder, spawns the child, registers the record and hands it to a
 * reader thread. That thread feeds each output line to the record, waits for the exit, then stores
 * the resulting pictures as base64 text and removes the folder. cancel() and the reader's finish()
 * settle the status under the registry lock, so only one of them wins. Where both are needed, the
 * registry lock is taken before a record's mutex, and the seams mutex innermost.
 */
#include "ostra/inspection/modules/vazud/preview_tasks.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <opencv2/imgcodecs.hpp>

#include "ostra/config/config.h"
#include "ostra/core/errors.h"
#include "ostra/core/logging.h"
#include "ostra/core/pyfmt.h"
#include "ostra/core/regex.h"
#include "ostra/inspection/modules/vazud/jobs.h"
#include "ostra/paths.h"
#include "ostra/utils/base64.h"

namespace ostra::vazud::preview_tasks {

namespace fs = std::filesystem;
namespace {

std::mutex g_override_mutex;
std::optional<fs::path> g_logic_dir_override;  // guarded by g_override_mutex

// The path need not exist: weakly_canonical resolves the part that does and normalises the rest.
// When the file system query fails, the absolute path is normalised by its text alone, so a failed
// query still gives an absolute path.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(p), ec);
  return ec ? fs::absolute(p).lexically_normal() : out;
}

}  // namespace

namespace detail {

fs::path logic_dir() {
  {
    std::lock_guard<std::mutex> lock(g_override_mutex);
    // Read under the mutex because a test may swap the override from another thread.
    if (g_logic_dir_override) return resolved(*g_logic_dir_override);
  }
  return resolved(jobs::detail::train_programs_dir() / "logic");
}

fs::path script() { return logic_dir() / "preview_segmentation"; }

std::optional<fs::path> set_logic_dir_override(std::optional<fs::path> dir) {
  std::lock_guard<std::mutex> lock(g_override_mutex);
  // Hands back the previous value, so a test can restore it afterwards.
  return std::exchange(g_logic_dir_override, std::move(dir));
}

EnvMap env() {
  // A copy is edited, so the settings below reach the child and leave this process's own
  // environment alone.
  EnvMap env = environment_copy();
  // The server's own secret: the children never call the server.
  env.erase("OSTRA_TOKEN");
  env["PYTHONUTF8"] = "1";
  env["PYTHONIOENCODING"] = "utf-8";
  env["TQDM_DISABLE"] = "1";
  env["OMP_NUM_THREADS"] = "8";
  env["MKL_NUM_THREADS"] = "8";
  // Runs inside start() while its cleanup is armed, so an exception from train_cache_dir leaves no
  // work folder behind.
  env["OSTRA_VAZUD_TRAIN_DATA"] = train_cache_dir("vazud").string();
  return env;
}

}  // namespace detail
}  // namespace ostra::vazud::preview_tasks

namespace ostra::vazud::preview_tasks {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = get_logger("ostra.vazud.preview");
  return logger;
}

// The stage keys the child announces and the labels the operator sees.
constexpr std::pair<const char*, const char*> STAGE_LABEL[] = {
    {"full", "준비"},
    {"recluster", "재클러스터(max_hyper)"},
    {"assemble", "결과 수집"},
    {"grounding", "검출(GDINO)"},
    {"segmentation", "분할(SAM)"},
    {"cluster", "클러스터(MeanShift)"},
};

std::string label_of(const std::string& key) {
  for (const auto& [k, label] : STAGE_LABEL)
    if (key == k) return label;
  // An unknown key is shown as it came, so a stage the table lacks still appears in the view.
  return key;
}

// The protocol's four line kinds, tried in this order; the first match decides.
const Regex& prog_re() {
  // Group 1 is the stage key, 2 the current count and 3 the total: "[PL-PROG] cluster 10/40" gives
  // "cluster", "10" and "40".
  static const Regex re(R"(\[PL-PROG\]\s+(\w+)\s+(\d+)/(\d+))");
  return re;
}
const Regex& stage_re() {
  static const Regex re(R"(\[PREVIEW\]\s+STAGE\s+(\w+))");
  return re;
}
const Regex& sample_re() {
  static const Regex re(R"(\[PREVIEW\]\s+sample\s+(\d+)/(\d+))");
  return re;
}
const Regex& result_re() {
  // The match is greedy up to the last closing brace of the line, so an object with nested braces
  // is captured whole.
  static const Regex re(R"(\[PREVIEW-RESULT\]\s+(\{.*\}))");
  return re;
}

// `text` without blanks at either end (empty when it holds nothing else).
std::string trimmed(const std::string& text) {
  const auto b = text.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  return text.substr(b, text.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

// A count as the child prints it; none for one beyond 64 bits (or Unicode digits), which then
// leaves its line without effect.
std::optional<long long> count_of(const std::string& digits) {
  long long v = 0;
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole text must be consumed: overflow sets ec, and a character from_chars does not take
  // stops p before the end. Either one gives no count rather than a partial number.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// The result object's "num_classes" as Python's int() would take it; none when it cannot.
std::optional<long long> class_count(const std::string& json_text) {
  Json obj;
  try {
    // Text that is not valid JSON counts as no answer; the exception must not reach the reader
    // loop, which would end the child over it.
    obj = py::json_loads(json_text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find("num_classes");
  if (it == obj.end() || it->is_null()) return std::nullopt;
  const Json& v = *it;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) return std::nullopt;  // beyond int64
  if (v.is_number_float()) {
    // Truncates toward zero as int() does: 3.9 gives 3 and -2.7 gives -2. The bounds lie just
    // inside the 64-bit range, about 9.22e18, because casting a double beyond it is undefined; NaN
    // and infinity are refused first.
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (v.is_string()) {
    std::string t = trimmed(v.get<std::string>());
    if (t.empty()) return std::nullopt;
    // from_chars does not accept a leading plus sign although int() does, so it is dropped: " +7 "
    // becomes 7, while "7.5" gives none because the parse stops at the point.
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    long long n = 0;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// Besides the usual blanks this holds the four separator control characters that Python's rstrip()
// also cuts.
constexpr std::string_view TRAILING_SPACE = " \t\r\n\v\f\x1c\x1d\x1e\x1f";

// May run twice for one folder, from cancel() and from finish(), so errors are dropped instead of
// thrown.
void remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);  // already gone (a cancel removed it) or in use: nothing to do
}

struct ReaderThread {
  std::thread thread;
  // Shared with the thread itself, which keeps its own copy: the flag stays valid when shutdown()
  // detaches the thread and drops this entry.
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

// The process's one registry. Never destroyed: reader threads may outlive every caller.
struct Registry {
  std::mutex lock;  // guards jobs and start_locks, and serialises every job's final status
  // Holds the latest task of each product, finished or not; a new start replaces the entry, and
  // holders of the old pointer keep their record.
  std::map<std::string, std::shared_ptr<PreviewTask>> jobs;
  // Shared pointers, so start() can copy one out under the registry lock and lock it after that
  // lock is released. Entries stay for the life of the process.
  std::map<std::string, std::shared_ptr<std::mutex>> start_locks;

  std::mutex threads_mutex;  // guards readers
  std::list<ReaderThread> readers;

  std::mutex seams_mutex;  // guards clock and grace
  std::function<double()> clock;
  std::chrono::milliseconds grace{2000};
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

double now() {
  auto& r = registry();
  std::function<double()> clock;
  {
    std::lock_guard<std::mutex> lock(r.seams_mutex);
    // Copied out and called after the mutex is released, so a clock that itself touches the seams
    // cannot deadlock.
    clock = r.clock;
  }
  if (clock) return clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::chrono::milliseconds grace() {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.seams_mutex);
  return r.grace;
}

// Joins the reader threads that have finished; keeps the others.
void reap_readers() {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.threads_mutex);
  for (auto it = r.readers.begin(); it != r.readers.end();) {
    if (it->done->load()) {
      // The flag is set as the thread's last action, so this join hardly waits. start() calls this
      // function so that finished threads do not pile up.
      it->thread.join();
      it = r.readers.erase(it);
    } else {
      ++it;
    }
  }
}

std::string join_last(const std::vector<std::string>& lines, std::size_t n) {
  std::string out;
  // With 15 lines and n = 12 this starts at index 3; with fewer lines than n it starts at 0.
  const std::size_t from = lines.size() > n ? lines.size() - n : 0;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += "\n";
    out += lines[i];
  }
  return out;
}

std::string number_text(const Json& v) {
  // Reals are written as Python prints them and strings go without JSON quotes, since the result
  // becomes a plain command line argument.
  if (v.is_number_float()) return py::float_repr(v.get<double>());
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace

// The module's own access to a record's guarded fields.
struct TaskAccess {
  // The caller holds the record's mutex. The time left comes from the average rate since the stage
  // began: 10 of 40 after 5 s is 2 per second, so the remaining 30 take 15 s.
  static void progress_locked(PreviewTask& t, const std::string& key, long long cur, long long total) {
    const double at = now();
    // A new key restarts the stage clock, so one stage's speed never enters the next one's
    // estimate.
    if (key != t.stage_key_) {
      t.stage_key_ = key;
      t.stage_t0_ = at;
    }
    t.stage_ = label_of(key);
    t.current_ = cur;
    t.total_ = total;
    const double dt = at - t.stage_t0_;
    // Half a second must have passed and something must be done, otherwise the rate would be
    // meaningless or a division by zero. The first report of a new stage therefore clears the
    // estimate.
    if (cur > 0 && total > 0 && dt > 0.5) {
      const double rate = static_cast<double>(cur) / dt;
      // Clamped because a count above the total would give a negative time.
      t.eta_sec_ = std::max(0.0, static_cast<double>(total - cur) / rate);
    } else {
      t.eta_sec_.reset();
    }
  }

  static void progress(PreviewTask& t, const std::string& key, long long cur, long long total) {
    std::lock_guard<std::mutex> lock(t.mutex_);
    progress_locked(t, key, cur, total);
  }

  // Changes the label and, for a new key, the stage clock; the counts stay as they were until the
  // next progress line. The caller holds the record's mutex.
  static void stage_locked(PreviewTask& t, const std::string& key) {
    if (key != t.stage_key_) {
      t.stage_key_ = key;
      t.stage_t0_ = now();
    }
    t.stage_ = label_of(key);
    // This stage gets a fixed estimate in seconds; a later progress report replaces or clears it.
    if (key == "recluster") t.eta_sec_ = 8.0;
  }

  static void handle_line(PreviewTask& t, std::string_view raw) {
    const auto end = raw.find_last_not_of(TRAILING_SPACE);
    if (end == std::string_view::npos) return;
    const std::string line(raw.substr(0, end + 1));
    // Matching needs no lock; only applying the result does.
    std::optional<std::vector<std::string>> prog, stage, sample, result;
    // The assignments short-circuit, so at most one of the four results is set and the later
    // patterns are not tried once one has matched.
    if (!(prog = prog_re().search(line)) && !(stage = stage_re().search(line)) &&
        !(sample = sample_re().search(line))) {
      result = result_re().search(line);
    }
    std::lock_guard<std::mutex> lock(t.mutex_);
    // Kept whether or not it matches the protocol, because the text of a failure is built from
    // this tail.
    t.log_tail_.push_back(line);
    if (t.log_tail_.size() > TAIL_LINES) t.log_tail_.erase(t.log_tail_.begin());
    if (prog) {
      const auto i = count_of((*prog)[2]), n = count_of((*prog)[3]);
      // Both counts must be readable; otherwise the stage and its clock are left untouched too.
      if (i && n) progress_locked(t, (*prog)[1], *i, *n);
    } else if (stage) {
      stage_locked(t, (*stage)[1]);
    } else if (sample) {
      const auto i = count_of((*sample)[1]), n = count_of((*sample)[2]);
      // A sample line carries no stage key, so it is counted under "assemble".
      if (i && n) progress_locked(t, "assemble", *i, *n);
    } else if (result) {
      // A result without a usable count keeps the number already stored.
      if (const auto k = class_count((*result)[1])) t.num_classes_ = *k;
    }
  }

  // The end of the job, once the child's output has ended and it has exited with `code`.
  static void finish(PreviewTask& t, int code, const fs::path& out_dir) {
    auto& r = registry();
    {
      // Same order as in cancel(), which marks the record while holding the registry lock. A
      // cancel thus lands either before this decision and is kept, or after it.
      std::lock_guard<std::mutex> reg(r.lock);
      std::lock_guard<std::mutex> lock(t.mutex_);
      if (t.status_ == "cancelled") {
        // fall through to the folder removal below
      } else if (code != 0) {
        t.status_ = "error";
        t.error_ = "미리보기 실패:\n" + join_last(t.log_tail_, 12);
      }
      // A failed or cancelled job has no pictures to collect, so it ends here.
      if (t.status_ != "running") {
        remove_tree(t.work);
        return;
      }
    }
    Json samples;
    std::optional<std::string> failure;
    try {
      // Done without locks: reading and encoding the pictures can take a while, and views and
      // cancels must go on meanwhile.
      samples = detail::collect_samples(out_dir);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    {
      std::lock_guard<std::mutex> reg(r.lock);
      std::lock_guard<std::mutex> lock(t.mutex_);
      // Checked again because a cancel may have come during the collection. It also removes the
      // folder, so a failure caused by that is dropped and the status stays "cancelled".
      if (t.status_ == "running") {
        if (!failure) {
          t.samples_ = std::move(samples);
          t.stage_ = DONE_LABEL;
          t.current_ = 0;
          t.total_ = 0;
          t.eta_sec_ = 0.0;
          t.status_ = "done";
        } else {
          t.status_ = "error";
          t.error_ = "결과 수집 실패: " + *failure;
        }
      }
    }
    // Comes last because the samples are read from this folder; afterwards the record holds them
    // as text and needs no file.
    remove_tree(t.work);
  }

  // Body of the reader thread. It owns a share of the task, so the record outlives its replacement
  // in the registry. Each step catches its own errors, since an exception leaving a thread would
  // end the process, and a failed read must still lead on to the wait and the final status.
  static void read(std::shared_ptr<PreviewTask> t, fs::path out_dir) {
    try {
      while (auto line = t->proc_->read_line()) handle_line(*t, *line);
    } catch (const std::exception& e) {
      log()->error("preview {}: reading the child's output failed: {}", t->job_id, describe(e));
      // Nobody reads the pipe from here on, so a child left running could block on it and the wait
      // below would not return.
      t->proc_->terminate();
    }
    int code = 0;
    try {
      code = t->proc_->wait();
    } catch (const std::exception& e) {
      log()->error("preview {}: waiting for the child failed: {}", t->job_id, describe(e));
      // Any non-zero code makes finish() record an error, so an unknown exit never counts as
      // success.
      code = -1;
    }
    try {
      finish(*t, code, out_dir);
    } catch (const std::exception& e) {
      log()->error("preview {}: recording the end failed: {}", t->job_id, describe(e));
    }
  }

  // Takes no lock: start() fills the pointer before the task is registered or its reader exists,
  // and it is not replaced afterwards.
  static std::unique_ptr<ChildProcess>& proc(PreviewTask& t) { return t.proc_; }

  static bool mark_cancelled(PreviewTask& t) {
    std::lock_guard<std::mutex> lock(t.mutex_);
    // A finished job keeps its status, and without a child there is nothing to stop.
    if (t.status_ != "running" || !t.proc_) return false;
    t.status_ = "cancelled";
    return true;
  }

  static void set_total(PreviewTask& t, long long total) {
    std::lock_guard<std::mutex> lock(t.mutex_);
    t.total_ = total;
  }

  static void fail(PreviewTask& t, const std::string& message) {
    std::lock_guard<std::mutex> lock(t.mutex_);
    t.status_ = "error";
    t.error_ = message;
  }
};

PreviewTask::PreviewTask(std::string id, std::string product, double t0, fs::path work_dir)
    : job_id(std::move(id)), product_id(std::move(product)), started_at(t0), work(std::move(work_dir)) {}

std::string PreviewTask::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

Json PreviewTask::to_dict() const {
  // Read before the record's mutex is taken, which keeps the clock call out of the locked section.
  const double at = now();
  std::lock_guard<std::mutex> lock(mutex_);
  Json tail = Json::array();
  const std::size_t from = log_tail_.size() > VIEW_TAIL_LINES ? log_tail_.size() - VIEW_TAIL_LINES : 0;
  for (std::size_t i = from; i < log_tail_.size(); ++i) tail.push_back(log_tail_[i]);
  Json out = Json::object();
  out["job_id"] = job_id;
  out["product_id"] = product_id;
  out["status"] = status_;
  out["stage"] = stage_;
  out["current"] = current_;
  out["total"] = total_;
  // Whole seconds, cut rather than rounded: 7.9 shows as 7, and an unknown estimate as null.
  out["eta_sec"] = eta_sec_ ? Json(static_cast<long long>(*eta_sec_)) : Json(nullptr);
  out["num_classes"] = num_classes_ ? Json(*num_classes_) : Json(nullptr);
  out["samples"] = samples_;
  out["error"] = error_ ? Json(*error_) : Json(nullptr);
  out["elapsed_sec"] = static_cast<long long>(at - started_at);
  out["log_tail"] = std::move(tail);
  return out;
}

std::shared_ptr<PreviewTask> get(const std::string& product_id) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.lock);
  const auto it = r.jobs.find(product_id);
  // Finished and cancelled tasks are returned as well; null means that no preview of this product
  // was ever registered.
  return it == r.jobs.end() ? nullptr : it->second;
}

bool cancel(const std::string& product_id) {
  auto& r = registry();
  std::shared_ptr<PreviewTask> task;
  {
    std::lock_guard<std::mutex> lock(r.lock);
    const auto it = r.jobs.find(product_id);
    if (it == r.jobs.end()) return false;
    task = it->second;
    // Marked before the kill, so the reader, which decides only after the child has ended,
    // always sees it.
    if (!TaskAccess::mark_cancelled(*task)) return false;
  }
  // Outside the registry lock, so a child that is slow to stop does not hold up the other
  // products.
  TaskAccess::proc(*task)->terminate();
  remove_tree(task->work);
  return true;
}

void require_program() {
  const fs::path program = detail::script();
  std::error_code ec;
  // With an error code a failed query counts as missing, so the caller gets this exception and not
  // a filesystem error.
  if (!fs::exists(program, ec)) throw PreviewUnavailable("preview program not found: " + program.string());
}

std::shared_ptr<PreviewTask> start(const std::string& product_id, const std::vector<cv::Mat>& images,
                                   const std::string& prompt, const StartOptions& options) {
  // Comes first, so an id that fails the check neither gets a start lock nor cancels anything.
  check_product_id(product_id);
  auto& r = registry();
  reap_readers();
  std::shared_ptr<std::mutex> product_lock;
  {
    // The registry lock is held only to fetch the product's own mutex. The long work below runs
    // under that one, so starts of different products do not wait for each other.
    std::lock_guard<std::mutex> lock(r.lock);
    auto& m = r.start_locks[product_id];
    if (!m) m = std::make_shared<std::mutex>();
    product_lock = m;
  }
  // Two starts of one product never leave a child running unseen.
  std::lock_guard<std::mutex> serial(*product_lock);

  // The result is ignored: false only means that there was no running preview to stop.
  cancel(product_id);

  // mkdtemp replaces the six X characters in place, which is why the path is a writable string and
  // is read again after the call.
  std::string tmpl = (fs::temp_directory_path() / "vazud_pv_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    // Saved at once, because building the message makes further calls that may change errno.
    const int err = errno;
    throw RuntimeError("cannot make the preview's work folder in " + fs::temp_directory_path().string() + ": " +
                       std::strerror(err));
  }
  const fs::path work = tmpl;
  // The work folder goes on every way out until the job owns it.
  struct Cleanup {
    fs::path dir;
    bool armed = true;
    ~Cleanup() {
      if (armed) remove_tree(dir);
    }
  } cleanup{work};

  const fs::path good = work / "good", out = work / "out";
  fs::create_directories(good);
  fs::create_directories(out);
  for (std::size_t i = 0; i < images.size(); ++i) {
    char name[32];
    // Zero-padded so that names sort in image order up to 999: index 7 becomes 007.png.
    std::snprintf(name, sizeof name, "%03zu.png", i);
    cv::imwrite((good / name).string(), images[i]);  // a failed write is the child's to notice
  }

  ChildOptions child;
  child.argv = detail::command_line(work, prompt, options);
  child.cwd = detail::logic_dir();
  child.env = detail::env();
  child.grace = grace();

  const double t0 = now();
  // The id is the start time in milliseconds: a clock of 12.5 s gives pv_12500.
  auto task = std::make_shared<PreviewTask>("pv_" + std::to_string(static_cast<long long>(t0 * 1000)), product_id,
                                            t0, work);
  // The child cannot handle more images than it was given: n = 8 with 5 images shows a total of 5.
  TaskAccess::set_total(*task, std::min<long long>(options.n, static_cast<long long>(images.size())));
  // Before registration on purpose: if this throws, no record of a child that never ran is left
  // and the cleanup removes the folder.
  TaskAccess::proc(*task) = std::make_unique<ChildProcess>(child);

  {
    std::lock_guard<std::mutex> lock(r.lock);
    r.jobs[product_id] = task;
  }
  // From here the folder belongs to the job: finish(), cancel() or the handler below removes it.
  cleanup.armed = false;
  try {
    // Held from before the thread is created until it is listed, so shutdown() cannot walk the
    // list in between and miss it.
    std::lock_guard<std::mutex> lock(r.threads_mutex);
    ReaderThread reader;
    // Copied out because the lambda needs the flag while the reader entry itself is moved into the
    // list.
    auto done = reader.done;
    reader.thread = std::thread([task, out, done] {
      TaskAccess::read(task, out);
      done->store(true);
    });
    r.readers.push_back(std::move(reader));
  } catch (const std::exception& e) {
    // With no reader, nobody else would reap the child, so it is stopped and waited for here. The
    // record stays registered as an error, and the caller also gets the exception.
    TaskAccess::proc(*task)->terminate();
    TaskAccess::proc(*task)->wait();
    TaskAccess::fail(*task, "the preview's reader could not start: " + std::string(e.what()));
    remove_tree(work);
    throw;
  }
  log()->info("VAZUD preview started for {}: {}", py::repr(Json(product_id)), task->job_id);
  return task;
}

void shutdown(std::chrono::milliseconds bound) {
  auto& r = registry();
  std::vector<std::string> running;
  {
    std::lock_guard<std::mutex> lock(r.lock);
    // Ids are gathered first and cancelled after the lock is released, because cancel() takes the
    // same non-recursive mutex.
    for (const auto& [id, task] : r.jobs)
      if (task->status() == "running") running.push_back(id);
  }
  for (const auto& id : running) cancel(id);
  // One deadline for all readers together: with a bound of 10 s, a first reader that takes 8
  // leaves 2 for the rest.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::lock_guard<std::mutex> lock(r.threads_mutex);
  for (auto& reader : r.readers) {
    while (!reader.done->load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (reader.done->load()) {
      reader.thread.join();
    } else {
      log()->warn("a preview reader did not end within {} ms; leaving it", bound.count());
      // The thread may go on by itself: it holds its own share of the task and the flag, and the
      // registry is never destroyed.
      reader.thread.detach();
    }
  }
  // Each entry has been joined or detached by now; destroying a joinable std::thread would
  // terminate the process.
  r.readers.clear();
}

namespace detail {

std::vector<std::string> command_line(const fs::path& work, const std::string& prompt, const StartOptions& o) {
  // Each value is an item of its own, so a prompt with spaces needs no quoting. The two folders
  // must match those start() creates under the work folder.
  std::vector<std::string> argv = {python_interpreter().string(),
                                   script().string(),
                                   "--good_dir",
                                   (work / "good").string(),
                                   "--prompt",
                                   prompt,
                                   "--out_dir",
                                   (work / "out").string(),
                                   "--n",
                                   std::to_string(o.n),
                                   "--box_threshold",
                                   number_text(o.box_threshold),
                                   "--max_hyper",
                                   number_text(o.max_hyper),
                                   "--no_sam",
                                   o.no_sam ? "true" : "false"};
  // A background prompt of blanks only counts as not given, and the option is then left out.
  if (const std::string background = trimmed(o.background_prompt); !background.empty()) {
    argv.push_back("--background_prompt");
    argv.push_back(background);
  }
  if (o.reuse_features) argv.push_back("--reuse_features");
  return argv;
}

void set_clock(std::function<double()> clock) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.seams_mutex);
  r.clock = std::move(clock);
}

void set_grace(std::chrono::milliseconds g) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.seams_mutex);
  r.grace = g;
}

void handle_line(PreviewTask& task, std::string_view line) { TaskAccess::handle_line(task, line); }

void update_progress(PreviewTask& task, const std::string& stage_key, long long cur, long long total) {
  TaskAccess::progress(task, stage_key, cur, total);
}

std::string b64(const fs::path& path) {
  // Has the shape of Python's OSError text, such as "[Errno 2] No such file or directory:
  // '/x.png'". Through collect_samples() it ends up in the job's error message.
  const auto fail = [&](int err) {
    return RuntimeError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " +
                        py::repr(Json(path.string())));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw fail(errno);
  std::vector<std::uint8_t> bytes;
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came; the call is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close(), which may overwrite errno.
      const int err = errno;
      ::close(fd);
      throw fail(err);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fd);
  return "data:image/png;base64," + utils::base64_encode(bytes);
}

Json collect_samples(const fs::path& out_dir) {
  Json samples = Json::array();
  for (long long i = 0;; ++i) {
    const std::string stem = std::to_string(i);
    const fs::path orig = out_dir / (stem + "_orig.png");
    std::error_code ec;
    // The numbering must have no gaps, as the first missing original ends the list: with 0, 1 and
    // 3 present, two samples are returned. Without a 0 the array is empty, which is not an error.
    if (!fs::exists(orig, ec)) return samples;
    Json sample = Json::object();
    sample["orig"] = b64(orig);
    for (const auto& [key, suffix] : {std::pair<const char*, const char*>{"sam", "_sam"}, {"cluster", "_cluster"}}) {
      const fs::path p = out_dir / (stem + suffix + ".png");
      // Both of these pictures are optional; a missing one leaves its key out of the sample.
      if (fs::exists(p, ec)) sample[key] = b64(p);
    }
    samples.push_back(std::move(sample));
  }
}

std::shared_ptr<PreviewTask> make_task_for_tests(const std::string& product_id, long long total) {
  // Has no child, no work folder and no registry entry, so line handling can be tested without
  // starting a process.
  auto t = std::make_shared<PreviewTask>("pv_test", product_id, now(), fs::path());
  TaskAccess::set_total(*t, total);
  return t;
}

}  // namespace detail
}  // namespace ostra::vazud::preview_tasks
