// VAZUD training jobs: the record of one training job, the registry of every job of the
// process, where the training program lies and the environment it runs with.
// Threads: the server's request threads, the inspection side (any_running) and each job's
// reader thread at once. Lock order: the registry lock, then a record's own mutex; neither is
// held across a spawn, a kill, a wait or file work.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "ostra/core/errors.h"
#include "ostra/core/event.h"
#include "ostra/core/json.h"
#include "ostra/core/subprocess.h"

namespace ostra::vazud::jobs {

inline constexpr const char* MODULE = "vazud";

// How many output lines a record keeps and its view shows; how many evaluation records it keeps.
inline constexpr std::size_t TAIL_LINES = 80;
inline constexpr std::size_t VIEW_TAIL_LINES = 12;
inline constexpr std::size_t EVAL_HISTORY = 20;

// A training of the product is running or its child is still being stopped: answered 409.
struct JobConflict : ValueError {
  using ValueError::ValueError;
};

// A training that cannot run on this machine: the training program is missing, the check of
// its runtime failed, or the runtime, a CUDA GPU, GPU memory or disk space is lacking. The text
// says what is wrong and, where there is one, what to do. Answered 503.
struct TrainingUnavailable : RuntimeError {
  using RuntimeError::RuntimeError;
};

// Free GPU memory (MiB) and free disk space (bytes) a training needs.
inline constexpr long long VRAM_NEED_MB = 11800;
inline constexpr std::uintmax_t DISK_NEED_BYTES = 3221225472;

// The record of one training job. job_id and product_id are constant; every other field is
// guarded by the record's own mutex (`lock()`), so a view is one consistent snapshot.
class TrainJob {
 public:
  // started_at is the wall clock at construction (detail::set_clock).
  TrainJob(std::string job_id, std::string product_id);
  TrainJob(const TrainJob&) = delete;
  TrainJob& operator=(const TrainJob&) = delete;

  const std::string job_id;
  const std::string product_id;

  // The fields, in the record's order; read or write them only under lock().
  struct Fields {
    std::string module = MODULE;
    long long salad_steps = 20000;
    long long seg_epochs = 10;
    long long logic_epochs = 40;
    long long n_good = 0;
    long long n_val = 0;
    long long n_defect = 0;
    double sigma = 1.0;
    std::string status = "running";  // "running", "done" or "error"; the last two are final
    std::string stage = "BEGIN";
    double progress = 0.0;
    std::string message;
    std::optional<std::string> error;
    double started_at = 0.0;
    std::optional<double> ended_at;
    std::optional<double> eta_sec;
    std::optional<long long> estimated_minutes;
    std::vector<std::string> log_tail;  // oldest first, at most TAIL_LINES
    std::vector<Json> eval_history;     // oldest first, at most EVAL_HISTORY
    long long last_step = 0;
    std::optional<std::pair<double, long long>> salad_anchor;  // (epoch seconds, step)
  };

  // The fields under the record's mutex, for the job's own code and tests.
  std::pair<std::unique_lock<std::mutex>, Fields*> lock();

  // "running", "done" or "error".
  std::string status() const;

  // A copy of the fields, taken under the mutex.
  Fields snapshot() const;

  // The job view, 22 keys in order: job_id, product_id, module, status, stage, progress (4
  // decimals), percent (progress x 100, halves to even), message, error, salad_steps,
  // seg_epochs, logic_epochs, n_good, n_val, n_defect, sigma, eta_sec (truncated, or null),
  // estimated_minutes, elapsed_sec (end or now, minus the start, truncated), log_tail (the
  // last 12 lines), eval_history, stages (read_ledger). Throws what train_cache_dir throws.
  Json public_view() const;

  // The job's thread's name, "vazud-train-<job_id>" (the system keeps its first 15 bytes).
  std::string thread_name() const { return "vazud-train-" + job_id; }

  // Whether the job has left "running" while its child has not yet been reaped (a cancel is
  // still ending it): a new training of the product must wait for that.
  bool stopping() const;

  // Whether the job's run has ended: the child reaped, the end recorded, the folders removed.
  bool finished() const;

  ~TrainJob();

 private:
  friend struct RunAccess;

  mutable std::mutex mutex_;
  Fields fields_;  // guarded by mutex_
  // The run's state, guarded by mutex_ (the child's own calls need no lock once it is set).
  std::unique_ptr<ChildProcess> proc_;  // set once, when the child has started
  bool cancelled_ = false;               // cancel marked the job: its end state stays
  bool launched_ = false;                // launch() gave the job its run
  bool child_ended_ = false;             // the child was reaped, or none will ever run
  // The run's thread lets itself go and joins the stop helper as its last step, so a finished
  // job holds neither (guarded by mutex_).
  std::thread run_thread_, stop_thread_;
  Event run_done_;  // set as the run's thread's last step
};

// The registry of every training job of the process: one, never destroyed (a job thread may
// outlive main). Records are kept in registration order and never removed.
class TrainJobManager {
 public:
  static TrainJobManager& instance();

  // The product's latest job for `module`, or null.
  std::shared_ptr<TrainJob> get_latest(const std::string& product_id, const std::string& module = MODULE) const;

  // Whether the product's latest job for `module` is "running".
  bool is_running(const std::string& product_id, const std::string& module = MODULE) const;

  // The first running job in registration order, or null.
  std::shared_ptr<TrainJob> any_running() const;

  // Registers the record `make()` returns as the latest job of its product, unless the
  // product's latest job is still running (JobConflict "training is already running (product
  // <id>).") or its child is still being stopped (JobConflict "the previous training of product
  // <id> is still stopping - try again in a few seconds."); then calls nothing. One
  // registration at a time: of concurrent calls for one product exactly one succeeds.
  std::shared_ptr<TrainJob> register_job(const std::string& product_id,
                                         const std::function<std::shared_ptr<TrainJob>()>& make);

  // Every record in registration order (copies of the pointers).
  std::vector<std::shared_ptr<TrainJob>> jobs() const;

 private:
  TrainJobManager();
  std::shared_ptr<TrainJob> latest_unlocked(const std::string& product_id, const std::string& module) const;

  mutable std::mutex lock_;  // not re-entrant; guards jobs_, order_ and by_product_
  std::map<std::string, std::shared_ptr<TrainJob>> jobs_;
  std::vector<std::string> order_;
  std::map<std::pair<std::string, std::string>, std::string> by_product_;
};

// The settings of one training besides the product, its good images and its two folders.
// The three asset paths are required; a relative one is taken against the working folder.
struct StartOptions {
  std::string pretrained_dir;   // "SAM directory"
  std::string teacher_weights;  // "teacher weights"
  std::string imagenet_path;    // "ImageNet penalty set"
  std::optional<std::vector<cv::Mat>> val_images;     // when given, at least 3
  std::optional<std::vector<cv::Mat>> defect_images;
  long long salad_steps = 20000;
  long long seg_epochs = 10;
  long long logic_epochs = 40;
  double sigma = 1.0;
  bool amp = true;
  bool skip_existing = false;
  std::string force_stage;
  std::string prompt_override;
  std::string background_prompt;
  double box_threshold = 0.25;
  double max_hyper = 3.5;
  bool no_sam = true;
  Json roi = nullptr;  // a non-empty object goes to the program as JSON text
};

// Estimated minutes of a training of `n_images` good images: 100 per 20000 structural steps,
// 0.4 s per image for the masks and 14 for the logical stage, rounded half to even.
long long estimate_minutes(long long n_images, long long salad_steps = 20000);

// The 13 Python components the training program needs, in the order they are checked.
const std::vector<std::string>& train_imports();

// The run-active check of preflight: the application context registers it at init (the
// vazud area never depends on the server), tagged with itself as `owner`, and drops it when it
// goes (only while it is still the owner's). The probe may throw: the check then passes.
// Empty: passes.
void set_run_active_probe(std::function<bool()> probe, const void* owner = nullptr);
void drop_run_active_probe(const void* owner);

// Whether a training can start now, in this order: no inspection run active (when `check_run`;
// refused with JobConflict "a run is active - stop it before training. ..."); then one probe
// child of python_interpreter() (60 s at most): the 13 components present, PyTorch installed
// and loading, a CUDA GPU, at least VRAM_NEED_MB MiB of it free; then at least DISK_NEED_BYTES
// free where the training cache lies (or its nearest existing parent; a failed query skips the
// check). Returns {"gpu", "vram_free_mb", "vram_total_mb", "disk_free"?}. Every other refusal is
// TrainingUnavailable with the operator's text; a failure of train_cache_dir reaches the caller.
// `ostra doctor` calls it without the run check. Any thread; keeps no state.
Json preflight(bool check_run = true);

// Throws TrainingUnavailable "training entry point not found: <path>" when the training program
// (detail::train_entry()) does not exist. The first thing a training start checks, before any
// asset or the runtime: without the program nothing else matters.
void require_train_entry();

// Starts a training of `product_id` on `good_images` and returns its registered record, whose
// thread is already running. In this order: the id (ValueError); the five paths none empty or
// holding a control character, out_dir and models_dir inside the product's folder, and the
// free-text options not beginning with "-" (ValueError naming it); the training program exists
// (TrainingUnavailable "training entry point not found: <path>"); each asset path exists
// (ValueError "<label> path does not exist: <path>"); preflight(); at least 16 good images and,
// when given, 3 validation images (ValueError); the images written to new temporary folders;
// the registration (JobConflict: a job running or still stopping); the command line; the thread.
// Temporary folders are removed on every way out that does not hand them to the run.
std::shared_ptr<TrainJob> start(const std::string& product_id, const std::vector<cv::Mat>& good_images,
                                const std::string& out_dir, const std::string& models_dir,
                                const StartOptions& options);

// Stops the product's running training: marks it "error" with "사용자에 의해 중단됨" and its end
// time, then ends the child's whole process group (SIGTERM, SIGKILL after the grace period) on
// a thread the job owns, so the call returns at once. The run keeps that end state whatever the
// child's exit. True when a running job was stopped; false (nothing changed) when the product's
// latest job for `module` is missing or not running.
bool cancel(const std::string& product_id, const std::string& module = MODULE);

// For the server's exit: ends the process group of every child not yet reaped (as cancel does,
// but without marking the jobs), refuses to start new children, and joins the job threads,
// waiting at most `bound` in all; a thread still busy then is left. An orphan nobody reads
// would block on its full pipe holding the GPU.
void shutdown(std::chrono::milliseconds bound = std::chrono::seconds(10));

// The product's stage ledger (<train cache "vazud">/_work/<product_id>/stages.json) as the file
// holds it; an empty object when it is missing, unreadable, not UTF-8 or not JSON, and (without
// touching the disk) for an id that is not one folder name. Throws what train_cache_dir throws.
Json read_ledger(const std::string& product_id);

namespace detail {

// The folder of the VAZUD child programs: <data>/vazud/_train, where <data> is the package data
// folder (package_data_dir(): the installed one beside the executable, else the checkout's).
// Absolute; need not exist. Never throws except std::bad_alloc.
std::filesystem::path train_programs_dir();

// The training program: the test override when set, else train_programs_dir()/vazud_train_entry.
// Absolute; need not exist (a missing program is the job's own "not found" failure).
std::filesystem::path train_entry();

// Replaces train_entry() for tests (none: back to the installed location); returns the
// previous override.
std::optional<std::filesystem::path> set_train_entry_override(std::optional<std::filesystem::path> entry);

// The training child's environment: a fresh copy of this process's environment without
// OSTRA_TOKEN, plus OSTRA_VAZUD_CKPT = the "logic_ckpt_dir" entry of vazud_train_assets(),
// PYTHONUTF8=1, PYTHONIOENCODING=utf-8, TQDM_DISABLE=1 and "8" for OMP_NUM_THREADS,
// OPENBLAS_NUM_THREADS, MKL_NUM_THREADS, NUMEXPR_MAX_THREADS, VECLIB_MAXIMUM_THREADS and
// LOKY_MAX_CPU_COUNT, replacing inherited values. Never changes this process's environment.
// Throws KeyError when the assets lack "logic_ckpt_dir", ValueError when it is null (no folder
// configured) or not text, and whatever vazud_train_assets() throws (a broken site file).
EnvMap subprocess_env();

// One output line of the training program as the job's reader handles it, under the record's
// mutex (a view sees the whole update or none): trailing white space cut, a non-blank line kept
// in the tail (80), a "[VAZUD-TRAIN] <stage>: <message>" report turned into stage, message,
// progress (never lowered, but "DONE" sets 1.0), the time left from the structural step rate,
// or an evaluation record (20 kept). Throws ValueError for an evaluation value that is not one
// decimal number ("1.2.3", "."), after keeping the line and setting the stage.
void parse_line(TrainJob& job, std::string_view line);

// Writes `images` (BGR or grey 8-bit) into a new folder "vazud_good_XXXXXX" of the system's
// temporary folder as 0000.png, 0001.png, ... and returns it. Throws RuntimeError naming the
// file when an image cannot be written; the folder is then removed.
std::filesystem::path write_good_images(const std::vector<cv::Mat>& images);

// The body of a job's thread: starts `cmd` (environment subprocess_env(), output and errors on
// one pipe), feeds each output line to parse_line, waits for the exit and ends the job "done"
// (exit 0) or "error" (the failure's text), unless a cancel marked it; a failure while the child
// still runs (a line the parser refuses) ends the child's group first. Then records the end time
// and removes every non-empty entry of `cleanup_dirs`. Never throws; logs the start and any
// failure. A job cancelled before its child started starts none.
void run(TrainJob& job, const std::vector<std::string>& cmd, const std::vector<std::string>& cleanup_dirs);

// Starts run() for a registered `job` on the job's own thread (named job->thread_name()) and
// returns. When the thread cannot start, the job ends "error", the folders are removed and the
// failure is thrown.
void launch(const std::shared_ptr<TrainJob>& job, std::vector<std::string> cmd, std::vector<std::string> cleanup_dirs);

// The training program's command line: python_interpreter(), train_entry(), the 30 fixed
// items (reals as Python writes them), then --val_dir, --defect_dir (when the folder is not
// empty), --prompt_override, --background_prompt, --roi_json (a non-empty object, non-ASCII
// kept), --amp, --skip_existing, --force_stage, each only when set. 33 items with defaults.
std::vector<std::string> command_line(const std::string& product_id, const std::string& good_dir,
                                      const std::string& out_dir, const std::string& models_dir,
                                      const StartOptions& options, const std::string& val_dir,
                                      const std::string& defect_dir, const std::string& train_cache);

// The probe child's script: prints one JSON line {"missing": [...], "runtime": "ok" | "missing"
// | "error", "error", "cuda", "free", "total", "name"}, loading PyTorch only when no component is
// missing.
const std::string& probe_script();

// Test seams of preflight: the probe's answer (empty: the probe child), its time limit (60 s),
// and the free-space query (empty: the file system's; none stands for a failed query).
void set_probe(std::function<Json()> probe);
void set_probe_limit(std::chrono::milliseconds limit);
void set_free_space(std::function<std::optional<std::uintmax_t>(const std::filesystem::path&)> query);

// Test seams: the grace period of a child's stop (2 s), and lifting shutdown()'s refusal.
void set_grace(std::chrono::milliseconds grace);
void reopen_after_shutdown();

// Test seam: the wall clock (epoch seconds) of the records. Empty: the system clock.
void set_clock(std::function<double()> clock);
double now();

}  // namespace detail
}  // namespace ostra::vazud::jobs
