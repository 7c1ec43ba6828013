// The English pages of `ostra io help`: the lines users are told about elsewhere stand on them.
#include <gtest/gtest.h>

#include <string>

#include "ostra/cli/io_commands.h"

namespace {

// Checks the English examples and walkthrough pages as plain text, by opening words, whole lines
// and final line break. The first test also cuts out the note between two dashed rules and
// searches inside it, so text elsewhere on the page cannot satisfy it. has_line puts a line break
// in front of the page, which lets the first line match like the others; the last line needs its
// own closing break.
bool has_line(std::string_view page, std::string_view line) {
  const std::string needle = "\n" + std::string(line) + "\n";
  return ("\n" + std::string(page)).find(needle) != std::string::npos;
}

TEST(IoPages, ExamplesOpenWithTheBoxThatSendsFirstTimersToTheWalkthrough) {
  const auto page = ostra::cli::io_examples_page();
  ASSERT_TRUE(page.starts_with(
      "Test I/O by hand. Everything here also exists in the dashboard; the command line\n"
      "is faster on site and can be scripted.\n"));
  const std::string rule = "  " + std::string(75, '-');
  const auto first = page.find(rule + "\n");
  ASSERT_NE(first, std::string_view::npos);
  // Searching from first + 1 steps past the opening rule; starting at first would find the same
  // rule again and leave an empty box.
  const auto second = page.find(rule + "\n", first + 1);
  ASSERT_NE(second, std::string_view::npos);
  const auto box = page.substr(first, second - first);
  EXPECT_NE(box.find("    ostra io help --walkthrough\n"), std::string_view::npos);
  EXPECT_NE(box.find("This page is a list, not an order."), std::string_view::npos);
  EXPECT_TRUE(page.ends_with("`ostra io <action> --help` shows every option for one action.\n"));
}

TEST(IoPages, PagesHoldTheirCommandsAndEndWithALineBreak) {
  struct Case {
    std::string_view page;
    const char* line;
  } cases[] = {
      {ostra::cli::io_examples_page(), "    ostra io sink-test plc_tcp --host 192.168.0.10 --port 502"},
      {ostra::cli::io_examples_page(), "    ostra io capture --driver file --path ./good_parts -o shot.jpg"},
      {ostra::cli::io_examples_page(), "    ostra io cameras"},
      {ostra::cli::io_walkthrough_page(),
       "Fire a real digital-input trigger from outside and watch the result reach a PLC."},
      {ostra::cli::io_walkthrough_page(), "    ostra io coil-pulse --host 127.0.0.1 --port 5020 --coil 0"},
      {ostra::cli::io_walkthrough_page(), "  One pulse = one rising edge = one inspection."},
  };
  for (const auto& c : cases) {
    // A longer command that merely starts with this text does not count: the line has to end where
    // the row does.
    EXPECT_TRUE(has_line(c.page, c.line)) << c.line;
    EXPECT_TRUE(c.page.ends_with("\n"));
  }
}

}  // namespace
