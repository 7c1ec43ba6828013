// A line at 10 Hz for 15 s whose PLC goes silent twice, in each of the ways a plant meets it:
// it hangs (accepts, never answers), it is powered off behind a switch (connects time out), or
// it goes away (the port refuses). Between the outages the fake PLC comes back on the same
// port. Whatever the PLC does, no frame is dropped, every trigger gets its history line, the
// lines of the results the PLC did not get name it, the alarm blames the sink and not the
// line, the PLC gets results again soon after it is back, and a stop during an outage is prompt.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "engine/line_fixture.h"
#include "ostra/io/sink/modbus_sim.h"
#include "support/silent_peers.h"

namespace ostra::runtime {
namespace {

using Clock = std::chrono::steady_clock;
using test::Line;

constexpr int TRIGGERS = 150;  // 15 s at 10 Hz
constexpr auto PERIOD = std::chrono::milliseconds(100);
// Fire indexes (from 0) at which the PLC goes silent, comes back, and goes silent again.
constexpr int SILENT_AT = 30, BACK_AT = 80, SILENT_AGAIN_AT = 110;
// The bounds: the PLC gets results again within this after it is back; a stop while
// the PLC is silent takes at most this much longer than one with a PLC that answers.
constexpr auto BACK_WITHIN = std::chrono::seconds(2);
constexpr auto STOP_EXTRA = std::chrono::milliseconds(1500);

std::vector<Json> alarms_of(const Json& status, const std::string& kind) {
  std::vector<Json> out;
  for (const auto& a : status["alarms"])
    if (a["kind"] == kind) out.push_back(a);
  return out;
}

bool any_of_kind(const Json& list, const std::string& kind) {
  for (const auto& a : list)
    if (a["kind"] == kind) return true;
  return false;
}

enum class Silence { hangs, connects_time_out, goes_away };

// What stands on the PLC's port while it is silent; null for nothing (the port refuses).
std::shared_ptr<void> silence(Silence how, int port) {
  switch (how) {
    case Silence::hangs:
      return std::make_shared<test::HungPeer>(port);
    case Silence::connects_time_out: {
      auto peer = std::make_shared<test::FullBacklogPeer>(port);
      EXPECT_TRUE(peer->connects_time_out()) << "the full backlog must leave a connect unanswered";
      return peer;
    }
    case Silence::goes_away:
      return nullptr;
  }
  return nullptr;
}

struct LineWithPlc {
  Line line;
  std::unique_ptr<io::ModbusServerSim> plc = std::make_unique<io::ModbusServerSim>("127.0.0.1", 0, 1);
  int port = 0;
  std::string address;
  std::unique_ptr<RuntimeEngine> engine;

  LineWithPlc() {
    test::write_frames(line.frames, {10, 250, 10, 10});
    line.add_product("widget", Json{{"modules", {"test_bright"}}});
    plc->start();
    port = plc->port();
    address = "127.0.0.1:" + std::to_string(port);
    Json io = line.site_io();
    io["sinks"] = Json::array({Json{{"type", "plc_tcp"},
                                    {"params", {{"host", "127.0.0.1"}, {"port", port}, {"timeout_s", 1.0},
                                                {"heartbeat_register", 200}}}},
                               Json{{"type", "record"}}});
    engine = line.engine(io);
  }

  Clock::duration timed_stop() {
    const auto t0 = Clock::now();
    EXPECT_TRUE(engine->stop());
    return Clock::now() - t0;
  }
};

void run_outages(Silence how) {
  LineWithPlc l;
  // The same stop with a PLC that answers, measured on this machine now.
  l.engine->start("widget");
  for (int i = 1; i <= 3; ++i) l.engine->fire(nullptr);
  ASSERT_TRUE(test::wait_inspected(*l.engine, 3));
  const auto baseline_stop = l.timed_stop();

  l.engine->start("widget");
  std::shared_ptr<void> silent;
  std::vector<Clock::time_point> fired(TRIGGERS);
  std::optional<Clock::time_point> back_at, reached_at;
  int taken = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < TRIGGERS; ++i) {
    std::this_thread::sleep_until(t0 + i * PERIOD);
    if (i == SILENT_AT || i == SILENT_AGAIN_AT) {
      const auto began = Clock::now();
      l.plc.reset();  // the fake PLC and its connections go
      silent = silence(how, l.port);
      t0 += Clock::now() - began;  // setting up the silence takes a moment: no burst of triggers after it
    }
    if (i == BACK_AT) {
      const Json st = l.engine->status();
      EXPECT_FALSE(alarms_of(st, "sink_failing").empty()) << st["alarms"].dump();
      EXPECT_FALSE(any_of_kind(st["alarms"], "frames_dropped")) << st["alarms"].dump();
      silent.reset();
      l.plc = std::make_unique<io::ModbusServerSim>("127.0.0.1", l.port, 1);
      l.plc->start();
      back_at = Clock::now();
    }
    if (back_at && !reached_at && l.plc && l.plc->get_register(102).value_or(0) != 0) reached_at = Clock::now();
    fired[i] = Clock::now();
    if (l.engine->try_fire(Json{{"n", i + 1}})) ++taken;
  }
  ASSERT_EQ(taken, TRIGGERS);
  ASSERT_TRUE(test::wait_inspected(*l.engine, TRIGGERS, std::chrono::seconds(20))) << l.engine->status().dump();
  const auto stop = l.timed_stop();  // the PLC is silent again
  EXPECT_LT(stop, baseline_stop + STOP_EXTRA)
      << "stop " << std::chrono::duration<double>(stop).count() << " s, with a PLC that answers "
      << std::chrono::duration<double>(baseline_stop).count() << " s";
  ASSERT_TRUE(reached_at.has_value()) << "the PLC got no result after it came back";
  EXPECT_LE(*reached_at - *back_at, BACK_WITHIN + PERIOD);

  const Json st = l.engine->status();
  EXPECT_EQ(st["frames"], TRIGGERS);
  EXPECT_EQ(st["inspected"], TRIGGERS);
  EXPECT_EQ(st["dropped"], 0);
  EXPECT_EQ(st["triggers_refused"], 0);
  EXPECT_FALSE(alarms_of(st, "sink_failing").empty()) << st["alarms"].dump();
  EXPECT_FALSE(any_of_kind(st["alarms"], "frames_dropped")) << st["alarms"].dump();
  EXPECT_FALSE(any_of_kind(st["alarm_history"], "frames_dropped")) << st["alarm_history"].dump();

  // One history line per trigger; those of the results the PLC did not get name it.
  const auto lines = l.line.log->tail("widget", 1000);  // both runs, newest first
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(TRIGGERS + 3));
  std::vector<int> seen(TRIGGERS + 1, 0);
  long long undelivered = 0;
  for (std::size_t k = 0; k < static_cast<std::size_t>(TRIGGERS); ++k) {
    const Json& r = lines[k];
    const int frame = r["frame_id"].get<int>();
    ASSERT_TRUE(frame >= 1 && frame <= TRIGGERS) << r.dump();
    ++seen[frame];
    const int i = frame - 1;
    const bool silent_then = (i >= SILENT_AT && i < BACK_AT) || i >= SILENT_AGAIN_AT;
    const bool surely_back = i < SILENT_AT || (i < SILENT_AGAIN_AT && fired[i] >= *back_at + BACK_WITHIN);
    SCOPED_TRACE(r.dump());
    if (r.contains("undelivered")) {
      ++undelivered;
      ASSERT_EQ(r["undelivered"].size(), 1u);
      EXPECT_EQ(r["undelivered"][0]["sink"], "plc_tcp");
      EXPECT_EQ(r["undelivered"][0]["address"], l.address);
      EXPECT_NE(r["undelivered"][0]["error"].get<std::string>().find("PlcTcpSink: "), std::string::npos);
      EXPECT_FALSE(surely_back);
    } else {
      EXPECT_FALSE(silent_then);
    }
  }
  for (int f = 1; f <= TRIGGERS; ++f) EXPECT_EQ(seen[f], 1) << "frame " << f;
  // The PLC lane's own count agrees with the history.
  ASSERT_EQ(st["deliveries"].size(), 2u) << st["deliveries"].dump();
  const Json& lane = st["deliveries"][0];
  EXPECT_EQ(lane["sink"], "plc_tcp");
  EXPECT_EQ(lane["failed"], undelivered);
  EXPECT_EQ(lane["delivered"].get<long long>() + undelivered, TRIGGERS);
  EXPECT_EQ(st["sink_errors"], undelivered);
}

TEST(PlcOutage, AHungPlcCostsTheLineNoPart) { run_outages(Silence::hangs); }
TEST(PlcOutage, APlcWhoseConnectsTimeOutCostsTheLineNoPart) { run_outages(Silence::connects_time_out); }
TEST(PlcOutage, APlcThatGoesAwayAndComesBackCostsTheLineNoPart) { run_outages(Silence::goes_away); }

}  // namespace
}  // namespace ostra::runtime
