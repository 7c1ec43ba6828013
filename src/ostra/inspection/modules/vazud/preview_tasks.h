// VAZUD segmentation-preview tasks: a preview grounds a text prompt on a product's good images,
// segments and clusters what it finds and writes sample pictures; it takes minutes, so it runs
// as a child program whose output lines one reader thread per job turns into progress, time
// left and, at the end, the samples. At most one job per product: a new start cancels the old.
// Jobs live in this process's memory only.
// Threads: start, get, cancel, shutdown and PreviewTask::to_dict from any threads at once. Lock
// order: the registry lock, then a task's own mutex, never the other way round; neither is held
// across a spawn, a kill, a wait or file work.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ostra/core/errors.h"
#include "ostra/core/json.h"
#include "ostra/core/subprocess.h"

namespace ostra::vazud::preview_tasks {

// The label of a job before its first stage line, and of a finished job.
inline constexpr const char* LOADING_LABEL = "모델 로드";
inline constexpr const char* DONE_LABEL = "완료";

// How many output lines a job keeps, and how many its view shows.
inline constexpr std::size_t TAIL_LINES = 40;
inline constexpr std::size_t VIEW_TAIL_LINES = 8;

// The settings of one preview, passed to the child on its command line unchecked (the route
// checks them). Reals are JSON numbers: an integer given for a real is written as an integer.
struct StartOptions {
  long long n = 20;
  Json box_threshold = 0.25;
  std::string background_prompt;
  Json max_hyper = 3.5;
  bool no_sam = true;
  bool reuse_features = false;
};

// The record of one preview job. Constant after start: job_id, product_id, started_at, work and
// the child. Every other field is guarded by the record's own mutex.
class PreviewTask {
 public:
  PreviewTask(std::string job_id, std::string product_id, double started_at, std::filesystem::path work);
  PreviewTask(const PreviewTask&) = delete;
  PreviewTask& operator=(const PreviewTask&) = delete;

  // The job's view, twelve keys in order: job_id, product_id, status, stage, current, total,
  // eta_sec (truncated toward zero, or null), num_classes, samples, error, elapsed_sec (now
  // minus the start, truncated; it keeps growing after the end), log_tail (the last 8 lines).
  // One consistent snapshot. Never throws except std::bad_alloc.
  Json to_dict() const;

  // "running", "done", "error" or "cancelled".
  std::string status() const;

  const std::string job_id;
  const std::string product_id;
  const double started_at;
  const std::filesystem::path work;

 private:
  friend struct TaskAccess;

  mutable std::mutex mutex_;
  std::string status_ = "running";
  std::string stage_ = LOADING_LABEL;
  long long current_ = 0;
  long long total_ = 0;
  std::optional<double> eta_sec_;
  std::optional<long long> num_classes_;
  Json samples_ = Json::array();
  std::optional<std::string> error_;
  std::vector<std::string> log_tail_;
  std::string stage_key_;
  double stage_t0_ = 0.0;

  std::unique_ptr<ChildProcess> proc_;  // set once by start, before the reader starts
};

// Starts a preview of `product_id` on `images` and returns its record, status "running":
// cancels the product's current job, makes the work folder "vazud_pv_XXXXXX" in the temporary
// folder with good/ (every image as 000.png, 001.png, ...) and out/, starts the preview program
// (python_interpreter() running detail::script(), working folder detail::logic_dir(),
// environment detail::env()), registers the record and starts its reader. `total` is the smaller
// of options.n and the number of images. Starts of one product are serialised.
// Throws what its steps throw (a work folder or image that cannot be written, a broken site file
// in detail::env(), SpawnError for a child that cannot start); the work folder is then removed
// and the new record is not registered. A child that starts and fails at once is a job that
// ends "error", not a failure of start.
std::shared_ptr<PreviewTask> start(const std::string& product_id, const std::vector<cv::Mat>& images,
                                   const std::string& prompt, const StartOptions& options = {});

// A preview that cannot run here: the preview program is missing. Answered 503.
struct PreviewUnavailable : RuntimeError {
  using RuntimeError::RuntimeError;
};

// Throws PreviewUnavailable "preview program not found: <path>" when detail::script() does not
// exist. The preview routes check it before anything else; start itself does not (a program
// that vanishes later is the job's "error").
void require_program();

// The product's latest record (also a finished or cancelled one), or null when it had none
// since the process started.
std::shared_ptr<PreviewTask> get(const std::string& product_id);

// Cancels the product's running job: marks it "cancelled", ends the child's process group
// (SIGTERM, then SIGKILL after the grace period: its descendants end with it) and removes the
// work folder. True when a running job was cancelled; false when the product has no job or its
// job has ended already. Blocks up to the grace period.
bool cancel(const std::string& product_id);

// Ends every running job as cancel does and joins the reader threads, waiting at most `bound`
// for them. For the server's exit: an orphan nobody reads would block on its full pipe.
void shutdown(std::chrono::milliseconds bound = std::chrono::seconds(10));

namespace detail {

// The preview program's folder and working folder: the test override when set, else
// jobs::detail::train_programs_dir()/logic; absolute, links resolved as far as they exist.
std::filesystem::path logic_dir();

// The preview program: logic_dir()/preview_segmentation. Need not exist.
std::filesystem::path script();

// Replaces logic_dir() for tests (none: back to the installed location); returns the previous
// override.
std::optional<std::filesystem::path> set_logic_dir_override(std::optional<std::filesystem::path> dir);

// The preview child's environment: a fresh copy of this process's environment without
// OSTRA_TOKEN, plus PYTHONUTF8=1, PYTHONIOENCODING=utf-8, TQDM_DISABLE=1, OMP_NUM_THREADS=8,
// MKL_NUM_THREADS=8 and OSTRA_VAZUD_TRAIN_DATA = train_cache_dir("vazud") as text, replacing
// inherited values. Never changes this process's environment.
// Throws whatever train_cache_dir() throws (a broken site file).
EnvMap env();

// The child's command line for a job whose work folder is `work` (exposed for tests).
std::vector<std::string> command_line(const std::filesystem::path& work, const std::string& prompt,
                                      const StartOptions& options);

// Test seams: the wall clock (epoch seconds) and the grace period of a cancel (2 s).
void set_clock(std::function<double()> clock);
void set_grace(std::chrono::milliseconds grace);

// One output line as the reader handles it (exposed for protocol tests).
void handle_line(PreviewTask& task, std::string_view line);

// One progress report: stage clock, label, counters, time left.
void update_progress(PreviewTask& task, const std::string& stage_key, long long cur, long long total);

// The samples in `out_dir`: {"orig", ["sam"], ["cluster"]} data URLs per index from 0 up to the
// first index without "<i>_orig.png". Throws RuntimeError when a file that exists cannot be read.
Json collect_samples(const std::filesystem::path& out_dir);

// "data:image/png;base64," and the Base64 of the file's bytes. Throws RuntimeError naming the
// file when it cannot be read.
std::string b64(const std::filesystem::path& path);

// A record for protocol tests, not registered and without a child.
std::shared_ptr<PreviewTask> make_task_for_tests(const std::string& product_id, long long total);

}  // namespace detail
}  // namespace ostra::vazud::preview_tasks
