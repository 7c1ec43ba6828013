// A line at speed whose PLC still answers, only slower than the line: every reply 40 ms late
// (a result's four writes take 160 ms against a part every 100 ms), or every write answered
// in 0.9 s (a result takes 3.6 s against a part every 50 ms). Whatever the PLC's pace, every
// part gets its history line soon after the last trigger, the run status follows the
// inspection, the heartbeat register keeps changing, an alarm names the PLC within seconds,
// and memory stays bounded while NG pictures wait for the history.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/line_fixture.h"
#include "load/big_frames.h"
#include "ostra/io/sink/modbus_sim.h"

namespace ostra::runtime {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int HEARTBEAT_REGISTER = 200;

struct SlowPlc {
  const char* name;
  std::chrono::milliseconds late;  // every request is answered this late
  std::chrono::milliseconds period;
  int triggers;
};

// Watches the fake PLC's heartbeat register from the test: the longest it stayed unchanged.
class HeartbeatWatch {
 public:
  explicit HeartbeatWatch(const io::ModbusServerSim& plc)
      : thread_([this, &plc] {
          int last = plc.get_register(HEARTBEAT_REGISTER).value_or(0);
          auto changed = Clock::now();
          while (!stop_.load()) {
            std::this_thread::sleep_for(20ms);
            const int now = plc.get_register(HEARTBEAT_REGISTER).value_or(0);
            const auto t = Clock::now();
            std::lock_guard<std::mutex> lock(mutex_);
            if (now != last) {
              longest_ = std::max(longest_, t - changed);
              last = now;
              changed = t;
              ++changes_;
            } else {
              still_ = t - changed;
            }
          }
        }) {}
  ~HeartbeatWatch() { finish(); }
  void finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  Clock::duration longest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::max(longest_, still_);
  }
  int changes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
  }

 private:
  std::mutex mutex_;
  Clock::duration longest_{}, still_{};
  int changes_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void run_line(const SlowPlc& how) {
  SCOPED_TRACE(how.name);
  test::Line line;
  // Large enough frames that a picture kept for every waiting result would show in memory;
  // every other part is NG, whose picture the history keeps.
  test::write_big_frames(line.frames, 512);
  line.add_product("widget", Json{{"modules", {"test_bright"}}});
  io::ModbusServerSim plc("127.0.0.1", 0, 1);
  plc.set_request_hook([late = how.late](const io::SimRequest&) {
    std::this_thread::sleep_for(late);
    return io::SimAction::reply;
  });
  plc.start();
  const std::string address = "127.0.0.1:" + std::to_string(plc.port());
  Json io = line.site_io();
  io["sinks"] = Json::array({Json{{"type", "record"}},
                             Json{{"type", "plc_tcp"},
                                  {"params", {{"host", "127.0.0.1"}, {"port", plc.port()}, {"timeout_s", 1.0},
                                              {"heartbeat_register", HEARTBEAT_REGISTER}}}}});
  auto engine = line.engine(io);
  engine->start("widget");
  // Warm up: the first frames decoded and written, the process at its working size.
  for (int i = 0; i < 4; ++i) engine->fire(nullptr);
  ASSERT_TRUE(test::wait_inspected(*engine, 4, 10s)) << engine->status().dump();
  const long rss_before = test::rss_kib();
  long rss_peak = rss_before;

  HeartbeatWatch beats(plc);
  std::optional<Clock::duration> alarm_after;
  long long worst_lag = 0;  // triggers taken but not yet counted as inspected, at the worst
  int taken = 4;
  const auto t0 = Clock::now();
  for (int i = 0; i < how.triggers; ++i) {
    std::this_thread::sleep_until(t0 + i * how.period);
    if (engine->try_fire(Json{{"n", i}})) ++taken;
    if (i % 5 != 0) continue;
    const Json st = engine->status();
    worst_lag = std::max(worst_lag, taken - st["inspected"].get<long long>());
    rss_peak = std::max(rss_peak, test::rss_kib());
    if (!alarm_after) {
      for (const auto& a : st["alarms"])
        if ((a["kind"] == "sink_behind" || a["kind"] == "sink_failing") && a["sink"]["address"] == address)
          alarm_after = Clock::now() - t0;
    }
  }
  const auto last_trigger = Clock::now();
  const long long per_second = 1000 / how.period.count();
  EXPECT_LE(worst_lag, 2 * per_second) << "the run status fell behind the inspection";

  // Every taken trigger has its history line within 3 s of the last trigger.
  const bool all_lines = test::wait_until(
      [&] { return line.log->tail("widget", 100000).size() == static_cast<std::size_t>(taken); }, 3s);
  const auto lines_after = Clock::now() - last_trigger;
  EXPECT_TRUE(all_lines) << line.log->tail("widget", 100000).size() << " lines of " << taken << " after "
                         << std::chrono::duration<double>(lines_after).count() << " s";
  const Json st = engine->status();
  EXPECT_EQ(st["dropped"], 0);
  EXPECT_EQ(st["frames"], taken);
  EXPECT_EQ(st["inspected"], taken);

  beats.finish();
  EXPECT_GE(beats.changes(), 5);
  EXPECT_LE(beats.longest(), 3s) << "the heartbeat stood still for "
                                 << std::chrono::duration<double>(beats.longest()).count() << " s";
  ASSERT_TRUE(alarm_after.has_value()) << st["alarms"].dump();
  EXPECT_LE(*alarm_after, 10s);
  const auto behind = std::find_if(st["alarms"].begin(), st["alarms"].end(),
                                   [](const Json& a) { return a["kind"] == "sink_behind"; });
  ASSERT_NE(behind, st["alarms"].end()) << st["alarms"].dump();
  EXPECT_NE((*behind)["message"].get<std::string>().find(address), std::string::npos) << behind->dump();
  EXPECT_NE((*behind)["message"].get<std::string>().find(" s for it"), std::string::npos) << behind->dump();
  for (const auto& a : st["alarms"])
    EXPECT_EQ(a["message"].get<std::string>().find("send deferred"), std::string::npos) << a.dump();

  // Pictures wait only for the history, which writes them within about a second: the growth
  // is a few seconds of NG frames at most, never the run's worth (each frame is 768 KiB).
  const long growth_mib = (rss_peak - rss_before) / 1024;
  std::printf("%s: RSS +%ld MiB, history lines %.1f s after the last trigger, heartbeat still at most %.1f s, "
              "alarm after %.1f s\n",
              how.name, growth_mib, std::chrono::duration<double>(lines_after).count(),
              std::chrono::duration<double>(beats.longest()).count(),
              std::chrono::duration<double>(*alarm_after).count());
  EXPECT_LT(growth_mib, 64);

  // The PLC got a share of the newest results, and every one it missed is named in its line.
  engine->stop();
  const auto lines = line.log->tail("widget", 100000);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(taken));
  long long named = 0;
  for (const auto& r : lines) {
    if (!r.contains("undelivered")) continue;
    ++named;
    ASSERT_EQ(r["undelivered"][0]["address"], address) << r.dump();
  }
  const Json after = engine->status();
  const Json& lane = after["deliveries"][1];
  EXPECT_GT(lane["delivered"].get<long long>(), 0) << lane.dump();
  EXPECT_GT(named, 0);
  EXPECT_GE(named, lane["failed"].get<long long>()) << lane.dump();  // each failure is named
}

TEST(PlcSlow, APlcWhoseRepliesComeLateCostsNoHistoryLineAndKeepsItsHeartbeat) {
  run_line(SlowPlc{"each reply 40 ms late, 10 Hz", 40ms, 100ms, 300});
}

TEST(PlcSlow, APlcWhoseWritesEachTakeAlmostItsTimeLimitCostsNoHistoryLineAndKeepsItsHeartbeat) {
  run_line(SlowPlc{"each write answered in 0.9 s, 20 Hz", 900ms, 50ms, 600});
}

// Triggers back to back, as fast as the software trigger takes them, with a PLC that answers at
// once: every result the inspection made has its history line, whatever the lanes' pace.
TEST(PlcSlow, BackToBackTriggersWithAHealthyPlcLeaveNoResultWithoutItsLine) {
  test::Line line;
  test::write_frames(line.frames, {10, 250, 10, 250});
  line.add_product("widget", Json{{"modules", {"test_bright"}}});
  io::ModbusServerSim plc("127.0.0.1", 0, 1);
  plc.start();
  Json io = line.site_io();
  io["sinks"] = Json::array({Json{{"type", "plc_tcp"},
                                  {"params", {{"host", "127.0.0.1"}, {"port", plc.port()}, {"timeout_s", 1.0},
                                              {"heartbeat_register", HEARTBEAT_REGISTER}}}},
                             Json{{"type", "record"}}});
  auto engine = line.engine(io);
  engine->start("widget");
  int taken = 0;
  for (int i = 0; i < 2000; ++i)
    if (engine->try_fire(nullptr)) ++taken;
  ASSERT_TRUE(test::wait_until(
      [&] {
        const Json st = engine->status();
        return st["frames"] == taken &&
               st["inspected"].get<long long>() + st["dropped"].get<long long>() == taken &&
               st["recorded"] == st["inspected"];
      },
      30s))
      << engine->status().dump();
  engine->stop();
  const Json st = engine->status();
  const auto lines = line.log->tail("widget", 100000);
  EXPECT_EQ(lines.size(), st["inspected"].get<std::size_t>()) << st.dump();
  EXPECT_EQ(st["deliveries"][1]["failed"], 0) << st.dump();
}

}  // namespace
}  // namespace ostra::runtime
