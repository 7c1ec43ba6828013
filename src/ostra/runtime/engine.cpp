#include "ostra/runtime/engine.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

#include "ostra/core/event.h"
#include "ostra/core/logging.h"
#include "ostra/core/stage_clock.h"
#include "ostra/inspection/service.h"
#include "ostra/io/camera/base.h"
#include "ostra/io/factory.h"
#include "ostra/io/params.h"
#include "ostra/io/sink/base.h"
#include "ostra/io/sink/plc_tcp.h"
#include "ostra/io/sink/record_sink.h"
#include "ostra/io/sink_factory.h"
#include "ostra/io/trigger/base.h"
#include "ostra/io/trigger/software.h"
#include "ostra/io/trigger_factory.h"
#include "ostra/management/product.h"
#include "ostra/management/result_log.h"
#include "ostra/runtime/backpressure.h"
#include "ostra/runtime/delivery.h"
#include "ostra/runtime/heartbeat.h"
#include "ostra/runtime/rate_window.h"

namespace ostra::runtime {

namespace {

// While a run is active, each PLC sink with a heartbeat register gets a counter this often.
constexpr double HEARTBEAT_INTERVAL_S = 1.0;

// At the end of a run the sinks get this long to deliver the results they still hold; what a
// PLC that does not answer still holds then is undelivered, so the stop stays prompt.
constexpr std::chrono::milliseconds DELIVERY_DRAIN{500};

// Reopening a lost camera: the first attempt this long after the loss, each later wait twice
// the one before, up to the cap.
constexpr double REOPEN_FIRST_S = 1.0;
constexpr double REOPEN_MAX_S = 30.0;

// Refused software triggers are logged at most this often (the first at once, then how many
// since): a client flooding the trigger must not flood the log, nor pay a line per refusal.
constexpr std::chrono::seconds REFUSALS_LOGGED_EVERY{5};

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = get_logger("ostra.engine");
  return logger;
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Numbers the live frames of every run of every engine in the process, so no two are alike.
std::uint64_t next_frame_number() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::int64_t steady_second(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

const Json& section_or_empty(const Json& j, const char* what) {
  static const Json empty = Json::object();
  if (j.is_null()) return empty;
  if (!j.is_object()) throw ValueError(std::string(what) + " must be a map, got " + j.dump());
  return j;
}

// One device entry (camera or trigger): keep the site's entry and lay the product's params over
// it, unless the product names another device kind, which then replaces the site's entry.
Json merge_device(const Json& site, const Json& product, const char* section, const char* kind_key) {
  const Json& s = section_or_empty(site, (std::string("io.") + section).c_str());
  const Json& p = section_or_empty(product, (std::string("product io.") + section).c_str());
  if (p.empty()) return s;
  if (p.contains(kind_key) && !p[kind_key].is_null() &&
      (!s.contains(kind_key) || s[kind_key] != p[kind_key]))
    return p;
  Json out = s;
  for (const auto& [key, value] : p.items()) {
    if (key == "params") continue;
    out[key] = value;
  }
  if (p.contains("params") && !p["params"].is_null()) {
    const Json& pp = section_or_empty(p["params"], (std::string("product io.") + section + ".params").c_str());
    Json params = s.contains("params") ? s["params"] : Json::object();
    params = section_or_empty(params, (std::string("io.") + section + ".params").c_str());
    for (const auto& [key, value] : pp.items()) {
      if (value.is_null())
        params.erase(key);
      else
        params[key] = value;
    }
    out["params"] = std::move(params);
  }
  return out;
}

}  // namespace

Json merge_io(const Json& site_io, const Json& product_io) {
  const Json& site = section_or_empty(site_io, "io");
  const Json& product = section_or_empty(product_io, "product io");
  Json out = site;
  for (const auto& [key, value] : product.items()) {
    if (key == "camera")
      out["camera"] = merge_device(site.value("camera", Json()), value, "camera", "driver");
    else if (key == "trigger")
      out["trigger"] = merge_device(site.value("trigger", Json()), value, "trigger", "source");
    else if (key == "sinks" && !value.is_null() && !value.is_array())
      throw ValueError("product io.sinks must be a list, got " + value.dump());
    else
      out[key] = value;
  }
  if (out.contains("sinks") && !out["sinks"].is_null() && !out["sinks"].is_array())
    throw ValueError("io.sinks must be a list, got " + out["sinks"].dump());
  return out;
}

// A frame on its way from the acquisition thread to the inspection thread. A trigger whose
// grab failed still travels, as its camera error, so that it gets its ERROR result in order.
struct QueuedFrame {
  std::int64_t seq = 0;
  cv::Mat image;
  std::optional<std::string> camera_error;
  std::shared_ptr<io::FrameReceipt> receipt;  // answered once every sink had the result
};

struct RuntimeEngine::Run {
  // Constant after start.
  std::string product_id;
  std::string trigger_source;
  std::string camera_name;
  double started_at = 0.0;
  std::vector<std::string> warnings;  // the start's warnings, for the status
  std::shared_ptr<AlarmBoard> alarms;
  std::shared_ptr<InspectionService> inspection;
  std::shared_ptr<management::ResultLog> result_log;  // kept alive for the record sinks
  std::unique_ptr<io::CameraDriver> camera;           // driven by the acquisition thread
  std::unique_ptr<io::TriggerSource> trigger;         // stop() and fire() from any thread
  io::SoftwareTrigger* software = nullptr;            // the trigger, when it is a software one
  bool camera_coupled = false;                        // the trigger waits on the camera
  long long lost_after = 3;                           // grab errors in a row that mean "lost"
  bool reopen_when_lost = true;                       // false: the camera recovers by itself
  // Opened by start, then driven by the delivery lanes (one thread per sink), which close them.
  std::vector<std::shared_ptr<io::ResultSink>> sinks;
  std::vector<SinkLabel> sink_labels;  // one per sink, constant after start
  // Hands the results to the sinks; shared with the heartbeat, whose thread may outlive a run.
  std::shared_ptr<SinkDelivery> delivery;
  std::unique_ptr<Heartbeat> heartbeat;  // beats the PLC heartbeat registers; null when none is set

  BackpressureQueue<QueuedFrame> queue{QUEUE_DEPTH, QUEUE_POLICY};
  std::thread acquirer;   // joined by the engine (stop, the next start, the destructor)
  std::thread inspector;

  std::atomic<bool> acquisition_done{false};
  std::atomic<bool> finished{false};
  std::atomic<std::int64_t> frames{0}, inspected{0}, ok{0}, ng{0}, errors{0};
  std::atomic<std::int64_t> triggers_refused{0};  // software triggers refused, backlog full
  std::atomic<std::int64_t> refusals_logged{0};   // triggers_refused at the last refusal line
  std::atomic<std::int64_t> refusal_logged_at{0}; // steady-clock ticks of that line, 0 for none
  std::atomic<std::int64_t> errors_in_row{0};     // written by the inspection thread
  std::atomic<bool> dropping{false};              // a drop's alarm waits for the queue to drain

  mutable std::mutex mutex;  // guards the members below
  std::condition_variable counted;  // `inspected` grew (notified after the mutex was taken)
  Json last_result;
  cv::Mat last_frame;  // the newest result's frame, for the live view (shared, never written)
  std::uint64_t last_frame_number = 0;  // its number (next_frame_number)
  Json error;
  Json ended_at;
  // The camera's health for the status: "ok", "lost" (no answer; not yet tried again) or
  // "reopening" (being opened again, `attempts` so far); `since` when that began (for "lost"
  // and "reopening" the start of the outage); `last_error` the newest camera failure.
  std::string camera_state = "ok";
  double camera_since = 0.0;
  long long camera_attempts = 0;
  Json camera_last_error;
  RateWindow rate;  // results per second, for parts per minute
  std::optional<std::chrono::steady_clock::time_point> first_result_at;

  // Camera loss and recovery. `usable` is false while a lost camera is closed and being
  // reopened: the acquisition thread then leaves the camera to the reopen thread.
  std::atomic<bool> usable{true};
  int grab_errors_in_a_row = 0;  // acquisition thread only
  std::chrono::steady_clock::time_point lost_at;  // written before `usable` drops or the state turns
  std::thread reopener;          // started and joined by the acquisition thread
  Event reopen_stop;

  void acquire() noexcept;
  // Counts a software trigger refused for a full backlog and logs it, rate-limited; any thread.
  void refused_trigger();
  // Logs the refusals not logged yet (at the run's stop).
  void log_unlogged_refusals();
  void enqueue(QueuedFrame&& item);
  void count_result(Verdict verdict);
  bool camera_is_lost() const {
    std::lock_guard<std::mutex> lock(mutex);
    return camera_state != "ok";
  }
  void camera_answered();
  void camera_error(const std::string& message);
  void camera_lost(const std::string& why);
  void reopen_loop() noexcept;
  void stop_reopening() noexcept {
    reopen_stop.set();
    if (reopener.joinable()) reopener.join();
  }
  std::string lost_message() const;
  void inspect_all() noexcept;
  // Counts a result, its verdict and the live frame as the inspection hands it on.
  void inspected_one(const InspectionResult& result, const cv::Mat& image);
  // Once a result's history line is settled (a delivery lane's thread, see SinkDelivery).
  void delivered(const std::shared_ptr<io::FrameReceipt>& receipt);
  void set_error(const std::string& message) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      error = message;
    }
    alarms->raise(AlarmKind::run_stopped, "", "the run of product " + product_id + " stopped: " + message);
  }
  void join() {
    if (acquirer.joinable()) acquirer.join();
    if (inspector.joinable()) inspector.join();
  }
  // Closes every device; used when a start fails half-way. Never throws.
  void close_all() noexcept {
    for (auto& s : sinks) {
      try {
        s->close();
      } catch (...) {
        log()->warn("closing sink {} failed: {}", s->name(), describe_current());
      }
    }
    if (trigger) {
      trigger->stop();
      try {
        trigger->close();
      } catch (...) {
        log()->warn("closing the trigger failed: {}", describe_current());
      }
    }
    if (camera) camera->close();
  }
};

void RuntimeEngine::Run::camera_answered() {
  alarms->checked(AlarmKind::camera_lost);
  grab_errors_in_a_row = 0;
  double outage = 0.0;
  long long attempts = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (camera_state == "ok") return;
    outage = std::chrono::duration<double>(std::chrono::steady_clock::now() - lost_at).count();
    attempts = camera_attempts;
    camera_state = "ok";
    camera_since = now_s();
    camera_attempts = 0;
  }
  alarms->clear(AlarmKind::camera_lost);
  log()->info("product {}: camera {} is back after {:.1f} s{}", product_id, camera_name, outage,
              attempts > 0 ? fmt::format(" ({} reopen attempt(s))", attempts) : std::string());
}

void RuntimeEngine::Run::camera_error(const std::string& message) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    camera_last_error = message;
  }
  if (++grab_errors_in_a_row >= lost_after)
    camera_lost(std::to_string(grab_errors_in_a_row) + " camera errors in a row, the last: " + message);
}

void RuntimeEngine::Run::camera_lost(const std::string& why) {
  grab_errors_in_a_row = 0;  // counted afresh once the camera answers again
  {
    std::lock_guard<std::mutex> lock(mutex);
    camera_last_error = why;
    if (camera_state != "ok") return;  // one warning per outage
    camera_state = "lost";
    camera_since = now_s();
    camera_attempts = 0;
    lost_at = std::chrono::steady_clock::now();
  }
  alarms->raise(AlarmKind::camera_lost, "", "camera " + camera_name + " lost: " + why);
  if (!reopen_when_lost) {
    log()->warn("product {}: camera {} lost: {} - results say so until it answers again", product_id, camera_name,
                why);
    return;
  }
  log()->warn("product {}: camera {} lost: {} - closing it and opening it again (every {:.0f} s at first, "
              "up to every {:.0f} s)",
              product_id, camera_name, why, REOPEN_FIRST_S, REOPEN_MAX_S);
  usable.store(false);
  camera->close();
  if (reopener.joinable()) reopener.join();  // the previous outage's thread, already done
  reopen_stop.clear();
  reopener = std::thread([this] { reopen_loop(); });
}

void RuntimeEngine::Run::reopen_loop() noexcept {
  double wait = REOPEN_FIRST_S;
  for (long long attempt = 1;; ++attempt) {
    if (reopen_stop.wait(wait)) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      camera_state = "reopening";
      camera_attempts = attempt;
    }
    try {
      camera->open();
    } catch (...) {
      const std::string why = describe_current();
      {
        std::lock_guard<std::mutex> lock(mutex);
        camera_last_error = why;
      }
      if (attempt % 10 == 0)
        log()->info("product {}: camera {} still lost after {} attempts: {}", product_id, camera_name, attempt, why);
      else
        log()->debug("product {}: reopening camera {} (attempt {}) failed: {}", product_id, camera_name, attempt, why);
      wait = std::min(wait * 2, REOPEN_MAX_S);
      continue;
    }
    double outage = 0.0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      outage = std::chrono::duration<double>(std::chrono::steady_clock::now() - lost_at).count();
      camera_state = "ok";
      camera_since = now_s();
      camera_attempts = 0;
    }
    alarms->clear(AlarmKind::camera_lost);
    usable.store(true);
    log()->info("product {}: camera {} is back after {:.1f} s ({} reopen attempt(s))", product_id, camera_name, outage,
                attempt);
    return;
  }
}

std::string RuntimeEngine::Run::lost_message() const {
  std::lock_guard<std::mutex> lock(mutex);
  std::string out = "camera " + camera_name + " is lost";
  if (camera_attempts > 0) out += " (reopening, attempt " + std::to_string(camera_attempts) + ")";
  if (camera_last_error.is_string()) out += ": " + camera_last_error.get<std::string>();
  return out + " - this part was not inspected";
}

void RuntimeEngine::Run::acquire() noexcept {
  for (;;) {
    if (camera_coupled && !usable.load()) {
      // The camera is the trigger and it is away: no part can be seen, so nothing is judged.
      while (!usable.load() && !trigger->stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (trigger->stopped()) break;
      continue;
    }
    std::optional<TriggerEvent> event;
    try {
      event = trigger->wait_for_trigger();
    } catch (const io::CameraError& e) {
      if (!camera_coupled || !camera->is_open()) {
        const std::string msg = "trigger failed: " + describe(e) + " - the run has ended; start it again";
        log()->error("product {}: {}", product_id, msg);
        set_error(msg);
        break;
      }
      if (dynamic_cast<const io::FrameError*>(&e)) {
        // The camera delivered a frame it could not use (incomplete, or not convertible): a
        // part passed it, and that trigger gets its ERROR result; the line goes on.
        QueuedFrame item;
        item.seq = frames.fetch_add(1) + 1;
        item.camera_error = describe(e);
        log()->warn("product {} frame {}: {}", product_id, item.seq, *item.camera_error);
        enqueue(std::move(item));
        camera_answered();
        continue;
      }
      // No frame came with this error, so no part is known to be there: no result.
      if (dynamic_cast<const io::CameraLost*>(&e)) {
        camera_lost(describe(e));
        continue;
      }
      // The acquisition itself failed (no buffer came back, not a bad one): whether a part
      // triggered it cannot be told, so no result is made up; the error counts toward the
      // camera's loss and shows in the run status.
      log()->warn("product {}: camera error while waiting for the trigger line: {}", product_id, describe(e));
      camera_error(describe(e));
      if (!usable.load()) continue;
      // Errors in a row back off a little, so the line does not spin; a stop is seen in a slice.
      if (grab_errors_in_a_row > 1) {
        const auto pause = std::chrono::milliseconds(std::min(1000, 50 << std::min(grab_errors_in_a_row - 2, 5)));
        const auto until = std::chrono::steady_clock::now() + pause;
        while (!trigger->stopped() && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    } catch (...) {
      const std::string msg = "trigger failed: " + describe_current() + " - the run has ended; start it again";
      log()->error("product {}: {}", product_id, msg);
      set_error(msg);
      break;
    }
    if (!event) break;
    QueuedFrame item;
    item.seq = frames.fetch_add(1) + 1;
    if (!usable.load()) {
      // A part is there and the camera is being reopened: it gets an ERROR result saying so.
      item.camera_error = lost_message();
      log()->debug("product {} frame {}: {}", product_id, item.seq, *item.camera_error);
      enqueue(std::move(item));
      continue;
    }
    bool warn = true;
    try {
      auto frame = camera->grab_frame();
      if (frame && !frame->image.empty()) {
        item.image = std::move(frame->image);
        item.receipt = std::move(frame->receipt);
        camera_answered();
      } else {
        item.camera_error = camera_name + ": no frame arrived within the camera's wait";  // quiet, not a fault
      }
    } catch (const io::CameraLost& e) {
      item.camera_error = describe(e);
      camera_lost(*item.camera_error);
      warn = false;  // the loss has its own warning
    } catch (const io::FrameError& e) {
      item.camera_error = describe(e);
      camera_answered();
    } catch (...) {
      item.camera_error = describe_current();
      camera_error(*item.camera_error);
    }
    if (item.camera_error && warn) log()->warn("product {} frame {}: {}", product_id, item.seq, *item.camera_error);
    enqueue(std::move(item));
  }
  acquisition_done.store(true);
  stop_reopening();
  try {
    trigger->close();
  } catch (...) {
    log()->warn("closing the trigger failed: {}", describe_current());
  }
  camera->close();
}

void RuntimeEngine::Run::inspect_all() noexcept {
  if (heartbeat) {
    try {
      heartbeat->start();
    } catch (...) {
      log()->error("product {}: the PLC heartbeat did not start: {}", product_id, describe_current());
    }
  }
  for (;;) {
    std::optional<QueuedFrame> item = queue.get(0.1);
    if (!item) {
      // Caught up with the frame queue: no frame is being dropped any more.
      if (dropping.exchange(false)) alarms->clear(AlarmKind::frames_dropped);
      alarms->checked(AlarmKind::frames_dropped);
      if (!acquisition_done.load()) continue;
      // The acquisition thread's last put happened before it raised the flag.
      item = queue.get(0);
      if (!item) break;
    }
    InspectionResult result;
    try {
      if (item->camera_error) {
        result = InspectionResult::error("camera", *item->camera_error);
        result.inspected_at = now_s();
        result.frame_id = item->seq;
        result.elapsed_ms = 0.0;
      } else {
        // Of a run's results only the history keeps an overlay, and only an NG or ERROR one's:
        // an OK frame renders none.
        result = inspection->inspect(product_id, item->image, item->seq, OverlayWanted::unless_ok);
      }
    } catch (...) {
      // The service promises an ERROR result instead of an exception; keep the line going anyway.
      result = InspectionResult::error("inspection", describe_current());
      result.inspected_at = now_s();
      result.frame_id = item->seq;
      result.elapsed_ms = 0.0;
    }
    // The screen follows the inspection: counted now, whatever the sinks make of it.
    inspected_one(result, item->image);
    {
      // Handing over only: the sinks' own threads send it, so no sink holds up the line.
      const stages::Timer timed(stages::Stage::delivery);
      delivery->post(std::move(result), std::move(item->image), std::move(item->receipt));
    }
  }
  if (heartbeat) heartbeat->stop();  // no beat after the run, none racing the sinks' close
  // The history writes what it holds before the run ends (bounded, see SinkDelivery::finish);
  // a PLC is not waited for beyond the drain, and what it still holds is not sent.
  delivery->finish(DELIVERY_DRAIN);
  // Nothing the run watched holds any more; only its stop by an error does.
  alarms->clear_all_but(AlarmKind::run_stopped);
  {
    std::lock_guard<std::mutex> lock(mutex);
    ended_at = now_s();
  }
  finished.store(true);
  log()->info("run of product {} ended: {} frames, {} dropped", product_id, frames.load(), queue.dropped());
}

void RuntimeEngine::Run::enqueue(QueuedFrame&& item) {
  const std::int64_t before = queue.dropped();
  queue.put(std::move(item));
  const std::int64_t dropped = queue.dropped();
  if (dropped == before) return;
  alarms->raise(AlarmKind::frames_dropped, "",
                fmt::format("{} frame{} dropped - the line triggers faster than this PC inspects", dropped,
                            dropped == 1 ? "" : "s"));
  // Raised before the flag, so the inspection thread never clears an alarm not yet raised.
  dropping.store(true);
}

void RuntimeEngine::Run::count_result(Verdict verdict) {
  (verdict == Verdict::OK ? ok : verdict == Verdict::NG ? ng : errors).fetch_add(1);
  if (verdict != Verdict::ERROR) alarms->checked(AlarmKind::errors_in_row);
  if (verdict == Verdict::ERROR) {
    const std::int64_t row = errors_in_row.fetch_add(1) + 1;
    if (row >= ERRORS_IN_ROW_ALARM)
      alarms->raise(AlarmKind::errors_in_row, "",
                    fmt::format("{} ERROR results in a row - open one to see why", row));
  } else if (errors_in_row.exchange(0) >= ERRORS_IN_ROW_ALARM) {
    alarms->clear(AlarmKind::errors_in_row);
  }
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex);
  rate.add(steady_second(now));
  if (!first_result_at) first_result_at = now;
}

void RuntimeEngine::Run::inspected_one(const InspectionResult& result, const cv::Mat& image) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    last_result = Json{{"verdict", to_string(result.verdict)}, {"score", result.score},
                       {"threshold", result.threshold},       {"module", result.module},
                       {"frame_id", result.frame_id},         {"inspected_at", result.inspected_at ? Json(*result.inspected_at) : Json()},
                       {"elapsed_ms", result.elapsed_ms}};
    if (!image.empty()) {
      last_frame = image;  // shares the pixels: the live view keeps only the newest frame
      last_frame_number = next_frame_number();
    }
  }
  count_result(result.verdict);
  inspected.fetch_add(1);
}

void RuntimeEngine::Run::delivered(const std::shared_ptr<io::FrameReceipt>& receipt) {
  // Its history line is written: the camera may now let go of the frame's source (a
  // drop-folder file).
  if (receipt) receipt->delivered();
  { std::lock_guard<std::mutex> lock(mutex); }  // a waiter has either seen the count or is waiting
  counted.notify_all();
}

RuntimeEngine::RuntimeEngine(std::shared_ptr<const SiteConfig> config,
                             std::shared_ptr<management::ProductStore> products,
                             std::shared_ptr<InspectionService> inspection,
                             std::shared_ptr<management::ResultLog> result_log,
                             std::shared_ptr<AlarmBoard> alarms)
    : products_(std::move(products)),
      inspection_(std::move(inspection)),
      result_log_(std::move(result_log)),
      alarms_(alarms ? std::move(alarms) : std::make_shared<AlarmBoard>()),
      config_(std::move(config)) {
  assert(config_ && products_ && inspection_ && result_log_);
}

RuntimeEngine::~RuntimeEngine() { stop(); }

Json RuntimeEngine::start(const std::string& product_id, std::vector<std::string> warnings) {
  std::lock_guard<std::mutex> life(life_mutex_);
  std::shared_ptr<Run> previous;
  std::shared_ptr<const SiteConfig> config;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = run_;
    config = config_;
  }
  if (previous && !previous->finished.load())
    throw RunStateError("a run of product '" + previous->product_id +
                        "' is active - stop it before starting another");
  if (previous) previous->join();  // ended on its own: its threads are done or nearly so

  const management::ProductDefinition def = products_->get(product_id);
  Json io_section = merge_io(config->io, def.io);

  auto run = std::make_shared<Run>();
  run->product_id = product_id;
  run->warnings = std::move(warnings);
  run->alarms = alarms_;
  run->inspection = inspection_;
  run->result_log = result_log_;

  Json trigger_cfg = io_section.value("trigger", Json());
  if (trigger_cfg.is_null()) trigger_cfg = Json{{"source", "software"}};
  run->trigger_source = trigger_cfg.is_object() && trigger_cfg.value("source", Json()).is_string()
                            ? trigger_cfg["source"].get<std::string>()
                            : std::string();
  // Build everything before opening anything: a bad setting then touches no device.
  run->camera = io::build_camera(io_section);
  run->camera_name = run->camera->name();
  run->reopen_when_lost = !run->camera->recovers_by_itself();
  if (const Json cam = io_section.value("camera", Json()); cam.is_object() && cam.contains("lost_after_errors")) {
    run->lost_after = io::to_int(cam["lost_after_errors"], "lost_after_errors");
    if (run->lost_after < 1)
      throw ValueError("io.camera.lost_after_errors must be at least 1, got " + std::to_string(run->lost_after));
  }
  run->trigger = io::build_trigger(trigger_cfg);
  run->software = dynamic_cast<io::SoftwareTrigger*>(run->trigger.get());
  Json sinks_cfg = io_section.contains("sinks") ? io_section["sinks"] : Json::array({Json{{"type", "record"}}});
  if (sinks_cfg.is_null()) sinks_cfg = Json::array();
  for (const auto& entry : sinks_cfg) {
    run->sinks.push_back(io::build_sink(entry));
    run->sink_labels.push_back(SinkLabel{entry["type"].get<std::string>(), Json(), false});
  }
  std::vector<std::shared_ptr<io::PlcTcpSink>> beating;
  for (std::size_t i = 0; i < run->sinks.size(); ++i) {
    auto& s = run->sinks[i];
    if (auto* record = dynamic_cast<io::RecordSink*>(s.get())) {
      record->bind_store(std::make_unique<io::ResultLogStore<management::ResultLog>>(*result_log_));
      run->sink_labels[i].record = true;
    }
    auto plc = std::dynamic_pointer_cast<io::PlcTcpSink>(s);
    if (plc) run->sink_labels[i].address = plc->host() + ":" + std::to_string(plc->port());
    if (plc && plc->reg("heartbeat_register", std::nullopt)) beating.push_back(std::move(plc));
  }
  const bool beats = !beating.empty();
  auto* coupled = dynamic_cast<io::CameraCoupledTrigger*>(run->trigger.get());
  auto* coupled_camera = dynamic_cast<io::TriggerCoupledCamera*>(run->camera.get());
  run->camera_coupled = coupled != nullptr;
  if (coupled && !coupled_camera)
    throw ValueError("trigger source '" + run->trigger_source + "' needs a camera with a trigger input, but " +
                     run->camera_name + " has none - use the software trigger with this camera");

  try {
    // Bound before the camera opens, so the camera opens straight into its trigger mode and no
    // free-run frame taken before the switch is ever inspected as a trigger.
    if (coupled) coupled->bind_camera(*coupled_camera);
    run->camera->open();
    run->trigger->open();
    for (auto& s : run->sinks) s->open();
  } catch (...) {
    run->close_all();
    throw;
  }
  {
    Run* r = run.get();
    run->delivery = std::make_shared<SinkDelivery>(
        run->sinks, run->sink_labels, alarms_, product_id,
        [r](const InspectionResult&, const cv::Mat&, const std::shared_ptr<io::FrameReceipt>& receipt) {
          r->delivered(receipt);
        });
  }
  if (beats) {
    // Each PLC sink's delivery lane writes the beat on its own connection's turn: ahead of the
    // next waiting result, or between two register writes of a slow send, so a backlog never
    // starves the PLC's watchdog and no beat interleaves with another thread's writes.
    run->heartbeat = std::make_unique<Heartbeat>(
        HEARTBEAT_INTERVAL_S, [delivery = run->delivery, count = 0LL](double) mutable {
          count = (count + 1) & io::U16_MAX;
          delivery->beat(count);
        });
  }
  // A PLC that cannot be reached does not stop the start (the sink reconnects on every send),
  // but the operator must hear of it before the first part passes undelivered.
  for (std::size_t i = 0; i < run->sinks.size(); ++i) {
    const auto* plc = dynamic_cast<const io::PlcTcpSink*>(run->sinks[i].get());
    if (plc == nullptr) continue;
    const std::string title = run->sink_labels[i].title();
    if (plc->simulated())
      run->warnings.push_back("PLC sink " + title +
                              ": no Modbus client is installed - results are only logged, the PLC gets none");
    else if (!plc->connected())
      run->warnings.push_back("PLC sink " + title +
                              " cannot be reached - the run started, but its results are not delivered until "
                              "the PLC answers; check the PLC, its address and the cable");
  }

  run->started_at = now_s();
  run->camera_since = run->started_at;
  // The line runs again. Cleared before the run's threads exist: a run that stops by an
  // error at once raises its own alarm after this, never to have it cleared by its start.
  alarms_->clear(AlarmKind::run_stopped);
  alarms_->checked(AlarmKind::run_stopped);
  Run* r = run.get();
  try {
    run->delivery->start();
  } catch (...) {
    r->close_all();
    throw;
  }
  run->acquirer = std::thread([r] { r->acquire(); });
  try {
    run->inspector = std::thread([r] { r->inspect_all(); });
  } catch (...) {
    r->trigger->stop();
    r->acquirer.join();
    r->delivery->finish(std::chrono::milliseconds(0));
    r->close_all();
    throw;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    run_ = run;
  }
  log()->info("run started: product {}, camera {}, trigger {}, {} sink(s)", product_id, run->camera_name,
              run->trigger_source, run->sinks.size());
  return status();
}

bool RuntimeEngine::stop() {
  std::lock_guard<std::mutex> life(life_mutex_);
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    run = run_;
  }
  if (!run) return false;
  const bool was_active = !run->finished.load();
  run->trigger->stop();
  // A grab in progress would otherwise wait out the camera's whole timeout (a drop folder that
  // receives nothing) before the acquisition thread sees the stop.
  run->camera->interrupt();
  // Triggers still waiting for the camera are not taken after a stop; dropped now, so the stop
  // does not wait for them and their metadata is freed.
  if (run->software) {
    if (const std::size_t dropped = run->software->discard_pending())
      log()->warn("run of product {} stopped with {} software trigger(s) still waiting: dropped", run->product_id,
                  dropped);
  }
  run->join();
  run->log_unlogged_refusals();
  if (was_active) log()->info("run of product {} stopped", run->product_id);
  return was_active;
}

bool RuntimeEngine::is_running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return run_ && !run_->finished.load();
}

void RuntimeEngine::update_config(std::shared_ptr<const SiteConfig> config) {
  assert(config);
  std::lock_guard<std::mutex> lock(mutex_);
  config_ = std::move(config);
}

std::shared_ptr<const SiteConfig> RuntimeEngine::config() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

void RuntimeEngine::Run::refused_trigger() {
  const std::int64_t count = triggers_refused.fetch_add(1) + 1;
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t last = refusal_logged_at.load();
  if (last != 0 && now - last < std::chrono::steady_clock::duration(REFUSALS_LOGGED_EVERY).count()) return;
  if (!refusal_logged_at.compare_exchange_strong(last, now)) return;  // another thread writes the line
  const std::int64_t before = refusals_logged.exchange(count);
  if (last == 0) {
    log()->warn("product {}: software trigger refused: {} (counted in the run status as triggers_refused; "
                "further refusals are logged at most every {} s)",
                product_id, io::SoftwareTrigger::backlog_full_message(), REFUSALS_LOGGED_EVERY.count());
    return;
  }
  const double since = std::chrono::duration<double>(std::chrono::steady_clock::duration(now - last)).count();
  log()->warn("product {}: {} more software trigger(s) refused in the last {:.0f} s, backlog full ({} in this run)",
              product_id, count - before, since, count);
}

void RuntimeEngine::Run::log_unlogged_refusals() {
  const std::int64_t count = triggers_refused.load();
  const std::int64_t before = refusals_logged.exchange(count);
  if (count > before)
    log()->warn("product {}: {} more software trigger(s) refused, backlog full ({} in this run)", product_id,
                count - before, count);
}

void RuntimeEngine::fire(Json metadata) {
  if (!try_fire(std::move(metadata))) throw io::TriggerBacklogFull(io::SoftwareTrigger::backlog_full_message());
}

bool RuntimeEngine::try_fire(Json metadata) {
  if (!metadata.is_null() && !metadata.is_object())
    throw TypeError("trigger metadata must be a JSON object, got " + metadata.dump());
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    run = run_;
  }
  if (!run || run->finished.load()) throw RunStateError("no run is active - start a run first");
  if (run->software == nullptr)
    throw ValueError("the active run's trigger is '" + run->trigger_source +
                     "', not 'software', so it cannot be fired by command - set io.trigger.source "
                     "to software to trigger by command");
  if (run->software->try_fire(std::move(metadata))) return true;
  run->refused_trigger();
  return false;
}

std::int64_t RuntimeEngine::wait_inspected(std::int64_t count, std::chrono::milliseconds timeout) const {
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    run = run_;
  }
  if (!run) return 0;
  auto recorded = [&] { return run->delivery ? run->delivery->recorded() : 0; };
  std::unique_lock<std::mutex> lock(run->mutex);
  run->counted.wait_for(lock, timeout, [&] { return recorded() >= count; });
  return recorded();
}

std::optional<RuntimeEngine::LiveFrame> RuntimeEngine::last_frame() const {
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    run = run_;
  }
  if (!run) return std::nullopt;
  std::lock_guard<std::mutex> lock(run->mutex);
  if (run->last_frame.empty()) return std::nullopt;
  return LiveFrame{run->last_frame, run->last_frame_number};
}

Json RuntimeEngine::status() const {
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    run = run_;
  }
  Json out;
  if (!run) {
    out = Json{{"running", false},     {"product_id", nullptr}, {"started_at", nullptr},
               {"ended_at", nullptr},  {"trigger", nullptr},    {"camera", nullptr},
               {"frames", 0},          {"inspected", 0},        {"verdicts", {{"OK", 0}, {"NG", 0}, {"ERROR", 0}}},
               {"dropped", 0},         {"sink_errors", 0},      {"triggers_refused", 0},
               {"last_result", nullptr}, {"error", nullptr},    {"errors_in_row", 0},
               {"parts_per_min", 0},   {"yield", nullptr},      {"warnings", Json::array()},
               {"deliveries", Json::array()}, {"recorded", 0}};
  } else {
    const std::int64_t ok = run->ok.load(), ng = run->ng.load(), errors = run->errors.load();
    const std::int64_t dropped = run->queue.dropped();
    const std::int64_t parts = ok + ng + errors + dropped;
    Json warnings = Json::array();
    for (const auto& w : run->warnings) warnings.push_back(w);
    std::lock_guard<std::mutex> lock(run->mutex);
    const auto now = std::chrono::steady_clock::now();
    double per_min = static_cast<double>(run->rate.count(steady_second(now)));
    // Less than a minute since the first part: the parts so far, scaled to a minute, so the
    // figure is the line's rate from its first seconds (a line started late is not diluted
    // by the idle time before).
    if (run->first_result_at) {
      const double span = std::chrono::duration<double>(now - *run->first_result_at).count();
      if (span < RateWindow::SPAN_S) per_min *= RateWindow::SPAN_S / std::max(span, 1.0);
    }
    out = Json{{"running", !run->finished.load()},
               {"product_id", run->product_id},
               {"started_at", run->started_at},
               {"ended_at", run->ended_at},
               {"trigger", run->trigger_source},
               {"camera", {{"name", run->camera_name},
                           {"state", run->camera_state},
                           {"since", run->camera_since},
                           {"attempts", run->camera_attempts},
                           {"last_error", run->camera_last_error}}},
               {"frames", run->frames.load()},
               {"inspected", run->inspected.load()},
               {"verdicts", {{"OK", ok}, {"NG", ng}, {"ERROR", errors}}},
               {"dropped", dropped},
               {"sink_errors", run->delivery ? run->delivery->failures() : 0},
               {"triggers_refused", run->triggers_refused.load()},
               {"last_result", run->last_result},
               {"error", run->error},
               {"errors_in_row", run->errors_in_row.load()},
               {"parts_per_min", std::round(per_min * 10) / 10},
               {"yield", parts > 0 ? Json(static_cast<double>(ok) / static_cast<double>(parts)) : Json()},
               {"warnings", std::move(warnings)},
               {"deliveries", run->delivery ? run->delivery->status() : Json::array()},
               {"recorded", run->delivery ? run->delivery->recorded() : 0}};
  }
  Json board = alarms_->snapshot();
  out["alarms"] = std::move(board["alarms"]);
  out["alarm_history"] = std::move(board["alarm_history"]);
  return out;
}

}  // namespace ostra::runtime
