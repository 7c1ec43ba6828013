// The ostra executable itself, run as a child process.
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

std::string ostra_bin() { return std::string(OSTRA_BINARY_DIR) + "/ostra"; }

// Two wordings of the same help line are checked: the first must appear and the second must not.
TEST(CliFrame, HelpUsesTheSystemsOwnText) {
  std::string out;
  ASSERT_EQ(ostra::test::run_command(ostra_bin() + " --help", &out), 0);
  EXPECT_NE(out.find("show this help message and exit"), std::string::npos) << out;
  EXPECT_EQ(out.find("Print this help message and exit"), std::string::npos) << out;
}

// The comparison is exact, so any extra output or a missing final newline fails it.
TEST(CliFrame, VersionPrintsTheVersion) {
  std::string out;
  ASSERT_EQ(ostra::test::run_command(ostra_bin() + " --version", &out), 0);
  EXPECT_EQ(out, std::string("ostra ") + OSTRA_VERSION + "\n");
}

TEST(CliFrame, UnknownCommandFails) {
  // Any non-zero exit code passes; the error text is discarded.
  EXPECT_NE(ostra::test::run_command(ostra_bin() + " no-such-command 2>/dev/null"), 0);
}

}  // namespace
