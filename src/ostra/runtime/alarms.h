// AlarmBoard: the alarms of the line that an operator must see and acknowledge (the camera
// lost, ERROR results in a row, frames dropped, a sink failing, a run stopped by an error).
// The engine raises and clears them; the server lists them with the run status and
// acknowledges them on request, so every window shows the same list and a reload loses none.
// Any thread may call any method at any time; each call holds the board's lock only briefly and
// never waits on anything else, so the run loop can raise alarms without being held up.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "ostra/core/json.h"

namespace ostra::runtime {

enum class AlarmKind { camera_lost, errors_in_row, frames_dropped, sink_failing, run_stopped };

// "camera_lost", "errors_in_row", ...: the alarm's "kind" in the status.
const char* to_string(AlarmKind kind);

class AlarmBoard {
 public:
  // Acknowledged alarms kept for the status's "alarm_history", newest first.
  static constexpr std::size_t HISTORY_SIZE = 20;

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

  // Clears every active alarm but those of `keep` (a run that ended: nothing it watched holds
  // any more, only its stop does).
  void clear_all_but(std::optional<AlarmKind> keep);

  // Acknowledges alarm `id`: it leaves "alarms" and becomes the newest of "alarm_history".
  // Returns false for an id never raised; true for a known one, also when it was already
  // acknowledged (then nothing changes).
  bool acknowledge(std::int64_t id);

  // {"alarms": [unacknowledged, newest first], "alarm_history": [the last HISTORY_SIZE
  // acknowledged, newest first]}, each {"id", "kind", "message", "raised_at", "active",
  // "acknowledged", "acknowledged_at"}, plus "sink" on sink_failing alarms.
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
    Json sink;
    Json to_json() const;
  };
  Alarm* find_active(AlarmKind kind, const std::string& source);

  mutable std::mutex mutex_;
  // Guarded by mutex_. Newest first. Unacknowledged alarms hold at most one per kind and
  // source (raise reuses it), so the list stays as short as the line's distinct conditions.
  std::deque<Alarm> open_;
  std::deque<Alarm> history_;
  std::int64_t next_id_ = 1;
};

}  // namespace ostra::runtime
