// Shared by the trigger and sink tests: a fake PLC on a free loopback port that records the
// requests it serves, and a port on which nobody listens.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "ostra/io/sink/modbus_sim.h"

namespace ostra::io::test {

// A started fake PLC on 127.0.0.1 with a system-chosen port. Every request it serves is kept
// as (function code, address); `fault`, when set, decides per request (the request hook).
class RecordingPlc {
 public:
  explicit RecordingPlc(long long unit = 1, long long port = 0) : sim_("127.0.0.1", port, unit) {
    sim_.set_request_hook([this](const SimRequest& r) {
      std::function<SimAction(const SimRequest&)> fault;
      {
        std::lock_guard lock(mutex_);
        seen_.emplace_back(r.function_code, r.address);
        fault = fault_;
      }
      return fault ? fault(r) : SimAction::reply;
    });
    sim_.start();
  }

  ModbusServerSim& sim() { return sim_; }
  int port() const { return sim_.port(); }

  std::vector<std::pair<int, int>> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }
  void set_fault(std::function<SimAction(const SimRequest&)> f) {
    std::lock_guard lock(mutex_);
    fault_ = std::move(f);
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, int>> seen_;                 // guarded by mutex_
  std::function<SimAction(const SimRequest&)> fault_;     // guarded by mutex_
  ModbusServerSim sim_;  // last: stopped first, before the members its hook uses
};

// A loopback port that refuses connections (a fake PLC served on it and stopped).
inline int closed_port() {
  ModbusServerSim s("127.0.0.1", 0, 1);
  s.start();
  const int p = s.port();
  s.stop();
  return p;
}

}  // namespace ostra::io::test
