/*
 * Polls one coil and compares each good reading with the one before it to find an edge.
 * wait_for_trigger reads through read_bit, replaces the client through reconnect after a failure,
 * and pauses on the stop event so that a stop cuts the pause short. The client is swapped, used
 * and dropped under client_mutex_, while the previous level needs no lock because the waiting
 * thread owns it.
 */
#include "ostra/io/trigger/coil_trigger.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "ostra/core/logging.h"
#include "ostra/io/modbus_names.h"

namespace ostra::io {

namespace {
std::shared_ptr<spdlog::logger> log() {
  static const auto logger = get_logger("ostra.trigger.coil");
  return logger;
}
}  // namespace

CoilTrigger::CoilTrigger(Json params) : TriggerSource(std::move(params)) {}

// The base destructor cannot reach this override any more, so the client has to be closed here.
CoilTrigger::~CoilTrigger() { close(); }

std::string CoilTrigger::host() const { return params.get_text("host", "127.0.0.1"); }
long long CoilTrigger::port() const { return params.get_int("port", 502); }
long long CoilTrigger::unit_id() const { return params.get_int("unit_id", 1); }

long long CoilTrigger::coil() const {
  if (params.contains("coil")) return params.get_int("coil", 0);
  return params.get_int("bit", 0);
}

double CoilTrigger::poll_s() const {
  const double s = params.get_float("poll_ms", 20.0) / 1000.0;
  // NaN compares false with everything and needs its own test. A poll_ms of 0.5 gives 0.0005 and
  // is raised to 0.001.
  return s < 0.001 || std::isnan(s) ? 0.001 : s;
}

std::string CoilTrigger::edge() const { return params.get_word("edge", "rising"); }

std::unique_ptr<ModbusClient> CoilTrigger::make_client() const {
  return std::make_unique<ModbusClient>(host(), port(), params.get_float("timeout_s", 1.0));
}

bool CoilTrigger::try_connect() {
  if (!client_) return false;
  return client_->connect();
}

bool CoilTrigger::reconnect() {
  auto fresh = make_client();  // a setting that does not convert fails here, before the swap
  // The lock stays held through the connect attempt, so a close() from another thread waits until
  // that attempt ends.
  std::lock_guard lock(client_mutex_);
  if (client_) client_->close();
  client_ = std::move(fresh);
  return try_connect();
}

void CoilTrigger::open() {
  TriggerSource::open();
  if (!modbus_client_available()) {
    // throw_with_nested attaches the exception being handled, so the cause is thrown and caught on
    // the spot to give it one.
    try {
      throw RuntimeError(std::string(modbus_library_name()) + " is not available in this build");
    } catch (...) {
      std::throw_with_nested(TriggerError(std::string(modbus_library_name()) +
                                          " is not installed, so CoilTrigger cannot be used"));
    }
  }
  auto fresh = make_client();
  bool connected = false;
  {
    std::lock_guard lock(client_mutex_);
    if (client_) client_->close();
    client_ = std::move(fresh);
    connected = try_connect();
  }
  if (!connected)
    log()->warn("CoilTrigger: cannot connect to {}:{} - will retry while polling", host(), port());
  prev_.reset();
}

std::optional<bool> CoilTrigger::read_bit() {
  std::lock_guard lock(client_mutex_);
  if (!client_) return std::nullopt;
  ModbusResponse r;
  try {
    r = client_->read_coils(coil(), 1, unit(unit_id()));
  } catch (const std::exception& e) {
    log()->debug("코일 읽기 실패: {}", describe(e));
    return std::nullopt;
  }
  // An answer without bits counts as a failed read, which also keeps front() off an empty
  // container.
  if (r.is_error() || r.bits.empty()) return std::nullopt;
  return r.bits.front();
}

std::optional<TriggerEvent> CoilTrigger::wait_for_trigger() {
  while (!stop_.is_set()) {
    const std::optional<bool> level = read_bit();
    if (!level) {
      // The result is ignored because the next read_bit shows whether the link works again.
      reconnect();
      if (stop_.wait(std::max(poll_s(), 0.2))) return std::nullopt;
      continue;
    }
    const std::optional<bool> previous = prev_;
    // Stored before the edge test, so a returned event leaves the new level behind: with "rising"
    // and readings 0, 1, 1 the second fires and the third does not.
    prev_ = level;
    if (previous) {
      const std::string e = edge();
      const bool fire = (e == "rising" && !*previous && *level) ||
                        (e == "falling" && *previous && !*level);
      if (fire) {
        Json m = Json::object();
        m["coil"] = coil();
        m["edge"] = edge();
        return next_event(std::move(m));
      }
    }
    if (stop_.wait(poll_s())) return std::nullopt;
  }
  return std::nullopt;
}

void CoilTrigger::close() {
  TriggerSource::close();
  std::lock_guard lock(client_mutex_);
  if (client_) {
    client_->close();
    client_.reset();
  }
}

}  // namespace ostra::io
