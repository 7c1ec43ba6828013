// Log lines under systemd: when JOURNAL_STREAM names our standard error, each line carries the
// journal's priority prefix and no time stamp; anywhere else the lines keep their time stamp.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "ostra/core/logging.h"
#include "support/support.h"

namespace ostra {
namespace {

namespace fs = std::filesystem;

TEST(JournalStream, MatchesOnlyTheDeviceAndInodeItNames) {
  struct Case {
    const char* value;
    bool matches;
  };
  const Case cases[] = {
      {"12:34", true},       {"12:35", false}, {"13:34", false}, {nullptr, false}, {"", false},
      {"12", false},         {":34", false},   {"12:", false},   {"12:34x", false}, {"-12:34", false},
      {"99999999999999999999999:34", false},  // out of range, not a crash
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::is_journal_stream(c.value, 12, 34), c.matches) << (c.value ? c.value : "<unset>");
}

TEST(JournalStream, PriorityOfEachLevel) {
  EXPECT_EQ(detail::journal_priority(spdlog::level::critical), 2);
  EXPECT_EQ(detail::journal_priority(spdlog::level::err), 3);
  EXPECT_EQ(detail::journal_priority(spdlog::level::warn), 4);
  EXPECT_EQ(detail::journal_priority(spdlog::level::info), 6);
  EXPECT_EQ(detail::journal_priority(spdlog::level::debug), 7);
}

// The child: logs one line per level to its standard error, whatever that is.
TEST(JournalChild, LogsOneLinePerLevel) {
  if (std::getenv("OSTRA_JOURNAL_CHILD") == nullptr) GTEST_SKIP() << "runs only as the child of JournalStream";
  set_log_level(spdlog::level::debug);
  auto log = get_logger("ostra.journal");
  log->error("the camera is gone");
  log->warn("slow disk");
  log->info("run started");
  log->debug("trigger 1");
  flush_loggers();
}

// What the child wrote to `file` when JOURNAL_STREAM held `journal_stream`.
std::string child_output(const fs::path& file, const std::string& journal_stream) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(test::run_command("OSTRA_JOURNAL_CHILD=1 JOURNAL_STREAM='" + journal_stream + "' '" + self.string() +
                              "' --gtest_filter=JournalChild.* >/dev/null 2>>'" + file.string() + "'"),
            0);
  return test::read_file(file);
}

std::string device_inode(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(stat(file.c_str(), &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(JournalStream, UnderTheJournalLinesCarryThePriorityAndNoTimeStamp) {
  test::TempDir tmp;
  const fs::path journal = tmp / "journal";
  test::write_file(journal, "");
  EXPECT_EQ(child_output(journal, device_inode(journal)),
            "<3>ostra.journal: the camera is gone\n"
            "<4>ostra.journal: slow disk\n"
            "<6>ostra.journal: run started\n"
            "<7>ostra.journal: trigger 1\n");
}

TEST(JournalStream, AnotherStreamKeepsTheTerminalForm) {
  test::TempDir tmp;
  const fs::path other = tmp / "other", log = tmp / "log";
  test::write_file(other, "");
  test::write_file(log, "");
  // systemd's variable inherited by a program whose standard error now goes elsewhere.
  const std::string out = child_output(log, device_inode(other));
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} error +ostra\.journal: the camera is gone\n)")))
      << out;
  EXPECT_EQ(out.find("<3>"), std::string::npos) << out;
}

}  // namespace
}  // namespace ostra
