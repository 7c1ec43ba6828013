// The run status an operator watches, on real parts: alarms raised and cleared by the engine,
// the ERRORs-in-a-row count, yield with dropped frames, parts per minute, the start's warnings,
// and the history's record of results a sink did not get (the fake PLC stopped mid-run).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/line_fixture.h"
#include "ostra/io/sink/modbus_sim.h"

namespace ostra::runtime {
namespace {

namespace fs = std::filesystem;
using test::Line;

// The unacknowledged alarms of `kind` in a status.
std::vector<Json> alarms_of(const Json& status, const std::string& kind) {
  std::vector<Json> out;
  for (const auto& a : status["alarms"])
    if (a["kind"] == kind) out.push_back(a);
  return out;
}

void fire_and_wait(RuntimeEngine& engine, int count) {
  const long long before = engine.status()["inspected"].get<long long>();
  for (int i = 0; i < count; ++i) {
    engine.fire(nullptr);
    ASSERT_TRUE(test::wait_inspected(engine, before + i + 1, std::chrono::seconds(20))) << engine.status().dump();
  }
}

// A camera whose folder goes away: each trigger is an ERROR, the row is counted and raises its
// alarm at five, the camera's loss raises its own; both turn inactive when frames come again,
// and stay listed until acknowledged, also after the run and into the next one.
TEST(RunStatus, CameraAndErrorRowAlarmsFollowTheirConditions) {
  Line line;
  test::write_frames(line.frames, {10, 20});
  line.add_product("widget", Json{{"modules", {"test_bright"}}});
  auto engine = line.engine(line.site_io());
  engine->start("widget");
  const fs::path away = line.dir / "away";
  fs::rename(line.frames, away);
  fire_and_wait(*engine, 4);
  Json st = engine->status();
  EXPECT_EQ(st["errors_in_row"], 4);
  EXPECT_TRUE(alarms_of(st, "errors_in_row").empty()) << "four is not yet a row worth an alarm";
  ASSERT_EQ(alarms_of(st, "camera_lost").size(), 1u) << st["alarms"].dump();
  EXPECT_NE(alarms_of(st, "camera_lost")[0]["message"].get<std::string>().find("camera ReplayCamera lost: "),
            std::string::npos);
  fire_and_wait(*engine, 2);
  st = engine->status();
  EXPECT_EQ(st["errors_in_row"], 6);
  auto row = alarms_of(st, "errors_in_row");
  ASSERT_EQ(row.size(), 1u) << st["alarms"].dump();
  EXPECT_EQ(row[0]["message"], "6 ERROR results in a row - open one to see why");
  EXPECT_EQ(row[0]["active"], true);
  const Json row_id = row[0]["id"];

  fs::rename(away, line.frames);
  fire_and_wait(*engine, 1);
  st = engine->status();
  EXPECT_EQ(st["errors_in_row"], 0);
  for (const auto& a : st["alarms"]) EXPECT_EQ(a["active"], false) << a.dump();
  EXPECT_EQ(st["alarms"].size(), 2u);
  engine->stop();
  EXPECT_EQ(engine->status()["alarms"].size(), 2u);  // kept after the run, until acknowledged

  // The same row again in the next run is the alarm still waiting, active again.
  engine->start("widget");
  fs::rename(line.frames, away);
  fire_and_wait(*engine, 5);
  row = alarms_of(engine->status(), "errors_in_row");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0]["id"], row_id);
  EXPECT_EQ(row[0]["active"], true);
  ASSERT_TRUE(engine->alarms()->acknowledge(row_id.get<std::int64_t>()));
  st = engine->status();
  EXPECT_TRUE(alarms_of(st, "errors_in_row").empty());
  ASSERT_EQ(st["alarm_history"].size(), 1u);
  EXPECT_EQ(st["alarm_history"][0]["id"], row_id);
  fire_and_wait(*engine, 1);  // acknowledged while the row goes on: quiet
  EXPECT_TRUE(alarms_of(engine->status(), "errors_in_row").empty());
  engine->stop();
  fs::rename(away, line.frames);
}

// A burst faster than the inspection: the dropped frames are parts without a verdict, so the
// yield is below 100 %, and they raise an alarm that turns inactive once the queue is drained.
TEST(RunStatus, DroppedFramesCountAgainstYieldAndRaiseAnAlarm) {
  Line line;
  test::write_frames(line.frames, {10});
  line.add_product("widget", Json{{"modules", {"test_slow"}}});
  auto engine = line.engine(line.site_io());
  Json st = engine->start("widget");
  EXPECT_EQ(st["yield"], nullptr);
  EXPECT_EQ(st["parts_per_min"], 0);
  const int n = 12;
  for (int i = 0; i < n; ++i) engine->fire(nullptr);
  ASSERT_TRUE(test::wait_until(
      [&] {
        st = engine->status();
        return st["inspected"].get<long long>() + st["dropped"].get<long long>() == n &&
               !alarms_of(st, "frames_dropped").empty() && alarms_of(st, "frames_dropped")[0]["active"] == false;
      },
      std::chrono::seconds(20)))
      << st.dump();
  const long long dropped = st["dropped"].get<long long>();
  ASSERT_GT(dropped, 0);
  EXPECT_EQ(st["verdicts"]["OK"], n - dropped);  // every inspected frame is OK
  EXPECT_DOUBLE_EQ(st["yield"].get<double>(), static_cast<double>(n - dropped) / n);
  EXPECT_EQ(alarms_of(st, "frames_dropped")[0]["message"],
            std::to_string(dropped) + " frames dropped - the line triggers faster than this PC inspects");
  engine->stop();
}

// In the first minute of production the figure is the results so far scaled to a minute,
// never an average over the idle time before the first part.
TEST(RunStatus, PartsPerMinuteIsARateFromTheFirstSeconds) {
  Line line;
  test::write_frames(line.frames, {10});
  line.add_product("widget", Json{{"modules", {"test_bright"}}});
  auto engine = line.engine(line.site_io());
  engine->start("widget");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the line starts late
  const auto before_first = std::chrono::steady_clock::now();
  fire_and_wait(*engine, 1);
  const auto after_first = std::chrono::steady_clock::now();
  const int n = 20;
  fire_and_wait(*engine, n - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // more than a second of production
  const auto before_status = std::chrono::steady_clock::now();
  const double ppm = engine->status()["parts_per_min"].get<double>();
  const auto after_status = std::chrono::steady_clock::now();
  const auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
  // The time since the first result, when the status was taken, lies between these two.
  const double shortest = secs(before_status - after_first), longest = secs(after_status - before_first);
  EXPECT_GE(ppm, n * 60 / longest - 0.1);
  EXPECT_LE(ppm, n * 60 / shortest + 0.1);
  engine->stop();
}

// A trigger that fails for good ends the run: an alarm says so until the next start.
TEST(RunStatus, ARunStoppedByAnErrorIsAnAlarmUntilTheNextStart) {
  Line line;
  test::write_frames(line.frames, {10});
  line.add_product("widget", Json{{"modules", {"test_bright"}}});
  io::ModbusServerSim plc("127.0.0.1", 0, 1);
  plc.start();
  Json io = line.site_io();
  io["trigger"] = Json{{"source", "coil_trigger"},
                       {"params", {{"host", "127.0.0.1"}, {"port", plc.port()}, {"poll_ms", "often"}}}};
  auto engine = line.engine(io);
  engine->start("widget");
  ASSERT_TRUE(test::wait_until([&] { return !engine->is_running(); })) << engine->status().dump();
  Json st = engine->status();
  auto stopped = alarms_of(st, "run_stopped");
  ASSERT_EQ(stopped.size(), 1u) << st.dump();
  EXPECT_EQ(stopped[0]["active"], true);
  EXPECT_EQ(stopped[0]["message"], "the run of product widget stopped: " + st["error"].get<std::string>());
  engine->update_config(line.site(line.site_io()));
  engine->start("widget");
  stopped = alarms_of(engine->status(), "run_stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["active"], false);
  engine->stop();
}

// The PLC goes away for two parts and comes back. Whether the history sink comes before or
// after the PLC sink in the list, the history lines of exactly those two parts name the PLC
// sink, its address and its error; the sink's alarm names them too and ends with the outage.
TEST(RunStatus, UndeliveredResultsAreTracedToTheSinkWhereverItStands) {
  for (const bool record_first : {true, false}) {
    SCOPED_TRACE(record_first ? "record sink first" : "PLC sink first");
    Line line;
    test::write_frames(line.frames, {10, 250, 10, 250});  // OK, NG, OK, NG
    line.add_product("widget", Json{{"modules", {"test_bright"}}});
    auto plc = std::make_unique<io::ModbusServerSim>("127.0.0.1", 0, 1);
    plc->start();
    const int port = plc->port();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const Json plc_sink{{"type", "plc_tcp"}, {"params", {{"host", "127.0.0.1"}, {"port", port}, {"timeout_s", 0.3}}}};
    Json io = line.site_io();
    io["sinks"] = record_first ? Json::array({Json{{"type", "record"}}, plc_sink})
                               : Json::array({plc_sink, Json{{"type", "record"}}});
    auto engine = line.engine(io);
    EXPECT_EQ(engine->start("widget")["warnings"], Json::array());
    fire_and_wait(*engine, 1);
    plc->stop();
    fire_and_wait(*engine, 2);  // frames 2 (NG) and 3 miss the PLC
    Json st = engine->status();
    auto failing = alarms_of(st, "sink_failing");
    ASSERT_EQ(failing.size(), 1u) << st.dump();
    EXPECT_EQ(failing[0]["sink"], (Json{{"type", "plc_tcp"}, {"address", address}}));
    EXPECT_EQ(failing[0]["active"], true);
    EXPECT_TRUE(failing[0]["message"].get<std::string>().starts_with("sink plc_tcp at " + address +
                                                                     " did not deliver 2 results - the last: "))
        << failing[0].dump();
    plc = std::make_unique<io::ModbusServerSim>("127.0.0.1", port, 1);
    plc->start();
    fire_and_wait(*engine, 1);
    engine->stop();
    EXPECT_EQ(alarms_of(engine->status(), "sink_failing")[0]["active"], false);
    EXPECT_EQ(plc->get_register(102), 4);  // the sequence went on through the outage

    const auto recs = line.log->tail("widget", 10);  // newest first
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[2]["verdict"], "NG");
    for (std::size_t i = 0; i < recs.size(); ++i) {
      SCOPED_TRACE(recs[i].dump());
      const bool missed = i == 1 || i == 2;
      ASSERT_EQ(recs[i].contains("undelivered"), missed);
      if (!missed) continue;
      ASSERT_EQ(recs[i]["undelivered"].size(), 1u);
      const Json& u = recs[i]["undelivered"][0];
      EXPECT_EQ(u["sink"], "plc_tcp");
      EXPECT_EQ(u["address"], address);
      EXPECT_NE(u["error"].get<std::string>().find("PlcTcpSink: "), std::string::npos);
    }
  }
}

// Nothing listening on the PLC's port: the run starts, and says so beside the caller's own
// warnings.
TEST(RunStatus, StartWarnsOfAPlcThatCannotBeReached) {
  Line line;
  test::write_frames(line.frames, {10});
  line.add_product("widget", Json{{"modules", {"test_bright"}}});
  int port = 0;
  {
    io::ModbusServerSim gone("127.0.0.1", 0, 1);
    gone.start();
    port = gone.port();
  }
  Json io = line.site_io();
  io["sinks"].push_back(Json{{"type", "plc_tcp"}, {"params", {{"host", "127.0.0.1"}, {"port", port}, {"timeout_s", 0.3}}}});
  auto engine = line.engine(io);
  const Json st = engine->start("widget", {"anomaly: not taught - every part will be ERROR"});
  EXPECT_TRUE(st["running"].get<bool>());
  ASSERT_EQ(st["warnings"].size(), 2u) << st.dump();
  EXPECT_EQ(st["warnings"][0], "anomaly: not taught - every part will be ERROR");
  EXPECT_TRUE(st["warnings"][1].get<std::string>().starts_with("PLC sink plc_tcp at 127.0.0.1:" + std::to_string(port) +
                                                                " cannot be reached"))
      << st["warnings"][1];
  engine->stop();
  EXPECT_EQ(engine->status()["warnings"], st["warnings"]);  // the last run's, after it ended
}

}  // namespace
}  // namespace ostra::runtime
