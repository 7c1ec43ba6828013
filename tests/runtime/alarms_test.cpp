// AlarmBoard: one alarm per condition, acknowledgement into a short history, ids that stay
// known after they left it, the board kept in a file across a restart; and the minute window
// behind parts per minute.
#include "ostra/runtime/alarms.h"

#include <map>

#include <gtest/gtest.h>

#include "ostra/core/logging.h"
#include "ostra/runtime/rate_window.h"
#include "support/support.h"

namespace ostra::runtime {
namespace {

namespace fs = std::filesystem;

std::vector<std::int64_t> ids(const Json& list) {
  std::vector<std::int64_t> out;
  for (const auto& a : list) out.push_back(a["id"].get<std::int64_t>());
  return out;
}

TEST(AlarmBoard, AConditionThatGoesOnIsOneAlarmWithItsLatestWords) {
  AlarmBoard board;
  const auto first = board.raise(AlarmKind::errors_in_row, "", "5 ERROR results in a row");
  EXPECT_EQ(board.raise(AlarmKind::errors_in_row, "", "6 ERROR results in a row"), first);
  const auto camera = board.raise(AlarmKind::camera_lost, "", "camera lost");
  EXPECT_GT(camera, first);
  const Json s = board.snapshot();
  ASSERT_EQ(ids(s["alarms"]), (std::vector<std::int64_t>{camera, first}));  // newest first
  EXPECT_EQ(s["alarms"][1]["message"], "6 ERROR results in a row");
  EXPECT_EQ(s["alarms"][1]["kind"], "errors_in_row");
  EXPECT_EQ(s["alarms"][1]["active"], true);
  EXPECT_EQ(s["alarms"][1]["acknowledged"], false);
  EXPECT_EQ(s["alarms"][1]["acknowledged_at"], nullptr);
  EXPECT_FALSE(s["alarms"][1].contains("sink"));
  EXPECT_EQ(s["alarm_history"], Json::array());
}

// A condition that ended and came back before anyone acknowledged it is the same alarm, active
// again; one acknowledged while it still holds raises nothing new until it has ended.
TEST(AlarmBoard, RecurrenceReusesTheOpenAlarmAndAnAcknowledgedOneStaysQuietWhileItHolds) {
  AlarmBoard board;
  const Json plc{{"type", "plc_tcp"}, {"address", "127.0.0.1:502"}};
  const auto id = board.raise(AlarmKind::sink_failing, "plc_tcp at 127.0.0.1:502", "1 result", plc);
  const auto other = board.raise(AlarmKind::sink_failing, "plc_tcp at 10.0.0.9:502", "1 result",
                                 Json{{"type", "plc_tcp"}, {"address", "10.0.0.9:502"}});
  EXPECT_NE(id, other);  // two sinks, two alarms
  board.clear(AlarmKind::sink_failing, "plc_tcp at 127.0.0.1:502");
  EXPECT_EQ(board.snapshot()["alarms"][1]["active"], false);
  EXPECT_EQ(board.raise(AlarmKind::sink_failing, "plc_tcp at 127.0.0.1:502", "again", plc), id);
  Json s = board.snapshot();
  EXPECT_EQ(s["alarms"][1]["active"], true);
  EXPECT_EQ(s["alarms"][1]["message"], "again");
  EXPECT_EQ(s["alarms"][1]["sink"], plc);

  ASSERT_TRUE(board.acknowledge(id));
  EXPECT_EQ(board.raise(AlarmKind::sink_failing, "plc_tcp at 127.0.0.1:502", "still", plc), id);
  s = board.snapshot();
  EXPECT_EQ(ids(s["alarms"]), (std::vector<std::int64_t>{other}));
  ASSERT_EQ(ids(s["alarm_history"]), (std::vector<std::int64_t>{id}));
  EXPECT_EQ(s["alarm_history"][0]["message"], "still");
  EXPECT_EQ(s["alarm_history"][0]["acknowledged"], true);
  EXPECT_TRUE(s["alarm_history"][0]["acknowledged_at"].is_number());

  board.clear(AlarmKind::sink_failing, "plc_tcp at 127.0.0.1:502");
  const auto next = board.raise(AlarmKind::sink_failing, "plc_tcp at 127.0.0.1:502", "new outage", plc);
  EXPECT_GT(next, other);
  EXPECT_EQ(ids(board.snapshot()["alarms"]), (std::vector<std::int64_t>{next, other}));
}

TEST(AlarmBoard, AcknowledgingKnowsEveryIdItRaisedAndKeepsTwentyInTheHistory) {
  AlarmBoard board;
  EXPECT_FALSE(board.acknowledge(1));  // nothing raised yet
  std::vector<std::int64_t> raised;
  for (int i = 0; i < 25; ++i) {
    raised.push_back(board.raise(AlarmKind::camera_lost, "", "lost " + std::to_string(i)));
    board.clear(AlarmKind::camera_lost);
    ASSERT_TRUE(board.acknowledge(raised.back()));
  }
  const Json s = board.snapshot();
  EXPECT_EQ(s["alarms"], Json::array());
  ASSERT_EQ(s["alarm_history"].size(), AlarmBoard::HISTORY_SIZE);
  EXPECT_EQ(s["alarm_history"][0]["id"], raised.back());
  EXPECT_EQ(s["alarm_history"][0]["active"], false);
  EXPECT_TRUE(board.acknowledge(raised.front()));  // gone from the history, still known: no change
  EXPECT_TRUE(board.acknowledge(raised.back()));
  EXPECT_EQ(board.snapshot(), s);
  EXPECT_FALSE(board.acknowledge(raised.back() + 1));
  EXPECT_FALSE(board.acknowledge(0));
  EXPECT_FALSE(board.acknowledge(-3));
}

TEST(AlarmBoard, AnEndedRunClearsAllButItsStop) {
  AlarmBoard board;
  board.raise(AlarmKind::run_stopped, "", "the run stopped");
  board.raise(AlarmKind::camera_lost, "", "lost");
  board.raise(AlarmKind::frames_dropped, "", "3 frames dropped");
  board.clear_all_but(AlarmKind::run_stopped);
  const Json snapshot = board.snapshot();  // a range-for keeps only the last temporary alive
  for (const auto& a : snapshot["alarms"]) EXPECT_EQ(a["active"], a["kind"] == "run_stopped") << a.dump();
}

// A restart: the next board reads what the last one stored, its open alarms marked as from
// before (nothing watches their cause any more) and still acknowledged by their ids.
TEST(AlarmBoard, AKeptBoardComesBackAfterARestartMarkedAsFromBefore) {
  test::TempDir dir;
  const fs::path file = dir / "artifacts/alarms.json";  // its folder is made when missing
  const Json plc{{"type", "plc_tcp"}, {"address", "127.0.0.1:502"}};
  std::int64_t sink = 0, camera = 0, errors = 0;
  {
    AlarmBoard board;
    board.keep_in(file);
    sink = board.raise(AlarmKind::sink_failing, "plc", "sink plc_tcp did not deliver 3 results", plc);
    camera = board.raise(AlarmKind::camera_lost, "", "camera lost");
    errors = board.raise(AlarmKind::errors_in_row, "", "5 ERROR results in a row");
    ASSERT_TRUE(board.acknowledge(errors));
    // Stored by the writer a moment later, not by the caller.
    EXPECT_TRUE(test::wait_until([&] {
      if (!fs::exists(file)) return false;
      const Json stored = Json::parse(test::read_file(file));  // whole at every moment
      return stored["alarm_history"].size() == 1 && stored["alarms"].size() == 2;
    }));
    board.raise(AlarmKind::camera_lost, "", "camera lost again");  // stored at the latest when it stops
  }
  AlarmBoard board;
  board.keep_in(file);
  Json s = board.snapshot();
  ASSERT_EQ(ids(s["alarms"]), (std::vector<std::int64_t>{camera, sink}));
  for (const auto& a : s["alarms"]) {
    EXPECT_EQ(a["before_restart"], true) << a;
    EXPECT_EQ(a["active"], false) << a;
    EXPECT_FALSE(a.contains("source")) << a;
  }
  EXPECT_EQ(s["alarms"][0]["message"], "camera lost again");
  EXPECT_EQ(s["alarms"][1]["sink"], plc);
  ASSERT_EQ(ids(s["alarm_history"]), (std::vector<std::int64_t>{errors}));
  EXPECT_TRUE(s["alarm_history"][0]["acknowledged_at"].is_number());

  // The same condition seen again is the same alarm, watched again; new ones take new ids.
  EXPECT_EQ(board.raise(AlarmKind::sink_failing, "plc", "again", plc), sink);
  s = board.snapshot();
  EXPECT_EQ(s["alarms"][1]["before_restart"], false);
  EXPECT_EQ(s["alarms"][1]["active"], true);
  EXPECT_GT(board.raise(AlarmKind::frames_dropped, "", "dropped"), errors);
  EXPECT_TRUE(board.acknowledge(camera));
  EXPECT_TRUE(board.acknowledge(errors));  // known: acknowledged before the restart
  EXPECT_EQ(ids(board.snapshot()["alarm_history"]), (std::vector<std::int64_t>{camera, errors}));
  board.stop_keeping();
  EXPECT_NE(test::read_file(file).find("\"id\": " + std::to_string(camera)), std::string::npos);
}

// After a restart, a condition checked again and found not to hold (the camera grabbed a frame)
// takes the "not checked since" mark off its alarm, of that kind and source only.
TEST(AlarmBoard, ACheckedConditionIsNoLongerMarkedUnchecked) {
  test::TempDir dir;
  const fs::path file = dir / "alarms.json";
  {
    AlarmBoard board;
    board.keep_in(file);
    board.raise(AlarmKind::camera_lost, "", "camera lost");
    board.raise(AlarmKind::sink_failing, "plc a", "a failing");
    board.raise(AlarmKind::sink_failing, "plc b", "b failing");
  }
  AlarmBoard board;
  board.keep_in(file);
  board.checked(AlarmKind::sink_failing, "plc a");
  board.checked(AlarmKind::camera_lost);
  board.checked(AlarmKind::camera_lost);  // twice is the same
  std::map<std::string, bool> unchecked;
  const Json snapshot = board.snapshot();  // a range-for keeps only the last temporary alive
  for (const auto& a : snapshot["alarms"])
    unchecked[a["message"].get<std::string>()] = a["before_restart"].get<bool>();
  EXPECT_EQ(unchecked, (std::map<std::string, bool>{{"a failing", false}, {"b failing", true}, {"camera lost", false}}));
  for (const auto& a : snapshot["alarms"]) EXPECT_EQ(a["active"], false) << a;
}

// A file that cannot be read, or a folder that cannot be written: logged, and the board works on.
TEST(AlarmBoard, AnUnreadableFileOrAFailedWriteIsAWarningNeverTheCallersTrouble) {
  test::TempDir dir;
  LogCapture logs;
  const fs::path file = dir / "alarms.json";
  test::write_file(file, "{\"alarms\": [{\"id\": 1, \"kind\"");  // cut short
  {
    AlarmBoard board;
    board.keep_in(file);
    EXPECT_EQ(board.snapshot()["alarms"], Json::array());
    EXPECT_EQ(board.raise(AlarmKind::camera_lost, "", "camera lost"), 1);
    board.stop_keeping();
    EXPECT_EQ(Json::parse(test::read_file(file))["alarms"][0]["message"], "camera lost");
  }
  EXPECT_EQ(test::read_file(dir / "alarms.json.unreadable"), "{\"alarms\": [{\"id\": 1, \"kind\"");  // kept aside
  EXPECT_FALSE(logs.messages("ostra.alarms", spdlog::level::warn).empty());
  logs.clear();

  test::write_file(dir / "blocked", "a file where the folder should be");
  AlarmBoard board;
  board.keep_in(dir / "blocked/alarms.json");
  EXPECT_EQ(board.raise(AlarmKind::camera_lost, "", "camera lost"), 1);
  EXPECT_TRUE(board.acknowledge(1));
  EXPECT_TRUE(test::wait_until([&] { return !logs.messages("ostra.alarms", spdlog::level::warn).empty(); }));
  EXPECT_EQ(ids(board.snapshot()["alarm_history"]), (std::vector<std::int64_t>{1}));
}

TEST(RateWindow, CountsTheCurrentSecondAndTheFiftyNineBefore) {
  RateWindow w;
  EXPECT_EQ(w.count(1000), 0);
  for (std::int64_t s = 1000; s < 1120; ++s)  // two events a second for two minutes
    for (int i = 0; i < 2; ++i) w.add(s);
  EXPECT_EQ(w.count(1119), 120);  // the last minute only, not the whole run
  EXPECT_EQ(w.count(1150), 58);   // half a minute after the line stopped
  EXPECT_EQ(w.count(1178), 2);
  EXPECT_EQ(w.count(1179), 0);    // nothing for 60 s
  EXPECT_EQ(w.count(5000), 0);
  w.add(5000);
  EXPECT_EQ(w.count(5000), 1);  // a bucket reused after a long pause starts from 0
}

}  // namespace
}  // namespace ostra::runtime
