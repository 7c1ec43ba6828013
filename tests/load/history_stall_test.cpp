// A history write that hangs for 30 s while the line runs at 20 Hz: another holder keeps the
// history file locked, as a stalled share or disk would keep the write waiting. The line drops
// nothing, the run status and the live view go on, an alarm names the history, the pictures
// waiting for it stay within their byte bound, and once the write returns every line it kept
// is written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "engine/line_fixture.h"
#include "load/big_frames.h"
#include "ostra/runtime/delivery.h"

namespace ostra::runtime {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const Json* find_alarm(const Json& st, const std::string& kind, const std::string& type) {
  for (const auto& a : st["alarms"])
    if (a["kind"] == kind && a["sink"]["type"] == type) return &a;
  return nullptr;
}

TEST(HistoryStall, AHungHistoryWriteCostsTheLineNothingAndWritesWhatItKept) {
  constexpr int TRIGGERS = 600;  // 30 s at 20 Hz
  constexpr auto PERIOD = 50ms;
  test::Line line;
  // 3 MiB frames, every other one NG: held for the history without a bound they would be
  // 900 MiB by the end of the stall.
  test::write_big_frames(line.frames, 1024);
  line.add_product("widget", Json{{"modules", {"test_bright"}}});
  auto engine = line.engine(line.site_io());  // one record sink
  engine->start("widget");
  for (int i = 0; i < 4; ++i) engine->fire(nullptr);
  ASSERT_TRUE(test::wait_inspected(*engine, 4, 10s)) << engine->status().dump();

  const auto history = line.log->log_dir("widget") / "results.jsonl";
  const int holder = ::open(history.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  const long rss_before = test::rss_kib();
  long rss_peak = rss_before;

  int taken = 4;
  long long worst_lag = 0;
  std::uint64_t frame_before = engine->last_frame()->number;
  int frames_moved = 0;
  std::optional<Clock::duration> alarm_after;
  const auto t0 = Clock::now();
  for (int i = 0; i < TRIGGERS; ++i) {
    std::this_thread::sleep_until(t0 + i * PERIOD);
    if (engine->try_fire(Json{{"n", i}})) ++taken;
    if (i % 10 != 0) continue;
    const Json st = engine->status();
    worst_lag = std::max(worst_lag, taken - st["inspected"].get<long long>());
    rss_peak = std::max(rss_peak, test::rss_kib());
    const auto live = engine->last_frame();
    if (live && live->number != frame_before) ++frames_moved;
    if (live) frame_before = live->number;
    if (!alarm_after && find_alarm(st, "sink_behind", "record")) alarm_after = Clock::now() - t0;
  }
  const Json during = engine->status();
  EXPECT_LE(worst_lag, 40) << "the run status waited for the history";
  EXPECT_GE(frames_moved, TRIGGERS / 10 - 5) << "the live view stood still";
  EXPECT_EQ(during["dropped"], 0);
  ASSERT_TRUE(alarm_after.has_value()) << during["alarms"].dump();
  EXPECT_LE(*alarm_after, 10s);
  const Json* behind = find_alarm(during, "sink_behind", "record");
  ASSERT_NE(behind, nullptr);
  EXPECT_NE((*behind)["message"].get<std::string>().find("the history (record)"), std::string::npos)
      << behind->dump();
  const Json& lane = during["deliveries"][0];
  EXPECT_GT(lane["pictures_dropped"].get<long long>(), 0) << lane.dump();
  EXPECT_LE(lane["queued_bytes"].get<std::size_t>(), SinkDelivery::HISTORY_BYTES) << lane.dump();
  const Json* failing = find_alarm(during, "sink_failing", "record");
  ASSERT_NE(failing, nullptr) << during["alarms"].dump();
  EXPECT_NE((*failing)["message"].get<std::string>().find("without the picture"), std::string::npos)
      << failing->dump();
  const long growth_mib = (rss_peak - rss_before) / 1024;
  std::printf("history held for 30 s at 20 Hz: RSS +%ld MiB (bound %zu MiB of pictures), %lld pictures not kept, "
              "alarm after %.1f s\n",
              growth_mib, SinkDelivery::HISTORY_BYTES >> 20, lane["pictures_dropped"].get<long long>(),
              std::chrono::duration<double>(*alarm_after).count());
  EXPECT_LT(growth_mib, static_cast<long>(SinkDelivery::HISTORY_BYTES >> 20) + 128);

  // The write returns: every line it kept is written, in order, NG pictures up to the bound.
  ::flock(holder, LOCK_UN);
  ::close(holder);
  ASSERT_TRUE(test::wait_inspected(*engine, taken, 60s)) << engine->status().dump();
  engine->stop();
  const auto lines = line.log->tail("widget", 100000);  // newest first
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(taken));
  long long ng_without_picture = 0;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    EXPECT_EQ(lines[k]["frame_id"], taken - static_cast<long long>(k));
    if (lines[k]["verdict"] == "NG" && !lines[k].contains("image")) ++ng_without_picture;
  }
  const Json after = engine->status();
  EXPECT_EQ(ng_without_picture, after["deliveries"][0]["pictures_dropped"].get<long long>());
}

}  // namespace
}  // namespace ostra::runtime
