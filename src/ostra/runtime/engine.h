// RuntimeEngine: the run loop of the inspection line. A run inspects one product: it builds the
// camera, the trigger and the result sinks from the site's `io` section merged with the
// product's own I/O overrides, then one acquisition thread waits on the trigger and grabs a
// frame for each trigger into a bounded frame queue (4 deep, dropping the oldest frame when
// full), and one inspection thread inspects each queued frame and hands the result to the
// sinks, each of which sends it on its own thread (runtime/delivery.h): the inspection never
// waits for a sink, a PLC that does not answer costs each result one look at its link, and a
// PLC slower than the line gets the newest results it can take, each at most its `timeout_s`
// old. Each result's history line is written within about the slowest PLC's `timeout_s` of
// the inspection, naming each sink that did not deliver it; only a history write that hangs
// past the history lane's bounds (SinkDelivery::HISTORY_DEPTH results, HISTORY_BYTES of
// pictures) loses lines, which are counted and alarmed. The counts, the rate, the last result
// and the live frame follow the inspection, not the sinks. While a run is active, every PLC
// sink with a `heartbeat_register` gets a counter written into it once a second, ahead of any
// queued result (and between the register writes of a slow send). At most one run is active
// per engine.
//
// A frame that comes with a receipt (the drop-folder camera's) has it answered once the frame's
// history line is written (in a run without a history sink: once every sink had the result):
// only then is the file moved or deleted. Frames still queued in the camera at the end of a
// run, dropped from the frame queue, or whose line was not written leave their files in place.
//
// Camera loss and recovery. A camera is lost when it says its device is gone (CameraLost: a
// GenICam device unplugged, powered off or no longer answering), or after `lost_after_errors`
// grab errors in a row (io.camera.lost_after_errors, default 3; a grab that simply finds no
// frame in time is a quiet camera, never an error, and one unusable frame, FrameError, is the
// camera answering). On a loss: one warning; an ERROR result for the trigger in hand when a
// part is known to be there (software or coil trigger), none when the camera is the trigger
// (hardware line: no part to judge); then the camera is closed and opened again after 1 s, 2 s,
// 4 s, ... up to every 30 s (each attempt a debug line, every 10th an info line) until it opens
// or the run stops. Meanwhile every software or coil trigger gets an ERROR result "camera <name>
// is lost ... - this part was not inspected", and a hardware-line run produces no results. The
// file cameras (replay, drop folder) get over a lost folder by themselves: they are never
// reopened, their per-trigger errors go on, and only the state says "lost". Recovery is one
// info line with the outage's length.
//
// Alarms. The engine raises on its AlarmBoard (runtime/alarms.h), and clears when the condition
// ends: "camera_lost" for a camera loss (until it answers again), "errors_in_row" once
// ERRORS_IN_ROW_ALARM results in a row are ERROR (until a result is not), "frames_dropped" when
// the frame queue drops a frame (until the inspection has caught up with the queue),
// "sink_failing" for each sink that fails a result, naming its type and address, or the
// history that lost lines (until it has delivered for a calm spell), "sink_behind" for a sink
// that falls behind the line, saying how long its results wait (runtime/delivery.h), and
// "run_stopped" when a run ends on its own (until the next start).
// The end of a run clears every alarm but "run_stopped". The board outlives the runs and is
// handed on to a new engine that replaces this one, so no unacknowledged alarm is lost.
// Every public method may be called from any thread at any time; start and stop are serialised
// among themselves, status and fire never wait for a camera or a sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ostra/config/config.h"
#include "ostra/core/errors.h"
#include "ostra/core/json.h"
#include "ostra/runtime/alarms.h"

namespace ostra {
class InspectionService;
namespace management {
class ProductStore;
class ResultLog;
}  // namespace management
}  // namespace ostra

namespace ostra::runtime {

// The engine is in the wrong state for the call: a run is already active (start), or no run is
// active (fire). The server answers it with 409 Conflict.
class RunStateError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// The I/O section of a run: the site's `io` section with the product's `io` overrides applied.
//   - camera, trigger: when the product names another `driver` (camera) or `source` (trigger)
//     than the site, the product's entry replaces the site's whole; otherwise the site's entry
//     is kept and the product's `params` keys are laid over the site's `params` key by key
//     (the product's value wins; a product value of null removes the key).
//   - sinks: a product `sinks` list replaces the site's list whole (sinks have no names to
//     merge by).
//   - any other key: the product's value replaces the site's.
// Absent or null sections count as empty. Throws ValueError when either section, or a camera or
// trigger entry or its params, is not a map, or `sinks` is not a list.
Json merge_io(const Json& site_io, const Json& product_io);

class RuntimeEngine {
 public:
  // Frame queue of a run: depth and policy (see runtime/backpressure.h).
  static constexpr int QUEUE_DEPTH = 4;
  static constexpr const char* QUEUE_POLICY = "drop_oldest";
  // ERROR results in a row that raise the "errors_in_row" alarm.
  static constexpr long long ERRORS_IN_ROW_ALARM = 5;

  // Keeps the four objects for its whole life; nothing is built or opened until start.
  // None of them may be null. `alarms`: the board to raise alarms on (the replaced engine's,
  // so its alarms stay listed); null makes a new one.
  RuntimeEngine(std::shared_ptr<const SiteConfig> config,
                std::shared_ptr<management::ProductStore> products,
                std::shared_ptr<InspectionService> inspection,
                std::shared_ptr<management::ResultLog> result_log,
                std::shared_ptr<AlarmBoard> alarms = nullptr);
  // Stops an active run (as stop). Never throws.
  ~RuntimeEngine();
  RuntimeEngine(const RuntimeEngine&) = delete;
  RuntimeEngine& operator=(const RuntimeEngine&) = delete;

  // Starts a run of `product_id`: reads its definition, merges the I/O section (merge_io),
  // builds and opens the camera (io.camera), the trigger (io.trigger; "software" when absent)
  // and the sinks (io.sinks; when the merged section has no `sinks` key at all, one "record"
  // sink, so that a site without a sinks section still keeps its history), hands every record
  // sink the result log, binds a camera-coupled trigger to the camera before the camera opens
  // (so no frame of the camera's previous trigger mode becomes a trigger), and starts the loop.
  // A FrameError that reaches the loop through a camera-coupled trigger becomes that trigger's
  // ERROR result (module "camera"); other camera errors there count toward a loss (above) and
  // give no result; the run goes on. A run ends on its own only when its trigger fails
  // otherwise. io.camera.lost_after_errors must be a whole number of at least 1 (ValueError).
  // `warnings`: what the caller found before the start and let pass (an untaught module); the
  // run keeps them, adds one for each PLC sink that cannot be reached once the sinks are open
  // (the run starts anyway and delivers once the PLC answers), and lists them in the status.
  // Returns the status (as status()).
  // Throws RunStateError when a run is active; ValueError for an unusable product id or I/O
  // section (unknown driver, source or sink type; a camera-coupled trigger with a camera that
  // has no trigger input); KeyError when the product does not exist; what the devices' open
  // throws (CameraError, TriggerError, SinkError from a strict PLC sink). When it throws,
  // whatever it had opened is closed again and no run is active.
  Json start(const std::string& product_id, std::vector<std::string> warnings = {});

  // Ends the active run: stops the trigger, cuts short a grab the camera waits in (the part
  // it waited for gets no frame), lets the inspection thread finish the frames already
  // queued, gives the sinks half a second to deliver what they hold (what a PLC still holds
  // then is not sent, and a send in progress "may or may not have arrived"; the history lines
  // say so; nothing is kept to be sent later), waits up to 10 s for the history to write its
  // lines, closes the sinks, the trigger and the camera, and joins both threads.
  // Returns whether a run was active (one that ended on its own counts as not active).
  // Never throws.
  bool stop();

  // True while a run is active: from a successful start until stop, or until the run ends on
  // its own (its trigger failed for good).
  bool is_running() const;

  // The configuration of the next start; a run in progress keeps the I/O it started with.
  void update_config(std::shared_ptr<const SiteConfig> config);
  std::shared_ptr<const SiteConfig> config() const;

  // Hands `metadata` (a JSON object, or null for an empty one) to the active run's software
  // trigger. Throws RunStateError "no run is active ..." when none is; ValueError naming the
  // trigger source when the run's trigger is not a software trigger; TypeError for metadata
  // that is not an object; io::TriggerBacklogFull when the trigger's backlog is full (counted
  // in the status's "triggers_refused"; logged at most every few seconds). A stop drops the
  // triggers still waiting (logged).
  void fire(Json metadata);
  // The same, but a full backlog returns false (counted and logged alike) instead of throwing.
  bool try_fire(Json metadata);

  // The engine's state, one JSON object:
  //   {"running", "product_id", "started_at", "ended_at", "trigger", "camera",
  //    "frames" (triggers taken), "inspected" (results of the inspection, counted as each is
  //    handed to the sinks), "verdicts":
  //    {"OK", "NG", "ERROR"}, "dropped",
  //    "sink_errors", "triggers_refused", "last_result", "error", "errors_in_row",
  //    "parts_per_min", "yield", "warnings", "deliveries", "recorded", "alarms", "alarm_history"}
  // of the active run, or of the last run after it ended (its counters stay readable); the
  // fields are null / zero / empty before the first run. "errors_in_row": ERROR results in a
  // row at the newest result. "parts_per_min": the results of the last 60 s; less than a
  // minute after the run's first result, the results so far scaled to a minute (a rate from
  // the first seconds, with at least 1 s as the time); 0 once nothing came for 60 s.
  // "deliveries": one entry per sink (SinkDelivery::status: queued, delivered, failed,
  // queue_full, link, too_late, waiting_s, queued_bytes, pictures_dropped), [] before the first
  // run. "recorded": results whose history line is settled (written, or counted as lost). "yield": OK / (OK + NG + ERROR + dropped),
  // a dropped frame being a part without a verdict; null while that sum is 0. "warnings": the
  // run's start warnings (see start), [] when none. "alarms" and "alarm_history": the board's
  // (AlarmBoard::snapshot), also before the first run. "last_result" holds verdict, score,
  // threshold, module, frame_id, inspected_at and elapsed_ms of the newest result; "error"
  // the message that ended a run on its own.
  // "camera" (null before the first run): {"name" (the driver class, "GentlCamera"),
  //   "state": "ok" | "lost" (not answering, not yet tried again) | "reopening" (being opened
  //   again; a file camera never is), "since" (epoch seconds: the run's start or the recovery
  //   for "ok", the start of the outage for "lost" and "reopening"), "attempts" (reopen
  //   attempts in this outage; 0 when "ok"), "last_error" (the newest camera failure, null
  //   when none)}. Never throws.
  Json status() const;

  // The frame of the newest result of the active or last run (shared, not copied: treat it as
  // read-only) and its number, which no other frame of this process has (so a reader may keep
  // what it made of a frame, such as its JPEG, by the number); none before the first result.
  // Never throws; never waits on the run loop longer than a copy of the frame's header.
  struct LiveFrame {
    cv::Mat image;
    std::uint64_t number = 0;
  };
  std::optional<LiveFrame> last_frame() const;

  // Waits until the current run (or the last one) has settled the history lines of `count`
  // results (the status's "recorded"), at most `timeout`; returns that count then (0 before
  // the first run). For callers that fire one trigger and wait for its result, history line
  // included, without polling status(). Never throws.
  std::int64_t wait_inspected(std::int64_t count, std::chrono::milliseconds timeout) const;

  // The board this engine raises its alarms on; the same object for the engine's whole life.
  const std::shared_ptr<AlarmBoard>& alarms() const { return alarms_; }

  struct Run;  // one run's devices, threads and counters (engine.cpp)

 private:
  // Constant after construction.
  const std::shared_ptr<management::ProductStore> products_;
  const std::shared_ptr<InspectionService> inspection_;
  const std::shared_ptr<management::ResultLog> result_log_;
  const std::shared_ptr<AlarmBoard> alarms_;

  std::mutex life_mutex_;  // serialises start and stop (a start never meets a half-closed run)

  mutable std::mutex mutex_;  // guards config_ and run_ (held only briefly)
  std::shared_ptr<const SiteConfig> config_;
  std::shared_ptr<Run> run_;  // the active run, or the last one after it ended
};

}  // namespace ostra::runtime
