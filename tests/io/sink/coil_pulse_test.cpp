// The shared coil pulse against a fake PLC on loopback: what goes out on the wire, and each way
// a pulse stops early.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ostra/io/coil_pulse.h"
#include "ostra/io/modbus_client.h"
#include "plc_fixture.h"

namespace ostra::io {
namespace {

struct Seen {
  int function_code;
  int address;
  int unit_id;
  bool coil_before;  // the coil's state when the request arrived
};

// A fake PLC serving unit 7 that keeps every request with the coil's state at that moment.
class PulsePlc {
 public:
  explicit PulsePlc(long long coil) : sim_("127.0.0.1", 0, 7) {
    sim_.set_request_hook([this, coil](const SimRequest& r) {
      std::lock_guard lock(mutex_);
      seen_.push_back({r.function_code, r.address, r.unit_id, sim_.get_coil(coil).value_or(false)});
      return SimAction::reply;
    });
    sim_.start();
  }
  int port() const { return sim_.port(); }
  ModbusServerSim& sim() { return sim_; }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;  // guarded by mutex_
  ModbusServerSim sim_;     // last: stopped before the members its hook uses
};

// Two Write Single Coil requests with the unit id, the coil on between them, off after.
TEST(CoilPulse, WritesOnThenOffWithTheUnitId) {
  PulsePlc plc(3);
  const CoilPulseResult r = coil_pulse("127.0.0.1", plc.port(), 7, 3, 0);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(r.message, "pulsed coil 3 on 127.0.0.1:" + std::to_string(plc.port()) + " for 0ms");
  const auto seen = plc.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.function_code, 5);
    EXPECT_EQ(s.address, 3);
    EXPECT_EQ(s.unit_id, 7);
  }
  EXPECT_FALSE(seen[0].coil_before);
  EXPECT_TRUE(seen[1].coil_before);  // the on write landed before the off write came
  EXPECT_EQ(plc.sim().get_coil(3), false);
}

// A wrong unit id gets an exception answer to the on write: no off write follows.
TEST(CoilPulse, RefusedOnWriteSendsNothingMore) {
  PulsePlc plc(0);
  const CoilPulseResult r = coil_pulse("127.0.0.1", plc.port(), 2, 0, 0);
  EXPECT_EQ(r.status, CoilPulseStatus::refused);
  EXPECT_EQ(r.message,
            "the PLC refused the write: exception 11 (Target device failed to respond)");
  EXPECT_EQ(plc.seen().size(), 1u);
}

// The connection lost before the off write: an error, not a success line; the coil stays on.
TEST(CoilPulse, LostConnectionMidPulseThrows) {
  test::RecordingPlc plc(1);
  plc.set_fault([](const SimRequest& r) { return r.index == 2 ? SimAction::drop : SimAction::reply; });
  EXPECT_THROW(coil_pulse("127.0.0.1", plc.port(), 1, 4, 0), ModbusError);
  EXPECT_EQ(plc.sim().get_coil(4), true);
}

TEST(CoilPulse, StopsBeforeTheWireWhenItCannotPulse) {
  test::RecordingPlc plc(1);
  const int closed = test::closed_port();
  EXPECT_EQ(coil_pulse("127.0.0.1", plc.port(), 1, 0, -5).message,
            "--hold-ms must be 0 or more, not -5");
  const CoilPulseResult unreachable = coil_pulse("127.0.0.1", closed, 1, 0, 0);
  EXPECT_EQ(unreachable.status, CoilPulseStatus::unreachable);
  EXPECT_EQ(unreachable.message, "cannot reach the PLC at 127.0.0.1:" + std::to_string(closed));
  {
    detail::ScopedModbusAbsence absent;
    const CoilPulseResult r = coil_pulse("127.0.0.1", plc.port(), 1, 0, 0);
    EXPECT_EQ(r.status, CoilPulseStatus::no_library);
    EXPECT_EQ(r.message, "libmodbus is not installed - no Modbus TCP client to pulse a coil with");
  }
  EXPECT_TRUE(plc.seen().empty());
}

TEST(CoilPulse, OutOfRangeArgumentsThrowBeforeAnythingIsWritten) {
  test::RecordingPlc plc(1);
  EXPECT_THROW(coil_pulse("127.0.0.1", 70000, 1, 0, 0), ValueError);
  EXPECT_THROW(coil_pulse("127.0.0.1", plc.port(), 1, 70000, 0), ModbusError);
  EXPECT_THROW(coil_pulse("127.0.0.1", plc.port(), 300, 0, 0), ModbusError);
  EXPECT_TRUE(plc.seen().empty());
}

}  // namespace
}  // namespace ostra::io
