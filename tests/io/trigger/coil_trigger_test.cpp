// The coil edge trigger against a fake PLC on loopback: edges from scripted reads, real
// pulses, an outage of the PLC, and the settings it reads.
#include <atomic>
#include <cctype>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "io/sink/plc_fixture.h"
#include "ostra/core/logging.h"
#include "ostra/io/modbus_client.h"
#include "ostra/io/trigger/coil_trigger.h"
#include "support/support.h"

namespace ostra::io {
namespace {

using test::closed_port;
using test::RecordingPlc;
using Clock = std::chrono::steady_clock;
constexpr int kReadCoils = 1;

std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

Json params_for(int port, Json extra = Json::object()) {
  Json p = {{"host", "127.0.0.1"}, {"port", port}, {"timeout_s", 0.5}, {"poll_ms", 1}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

// Runs wait_for_trigger on a thread of its own, collecting events until stopped.
class Runner {
 public:
  explicit Runner(CoilTrigger& t) : t_(t), thread_([this] { loop(); }) {}
  ~Runner() { finish(); }
  void finish() {
    t_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<TriggerEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  std::vector<long long> read_index_at_event() {
    std::lock_guard lock(mutex_);
    return at_;
  }
  std::atomic<long long> reads{0};

 private:
  void loop() {
    while (auto ev = t_.wait_for_trigger()) {
      std::lock_guard lock(mutex_);
      events_.push_back(*ev);
      at_.push_back(reads.load());
    }
  }
  CoilTrigger& t_;
  std::mutex mutex_;
  std::vector<TriggerEvent> events_;
  std::vector<long long> at_;
  std::thread thread_;
};

// The coil takes the scripted level just before each read is answered; the trigger should
// fire exactly at the reads where the configured edge shows.
TEST(CoilTrigger, ScriptedLevelsFireAtTheirEdges) {
  const bool script[] = {false, false, true, true, false, true};
  struct Case {
    std::string edge;
    std::vector<long long> fire_at;
  } cases[] = {{"rising", {3, 6}}, {"RISING", {3, 6}}, {"Falling", {5}}, {"both", {}}, {"", {}}};
  for (const Case& c : cases) {
    RecordingPlc plc;
    std::atomic<long long> reads{0};
    plc.set_fault([&](const SimRequest& r) {
      if (r.function_code == kReadCoils) {
        const long long n = ++reads;
        plc.sim().set_coil(0, n <= 6 ? script[n - 1] : script[5]);
      }
      return SimAction::reply;
    });
    CoilTrigger t(params_for(plc.port(), {{"edge", c.edge}}));
    t.open();
    std::vector<long long> fired;
    std::thread waiter([&] {
      while (auto ev = t.wait_for_trigger()) {
        fired.push_back(reads.load());
        EXPECT_EQ(ev->metadata, (Json{{"coil", 0}, {"edge", lower(c.edge)}}));
      }
    });
    ASSERT_TRUE(ostra::test::wait_until([&] { return reads.load() >= 9; }, std::chrono::seconds(5)));
    t.stop();
    waiter.join();
    t.close();
    EXPECT_EQ(fired, c.fire_at) << "edge '" << c.edge << "'";
  }
}

// A coil already on at the first read after open does not fire; it needs to go off first.
TEST(CoilTrigger, FirstReadOnlySetsTheLevel) {
  RecordingPlc plc;
  plc.sim().set_coil(5, true);
  CoilTrigger t(params_for(plc.port(), {{"coil", 5}, {"bit", 3}}));
  t.open();
  Runner run(t);
  ASSERT_TRUE(ostra::test::wait_until([&] { return plc.seen().size() >= 5; }, std::chrono::seconds(5)));
  EXPECT_EQ(run.count(), 0u);
  plc.sim().set_coil(5, false);
  ASSERT_TRUE(ostra::test::wait_until([&] { return plc.seen().size() >= 12; }, std::chrono::seconds(5)));
  plc.sim().set_coil(5, true);
  ASSERT_TRUE(ostra::test::wait_until([&] { return run.count() == 1; }, std::chrono::seconds(5)));
  run.finish();
  EXPECT_EQ(run.events()[0].metadata, (Json{{"coil", 5}, {"edge", "rising"}}));
  for (auto [fc, addr] : plc.seen()) EXPECT_EQ(addr, 5);
}

TEST(CoilTrigger, SettingsAndTheirDefaults) {
  CoilTrigger d;
  EXPECT_EQ(d.host(), "127.0.0.1");
  EXPECT_EQ(d.port(), 502);
  EXPECT_EQ(d.unit_id(), 1);
  EXPECT_EQ(d.coil(), 0);
  EXPECT_DOUBLE_EQ(d.poll_s(), 0.02);
  EXPECT_EQ(d.edge(), "rising");
  EXPECT_EQ(CoilTrigger(Json{{"bit", 3}}).coil(), 3);
  EXPECT_EQ(CoilTrigger(Json{{"coil", "5"}, {"bit", 3}}).coil(), 5);
  EXPECT_THROW(CoilTrigger(Json{{"coil", nullptr}, {"bit", 3}}).coil(), TypeError);
  const std::pair<Json, double> polls[] = {{0, 0.001}, {-5, 0.001}, {0.5, 0.001}, {100, 0.1}, {"500", 0.5}};
  for (const auto& [ms, s] : polls) EXPECT_DOUBLE_EQ(CoilTrigger(Json{{"poll_ms", ms}}).poll_s(), s) << ms.dump();
}

// 50 real pulses of 100 ms at a 20 ms poll give exactly 50 events.
TEST(CoilTrigger, FiftyPulsesGiveFiftyEvents) {
  RecordingPlc plc;
  CoilTrigger t(params_for(plc.port(), {{"poll_ms", 20}}));
  t.open();
  Runner run(t);
  ASSERT_TRUE(ostra::test::wait_until([&] { return plc.seen().size() >= 2; }, std::chrono::seconds(5)));
  // Each level is held for its time and, on a loaded machine, until the trigger has surely
  // read it: a read in flight when the level changed may still see the old one, so wait for
  // two reads after the change.
  auto hold = [&](bool level, int ms) {
    const size_t before = plc.seen().size();
    plc.sim().set_coil(0, level);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return ostra::test::wait_until([&] { return plc.seen().size() >= before + 2; },
                                   std::chrono::seconds(5));
  };
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(hold(true, 100)) << "pulse " << i;
    ASSERT_TRUE(hold(false, 60)) << "pulse " << i;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  run.finish();
  EXPECT_EQ(run.count(), 50u);
}

// The PLC goes away for 2 s mid-run: no error escapes, the trigger reconnects by itself and
// fires for the level it finds on (the level from before the outage still counts), and stop
// returns within 0.2 s + timeout_s.
TEST(CoilTrigger, RecoversFromAnOutageAndStopsPromptly) {
  auto plc = std::make_unique<RecordingPlc>();
  const int port = plc->port();
  CoilTrigger t(params_for(port, {{"poll_ms", 20}, {"timeout_s", 0.2}}));
  t.open();
  std::atomic<bool> escaped{false};
  std::atomic<int> events{0};
  std::thread waiter([&] {
    try {
      while (t.wait_for_trigger()) ++events;
    } catch (...) {
      escaped = true;
    }
  });
  ASSERT_TRUE(ostra::test::wait_until([&] { return plc->seen().size() >= 3; }, std::chrono::seconds(5)));
  plc.reset();  // the PLC is gone
  std::this_thread::sleep_for(std::chrono::seconds(2));
  plc = std::make_unique<RecordingPlc>(1, port);  // back, with the coil already on
  plc->sim().set_coil(0, true);
  EXPECT_TRUE(ostra::test::wait_until([&] { return events.load() == 1; }, std::chrono::seconds(5)));
  EXPECT_FALSE(escaped.load());

  // Stop while the link is down again, so the wait may be inside a back-off or a read.
  plc.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const auto t0 = Clock::now();
  t.stop();
  waiter.join();
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(200 + 200 + 100));
  EXPECT_FALSE(escaped.load());
  EXPECT_FALSE(t.wait_for_trigger());  // after stop: at once
  t.close();
  t.close();
}

TEST(CoilTrigger, UnreachablePlcAtOpenIsOnlyAWarning) {
  const int port = closed_port();
  LogCapture cap;
  CoilTrigger t(params_for(port));
  t.open();
  const auto warn = cap.messages("ostra.trigger.coil", spdlog::level::warn);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0], "CoilTrigger: cannot connect to 127.0.0.1:" + std::to_string(port) +
                         " - will retry while polling");
  t.close();
}

// An address the PLC does not have (an exception answer) or one that does not convert: every
// read fails, nothing fires, the trigger goes on polling until stopped.
TEST(CoilTrigger, FailingReadsNeverFire) {
  RecordingPlc plc;
  for (Json coil : {Json(20000), Json("abc"), Json(70000)}) {
    plc.clear();
    LogCapture cap;
    CoilTrigger t(params_for(plc.port(), {{"coil", coil}, {"poll_ms", 1}}));
    t.open();
    Runner run(t);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    run.finish();
    EXPECT_EQ(run.count(), 0u) << coil.dump();
    if (coil == 20000) {
      EXPECT_GE(plc.seen().size(), 2u);  // read, back-off 0.2 s, read again
      EXPECT_LE(plc.seen().size(), 4u);
      EXPECT_TRUE(cap.messages("ostra.trigger.coil", spdlog::level::debug).empty());
    } else {
      EXPECT_TRUE(plc.seen().empty());  // refused before it went out
      const auto dbg = cap.messages("ostra.trigger.coil", spdlog::level::debug);
      ASSERT_FALSE(dbg.empty());
      EXPECT_EQ(dbg[0].rfind("코일 읽기 실패: ", 0), 0u) << dbg[0];
    }
  }
}

TEST(CoilTrigger, WithoutModbusOpenRefuses) {
  detail::ScopedModbusAbsence absent;
  CoilTrigger t;
  try {
    t.open();
    FAIL() << "open should raise";
  } catch (const TriggerError& e) {
    EXPECT_EQ(std::string(e.what()), "libmodbus is not installed, so CoilTrigger cannot be used");
  }
  t.close();
}

}  // namespace
}  // namespace ostra::io
