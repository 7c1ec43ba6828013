// The alarm board's file is read at the start of every server, so what stands at its name must
// never hold the start up or eat its memory: a FIFO, a symlink to a device, a file far too
// large. And it is rewritten only when what the board means changes, not at every count.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "ostra/runtime/alarms.h"
#include "support/support.h"

namespace ostra::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ino_t inode_of(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

// What stands at the board's name, made by each case in `dir`.
struct Hostile {
  const char* name;
  void (*make)(const fs::path& file);
};

// Each of these gives a prompt start with an empty board; the thing is set aside as
// "<file>.unreadable" and the board's own file written anew as a regular file.
TEST(AlarmFile, WhatIsNotASmallRegularFileInItsFolderGivesAPromptStart) {
  const Hostile cases[] = {
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); }},
      {"a symlink to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
      {"a symlink to a board outside its folder",
       [](const fs::path& f) {
         test::write_file(f.parent_path().parent_path() / "elsewhere.json", R"({"format": 1, "alarms": []})");
         fs::create_symlink(f.parent_path().parent_path() / "elsewhere.json", f);
       }},
      {"a 40 MB file",
       [](const fs::path& f) {
         std::ofstream out(f, std::ios::binary);
         const std::string block(1 << 20, ' ');
         out << R"({"format": 1, "alarms": [)";
         for (int i = 0; i < 40; ++i) out << block;
         out << "]}";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir / "artifacts" / "alarms.json";
    fs::create_directories(file.parent_path());
    c.make(file);
    AlarmBoard board;
    auto started = std::async(std::launch::async, [&] { board.keep_in(file); });
    const bool prompt = started.wait_for(2s) == std::future_status::ready;
    if (!prompt) {
      // Free the blocked reader so the test can end.
      const int w = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
    started.wait();
    ASSERT_TRUE(prompt) << "the start waited on what stands at the board's name";
    EXPECT_EQ(board.snapshot()["alarms"], Json::array());
    EXPECT_TRUE(fs::exists(fs::symlink_status(fs::path(file).concat(".unreadable"))));
    board.raise(AlarmKind::camera_lost, "", "camera lost");
    board.stop_keeping();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_NE(test::read_file(file).find("camera lost"), std::string::npos);
  }
}

// A symlink that stays in the board's folder is followed: a site may keep its board that way.
TEST(AlarmFile, ASymlinkWithinItsFolderIsFollowed) {
  test::TempDir dir;
  const fs::path file = dir / "alarms.json";
  {
    AlarmBoard board;
    board.keep_in(dir / "kept.json");
    board.raise(AlarmKind::camera_lost, "", "camera lost");
  }
  fs::create_symlink("kept.json", file);
  AlarmBoard board;
  board.keep_in(file);
  const Json s = board.snapshot();
  ASSERT_EQ(s["alarms"].size(), 1u) << s.dump();
  EXPECT_EQ(s["alarms"][0]["message"], "camera lost");
}

// A board of more alarms than it keeps: the newest are kept; an active alarm is never dropped
// for room, the oldest inactive one is.
TEST(AlarmFile, TheBoardKeepsABoundedNumberOfAlarmsOldestInactiveFirst) {
  test::TempDir dir;
  const fs::path file = dir / "alarms.json";
  const std::size_t stored = AlarmBoard::MAX_ALARMS + 300;
  Json alarms = Json::array();
  for (std::size_t i = stored; i >= 1; --i)  // newest first, as the board writes them
    alarms.push_back(Json{{"id", i}, {"kind", "sink_failing"}, {"source", "plc " + std::to_string(i)},
                          {"message", "m" + std::to_string(i)}, {"raised_at", 1.7e9 + static_cast<double>(i)}});
  test::write_file(file, Json{{"format", 1}, {"next_id", stored + 1}, {"alarms", alarms}}.dump());
  AlarmBoard board;
  board.keep_in(file);
  Json s = board.snapshot();
  ASSERT_EQ(s["alarms"].size(), AlarmBoard::MAX_ALARMS);
  EXPECT_EQ(s["alarms"][0]["id"], stored);
  EXPECT_EQ(s["alarms"].back()["id"], stored - AlarmBoard::MAX_ALARMS + 1);
  // A new alarm makes room by dropping the oldest inactive one, and takes the next id.
  const auto id = board.raise(AlarmKind::camera_lost, "", "camera lost");
  EXPECT_EQ(id, static_cast<std::int64_t>(stored + 1));
  s = board.snapshot();
  ASSERT_EQ(s["alarms"].size(), AlarmBoard::MAX_ALARMS);
  EXPECT_EQ(s["alarms"][0]["id"], id);
  EXPECT_EQ(s["alarms"].back()["id"], stored - AlarmBoard::MAX_ALARMS + 2);
}

// A count going up in an alarm's text is shown at once but does not rewrite the file; a change
// of meaning (the alarm ends) does, and the stop stores the newest text.
TEST(AlarmFile, TheFileIsRewrittenWhenTheBoardsMeaningChanges) {
  test::TempDir dir;
  const fs::path file = dir / "alarms.json";
  AlarmBoard board;
  board.keep_in(file);
  board.raise(AlarmKind::sink_failing, "plc", "did not deliver 1 result");
  ASSERT_TRUE(test::wait_until(
      [&] { return fs::exists(file) && test::read_file(file).find("deliver 1 result") != std::string::npos; }, 5s));
  const ino_t before = inode_of(file);
  for (int n = 2; n <= 50; ++n) board.raise(AlarmKind::sink_failing, "plc", "did not deliver " + std::to_string(n) + " results");
  EXPECT_EQ(board.snapshot()["alarms"][0]["message"], "did not deliver 50 results");
  std::this_thread::sleep_for(600ms);  // three times the writer's gathering pause
  EXPECT_EQ(inode_of(file), before) << "a count alone rewrote the file";
  board.clear(AlarmKind::sink_failing, "plc");
  EXPECT_TRUE(test::wait_until([&] { return inode_of(file) != before; }, 5s));
  const Json written = Json::parse(test::read_file(file));
  EXPECT_EQ(written["alarms"][0]["active"], false);
  EXPECT_EQ(written["alarms"][0]["message"], "did not deliver 50 results");
  board.raise(AlarmKind::camera_lost, "", "camera lost");
  board.raise(AlarmKind::camera_lost, "", "camera lost, 3 attempts");
  board.stop_keeping();
  EXPECT_NE(test::read_file(file).find("camera lost, 3 attempts"), std::string::npos);
}

}  // namespace
}  // namespace ostra::runtime
