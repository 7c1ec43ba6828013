// Outside text in messages and log lines: control characters become escapes, the rest stays.
#include "ostra/core/printable.h"

#include <gtest/gtest.h>

namespace ostra {
namespace {

TEST(Printable, EscapesControlCharactersAndKeepsEverythingElse) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"widget-7", "widget-7"},
      {"라인 1 검사.png", "라인 1 검사.png"},           // non-ASCII kept as it is
      {"back\\slash", "back\\slash"},                   // a backslash alone is no control
      {"a\nb", "a\\nb"},                                // a newline cannot start a forged line
      {"li\0ne"s, "li\\x00ne"},                         // NUL no longer cuts the text short
      {"\r\t\x1b[31m\x7f", "\\r\\t\\x1b[31m\\x7f"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(printable(in), want) << want;
}

}  // namespace
}  // namespace ostra
