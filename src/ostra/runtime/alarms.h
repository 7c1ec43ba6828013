// AlarmBoard: the alarms of the line that an operator must see and acknowledge (the camera
// lost, ERROR results in a row, frames dropped, a sink failing or falling behind, a run stopped
// by an error, triggers arriving while no run is active).
// The engine raises and clears them; the server lists them with the run status and
// acknowledges them on request, so every window shows the same list and a reload loses none.
// Any thread may call any method at any time; each call holds the board's lock only briefly and
// never waits on anything else, so the run loop can raise alarms without being held up.
// Kept in a file (keep_in), the board outlives a server restart: its own writer thread stores
// it after each change, off the callers' threads, and a write that fails is only logged.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ostra/core/json.h"

namespace ostra::runtime {

enum class AlarmKind {
  camera_lost,
  errors_in_row,
  frames_dropped,
  sink_failing,
  run_stopped,
  sink_behind,           // a sink that delivers, but slower than the line
  triggers_without_run,  // triggers keep coming while no run is active: parts pass uninspected
};

// "camera_lost", "errors_in_row", ...: the alarm's "kind" in the status.
const char* to_string(AlarmKind kind);

class AlarmBoard {
 public:
  // Acknowledged alarms kept for the status's "alarm_history", newest first.
  static constexpr std::size_t HISTORY_SIZE = 20;
  // Unacknowledged alarms kept at most: past it the oldest inactive one is dropped (an active
  // one never is). The board's file is read only up to MAX_FILE_BYTES.
  static constexpr std::size_t MAX_ALARMS = 200;
  static constexpr std::size_t MAX_FILE_BYTES = std::size_t{1} << 20;

  AlarmBoard() = default;
  // Ends the writer after it stored the last change (stop_keeping).
  ~AlarmBoard();
  AlarmBoard(const AlarmBoard&) = delete;
  AlarmBoard& operator=(const AlarmBoard&) = delete;

  // Keeps the board in `file` from now on. The first call reads what an earlier server stored
  // there (a missing file is an empty board) and starts the writer; the alarms read are
  // "before_restart" and not active, since nothing watches their cause any more, and stay
  // until acknowledged (at most MAX_ALARMS of them, the newest); ids go on after the highest
  // one read. What cannot be read safely - not a regular file (a FIFO, a device), a symlink
  // that leads out of the file's folder, more than MAX_FILE_BYTES, or not a board - is logged,
  // renamed to "<file>.unreadable" and never waited on, so the start stays prompt. A later
  // call (the artifacts root moved) only changes where the board is written, at once.
  // A change of what the board means (an alarm raised anew, cleared, acknowledged, checked) is
  // written by the writer thread a moment later (changes meanwhile go into the same write);
  // a new text of an alarm already active is written with the next such change. Each write
  // is whole and durable: a temporary file flushed to the disk, renamed over `file`, then the
  // folder flushed; the folder is created when missing. A failed write logs a warning and is
  // tried again at the next change.
  void keep_in(const std::filesystem::path& file);

  // Waits until the writer has stored every change made so far, then ends it; later changes
  // are no longer written. For the server's shutdown (it waits on the writer, unlike every other
  // method). Afterwards keep_in does nothing.
  void stop_keeping();

  // The condition behind an alarm starts or still holds. `source` tells apart the alarms of
  // one kind that can hold at once (a sink's "plc_tcp 127.0.0.1:502"); empty for the others.
  // `sink`: the {"type", "address"} of a sink_failing alarm, null for the others.
  // One alarm per condition: while an alarm of the same kind and source is active (even when
  // acknowledged) only its message changes; one that is not active any more but still waits
  // for its acknowledgement becomes active again with the new message (same id, same
  // raised_at); otherwise a new alarm with the next id is raised. Returns the alarm's id.
  std::int64_t raise(AlarmKind kind, const std::string& source, const std::string& message,
                     const Json& sink = nullptr);

  // The condition has ended: the active alarm of this kind and source (acknowledged or not)
  // turns inactive, and stays listed until acknowledged. Nothing active: does nothing.
  void clear(AlarmKind kind, const std::string& source = {});

  // The condition behind alarms of this kind and source was checked in this server's run and
  // does not hold (the camera grabbed a frame, the PLC answered): an alarm read from an earlier
  // server's file (before_restart) is no longer shown as unchecked: it stays listed as a
  // cleared alarm (not active) until acknowledged, so the operator still learns it happened.
  // Cheap when there is none, so the line may call it for every frame or delivery.
  void checked(AlarmKind kind, const std::string& source = {});

  // Clears every active alarm but those of `keep` (a run that ended: nothing it watched holds
  // any more, only its stop does).
  void clear_all_but(std::optional<AlarmKind> keep);

  // Acknowledges alarm `id`: it leaves "alarms" and becomes the newest of "alarm_history".
  // Returns false for an id never raised; true for a known one, also when it was already
  // acknowledged (then nothing changes).
  bool acknowledge(std::int64_t id);

  // {"alarms": [unacknowledged, newest first], "alarm_history": [the last HISTORY_SIZE
  // acknowledged, newest first]}, each {"id", "kind", "message", "raised_at", "active",
  // "acknowledged", "acknowledged_at", "before_restart"}, plus "sink" on sink_failing and sink_behind alarms.
  // "before_restart": read from the file of a server that ran before this one (keep_in), and
  // not raised again since.
  Json snapshot() const;

 private:
  struct Alarm {
    std::int64_t id = 0;
    AlarmKind kind = AlarmKind::camera_lost;
    std::string source;
    std::string message;
    double raised_at = 0.0;
    bool active = true;
    std::optional<double> acknowledged_at;
    bool before_restart = false;
    Json sink;
    Json to_json() const;
  };
  Alarm* find_active(AlarmKind kind, const std::string& source);
  // Drops the oldest inactive unacknowledged alarms past MAX_ALARMS. Needs mutex_.
  void trim();
  // The board as its file holds it (the snapshot's lists with each alarm's source, and next_id).
  Json stored() const;
  void restore(const Json& doc);
  // Tells the writer the board changed. Called without mutex_ held.
  void changed();
  void write_loop();
  void write(const std::filesystem::path& file) const;

  mutable std::mutex mutex_;
  // Guarded by mutex_. Newest first. Unacknowledged alarms hold at most one per kind and
  // source (raise reuses it), so the list stays as short as the line's distinct conditions.
  std::deque<Alarm> open_;
  std::deque<Alarm> history_;
  std::int64_t next_id_ = 1;
  // Alarms listed with before_restart set; written under mutex_, read without it by checked().
  std::atomic<int> unchecked_{0};

  // The writer's state, guarded by keep_mutex_ (never taken while waiting for mutex_ or the
  // reverse: the writer takes a snapshot after releasing it).
  std::mutex keep_mutex_;
  std::condition_variable keep_cv_;
  std::filesystem::path file_;    // empty: the board is not kept
  std::uint64_t changes_ = 0;     // changes made
  std::uint64_t written_ = 0;     // changes in the last write
  // An alarm's text changed since the last write (set under mutex_, taken by the writer).
  std::atomic<bool> texts_changed_{false};
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace ostra::runtime
