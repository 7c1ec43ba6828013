// Alarms kept from a server that ran before: the new run's start, its first grabbed frame, a part
// judged without ERROR and an inspection that keeps up with its frames each check their own
// condition, so those alarms lose their "before_restart" mark and read as cleared.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "engine/line_fixture.h"

namespace ostra::runtime {
namespace {

namespace fs = std::filesystem;
using test::Line;

// The unacknowledged alarms by kind: {kind: before_restart}.
std::map<std::string, bool> marks(const Json& status) {
  std::map<std::string, bool> out;
  for (const auto& a : status["alarms"]) out[a["kind"].get<std::string>()] = a["before_restart"].get<bool>();
  return out;
}

TEST(AlarmsChecked, TheNewRunChecksEachKeptAlarmByWhatItSees) {
  Line line;
  test::write_frames(line.frames, {10, 20});  // dark: test_bright judges them OK
  line.add_product("widget", Json{{"modules", {"test_bright"}}});
  const fs::path file = line.dir / "alarms.json";
  {
    // What the server before left: each condition the run watches, and a sink's.
    AlarmBoard earlier;
    earlier.keep_in(file);
    for (const AlarmKind k : {AlarmKind::camera_lost, AlarmKind::errors_in_row, AlarmKind::frames_dropped,
                              AlarmKind::run_stopped, AlarmKind::triggers_without_run})
      earlier.raise(k, "", std::string("earlier ") + to_string(k));
    earlier.raise(AlarmKind::sink_failing, "plc_tcp at 10.0.0.9:502", "earlier sink");
  }
  auto board = std::make_shared<AlarmBoard>();
  board->keep_in(file);
  auto engine = std::make_unique<RuntimeEngine>(line.site(line.site_io()), line.products, line.service, line.log, board);
  Json st = engine->status();
  for (const auto& [kind, before] : marks(st)) EXPECT_TRUE(before) << kind;

  engine->start("widget");
  // The start itself: the run is not stopped any more.
  EXPECT_FALSE(marks(engine->status())["run_stopped"]);
  engine->fire(nullptr);
  ASSERT_TRUE(test::wait_inspected(*engine, 1, std::chrono::seconds(20))) << engine->status().dump();
  ASSERT_TRUE(test::wait_until([&] { return !marks(engine->status())["frames_dropped"]; }, std::chrono::seconds(5)));
  st = engine->status();
  EXPECT_EQ(st["verdicts"]["OK"], 1) << st.dump();
  EXPECT_EQ(marks(st), (std::map<std::string, bool>{{"camera_lost", false},
                                                    {"errors_in_row", false},
                                                    {"frames_dropped", false},
                                                    {"run_stopped", false},
                                                    {"sink_failing", true},  // no such sink here: unchecked
                                                    {"triggers_without_run", true}}))  // the server's, not the engine's
      << st["alarms"].dump();
  for (const auto& a : st["alarms"]) EXPECT_EQ(a["active"], false) << a;  // checked and not holding: cleared
  engine->stop();
}

}  // namespace
}  // namespace ostra::runtime
