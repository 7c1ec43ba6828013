#include "ostra/runtime/alarms.h"

#include <algorithm>
#include <chrono>

namespace ostra::runtime {

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

const char* to_string(AlarmKind kind) {
  switch (kind) {
    case AlarmKind::camera_lost: return "camera_lost";
    case AlarmKind::errors_in_row: return "errors_in_row";
    case AlarmKind::frames_dropped: return "frames_dropped";
    case AlarmKind::sink_failing: return "sink_failing";
    case AlarmKind::run_stopped: return "run_stopped";
  }
  return "unknown";
}

Json AlarmBoard::Alarm::to_json() const {
  Json out{{"id", id},
           {"kind", to_string(kind)},
           {"message", message},
           {"raised_at", raised_at},
           {"active", active},
           {"acknowledged", acknowledged_at.has_value()},
           {"acknowledged_at", acknowledged_at ? Json(*acknowledged_at) : Json()}};
  if (kind == AlarmKind::sink_failing) out["sink"] = sink;
  return out;
}

AlarmBoard::Alarm* AlarmBoard::find_active(AlarmKind kind, const std::string& source) {
  for (auto* list : {&open_, &history_})
    for (auto& a : *list)
      if (a.active && a.kind == kind && a.source == source) return &a;
  return nullptr;
}

std::int64_t AlarmBoard::raise(AlarmKind kind, const std::string& source, const std::string& message,
                               const Json& sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Alarm* a = find_active(kind, source)) {
    a->message = message;
    return a->id;
  }
  for (auto& a : open_) {
    if (a.kind == kind && a.source == source) {
      a.active = true;
      a.message = message;
      return a.id;
    }
  }
  Alarm a;
  a.id = next_id_++;
  a.kind = kind;
  a.source = source;
  a.message = message;
  a.raised_at = now_s();
  a.sink = sink;
  open_.push_front(std::move(a));
  return open_.front().id;
}

void AlarmBoard::clear(AlarmKind kind, const std::string& source) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Alarm* a = find_active(kind, source)) a->active = false;
}

void AlarmBoard::clear_all_but(std::optional<AlarmKind> keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto* list : {&open_, &history_})
    for (auto& a : *list)
      if (!keep || a.kind != *keep) a.active = false;
}

bool AlarmBoard::acknowledge(std::int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = std::find_if(open_.begin(), open_.end(), [id](const Alarm& a) { return a.id == id; });
  // Alarms leave the open list only by acknowledgement, so every other id below next_id_ was
  // acknowledged already, also one that has since left the short history.
  if (it == open_.end()) return id >= 1 && id < next_id_;
  Alarm a = std::move(*it);
  open_.erase(it);
  a.acknowledged_at = now_s();
  history_.push_front(std::move(a));
  if (history_.size() > HISTORY_SIZE) history_.pop_back();
  return true;
}

Json AlarmBoard::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Json open = Json::array();
  for (const auto& a : open_) open.push_back(a.to_json());
  Json history = Json::array();
  for (const auto& a : history_) history.push_back(a.to_json());
  return Json{{"alarms", std::move(open)}, {"alarm_history", std::move(history)}};
}

}  // namespace ostra::runtime
