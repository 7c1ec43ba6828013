// The Korean help texts and the guide pages, English and Korean: layout rules and the command
// lines the two languages must share.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ostra/cli/cli_examples.h"
#include "ostra/cli/io_commands.h"
#include "ostra/cli/korean_text.h"
#include "ostra/cli/serve_command.h"
#include "ostra/cli/vazud_guide.h"

namespace {

namespace kt = ostra::cli::korean_text;

// Compares the Korean help table and guide pages with the English ones: their size, fixed wording,
// heading layout and the commands they show. pairs() sets five pages in both languages beside the
// name guide_page looks up, and the layout and command tests loop over it. lines_of splits a page
// for those checks, and columns measures how long the dashes under a heading must be. A final line
// break gives no extra empty line, so two lines that both end in a break come back as two.
std::vector<std::string> lines_of(std::string_view page) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < page.size()) {
    const auto end = page.find('\n', start);
    const auto length = end == std::string_view::npos ? std::string_view::npos : end - start;
    lines.emplace_back(page.substr(start, length));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Terminal columns of UTF-8 text: a Hangul syllable (U+AC00..U+D7A3) counts two, every other
// character one.
std::size_t columns(const std::string& text) {
  std::size_t cols = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // Keeps the payload bits of the lead byte; the loop below adds six from each following byte.
    // For 학 the bytes ED 95 99 give 0xD, then 0x355, then 0xD559, which lies in the Hangul range
    // and counts two.
    char32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    // The bound on i + k keeps a sequence cut off at the end of the text from reading past it.
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    cols += (cp >= 0xAC00 && cp <= 0xD7A3) ? 2 : 1;
    i += len;
  }
  return cols;
}

bool numbered_heading(const std::string& line) {
  std::size_t i = 0;
  while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
  // Needs at least one digit, then a dot and a space: "3. 학습" passes, "3.5" and ". x" do not. On a
  // line of digits alone, compare sees an empty rest and the result is false.
  return i > 0 && line.compare(i, 2, ". ") == 0;
}

// A multiset ignores the order of the commands but keeps repeats, so a command shown twice in one
// language and once in the other is a difference. Indentation is dropped; whatever follows on the
// line stays and has to match as well.
std::multiset<std::string> command_lines(std::string_view page) {
  std::multiset<std::string> cmds;
  for (const auto& line : lines_of(page)) {
    const auto first = line.find_first_not_of(' ');
    if (first != std::string::npos && line.compare(first, 6, "ostra ") == 0) cmds.insert(line.substr(first));
  }
  return cmds;
}

struct Pair {
  const char* name;
  std::string_view korean;
  std::string_view english;
};

std::vector<Pair> pairs() {
  return {{"cli_examples.GUIDE", kt::CLI_EXAMPLES_GUIDE, ostra::cli::cli_examples::GUIDE},
          {"io_commands._EXAMPLES", kt::IO_EXAMPLES, ostra::cli::io_examples_page()},
          {"io_commands._WALKTHROUGH", kt::IO_WALKTHROUGH, ostra::cli::io_walkthrough_page()},
          {"cli._SERVE_EXAMPLES", kt::SERVE_EXAMPLES, ostra::cli::serve_examples_page()},
          {"vazud_guide.GUIDE", kt::VAZUD_GUIDE, ostra::cli::vazud_guide::GUIDE}};
}

TEST(KoreanText, HelpHasFiftySevenCleanKeysAndRepeatableTextsSayIt) {
  ASSERT_EQ(kt::HELP.size(), 57u);
  std::set<std::string_view> keys;
  for (const auto& e : kt::HELP) {
    keys.insert(e.english);
    EXPECT_FALSE(e.english.empty());
    EXPECT_NE(e.english.front(), ' ') << e.english;
    EXPECT_NE(e.english.back(), ' ') << e.english;
    EXPECT_EQ(e.korean.find('\n'), std::string_view::npos) << e.english;
    if (e.english.starts_with("repeatable;")) {
      EXPECT_TRUE(e.korean.starts_with("여러 번 쓸 수 있다.")) << e.korean;
    }
  }
  // The table holds 57 rows, so a repeated English text would leave this set smaller.
  EXPECT_EQ(keys.size(), 57u) << "a key appears twice";
}

TEST(KoreanText, TellingRowsStandAsGiven) {
  const std::pair<const char*, const char*> rows[] = {
      {"show this help message and exit", "이 도움말을 보고 끝낸다"},
      {"Machine vision inspection for production lines", "생산 라인을 위한 머신비전 검사"},
      {"sink type, for example plc_tcp", "출력처 종류. 예: plc_tcp"},
      {"the .zip to write", "만들 .zip 파일"},
      {"accepted for symmetry with `ostra io help`; the output is the same",
       "`ostra io help` 와 모양을 맞추려고 받는다. 출력은 같다"},
  };
  for (const auto& [en, ko] : rows) EXPECT_EQ(kt::help_text(en), std::string_view(ko)) << en;
  // Exact keys only: one character more and the text is not found.
  EXPECT_EQ(kt::help_text("the .zip to write."), std::nullopt);
}

TEST(KoreanText, GuidesHoldTheFivePagesByName) {
  ASSERT_EQ(kt::GUIDES.size(), 5u);
  for (const auto& p : pairs()) EXPECT_EQ(kt::guide_page(p.name), p.korean) << p.name;
  EXPECT_EQ(kt::guide_page("vazud_guide._GUIDE"), std::nullopt);
}

TEST(GuidePages, EveryPageKeepsTheLayout) {
  for (const auto& p : pairs()) {
    for (const auto page : {p.korean, p.english}) {
      SCOPED_TRACE(std::string(p.name) + (page == p.korean ? " (ko)" : " (en)"));
      ASSERT_TRUE(page.ends_with("\n"));
      EXPECT_FALSE(page.ends_with("\n\n"));
      const auto lines = lines_of(page);
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!numbered_heading(lines[i])) continue;
        ASSERT_LT(i + 1, lines.size());
        // The underline is as wide as the heading on screen, not as long as its bytes: "3. 학습" is
        // 9 bytes but 7 columns, so it takes seven dashes.
        EXPECT_EQ(lines[i + 1], std::string(columns(lines[i]), '-')) << lines[i];
        // i is unsigned, so for a heading on the first or second line i - 2 would wrap round; the
        // assertion leaves the test first.
        ASSERT_GE(i, 2u);
        EXPECT_TRUE(lines[i - 1].empty() && lines[i - 2].empty()) << "two empty lines before " << lines[i];
      }
    }
  }
}

TEST(GuidePages, KoreanPagesKeepTheEnglishCommandLines) {
  for (const auto& p : pairs()) {
    // Two pages without a command would compare equal below, so an empty result has to fail on its
    // own.
    EXPECT_FALSE(command_lines(p.english).empty()) << p.name;
    EXPECT_EQ(command_lines(p.korean), command_lines(p.english)) << p.name;
  }
  const std::string capture = "ostra io capture --driver file --path ./good_parts -o shot.jpg";
  EXPECT_EQ(command_lines(kt::CLI_EXAMPLES_GUIDE).count(capture), 1u);
  EXPECT_EQ(command_lines(ostra::cli::cli_examples::GUIDE).count(capture), 1u);
}

TEST(GuidePages, HeadingWidthCountsHangulTwice) {
  // 3 + 2 + 2: digit, dot and space count one each, the two syllables two each.
  EXPECT_EQ(columns("3. 학습"), 7u);
  EXPECT_NE(kt::VAZUD_GUIDE.find("\n3. 학습\n-------\n"), std::string_view::npos);
}

TEST(GuidePages, VazudPagesSayWhatTheyMust) {
  // The closing line break adds no line of its own, so 127 is also the number of line breaks in
  // the page.
  EXPECT_EQ(lines_of(ostra::cli::vazud_guide::GUIDE).size(), 127u);
  EXPECT_TRUE(ostra::cli::vazud_guide::GUIDE.starts_with(
      "Train your own anomaly model (vazud) and move it between machines.\n"));
  EXPECT_TRUE(ostra::cli::vazud_guide::GUIDE.ends_with(
      "Order matters: get `ostra doctor` to say `can train` before you upload a single image.\n"
      "Everything in step 3 assumes step 2 is done.\n"));
  for (const char* heading : {"1. VAZUD 에 필요한 것", "2. 파운데이션 자산을 ostra 에 알려준다", "3. 학습",
                              "4. 학습한 것을 확인한다", "5. 다른 PC 로 옮긴다", "6. 잘 안 될 때"}) {
    // The line breaks on both sides make this a whole-line match, so a heading quoted inside a
    // sentence does not count.
    EXPECT_NE(kt::VAZUD_GUIDE.find("\n" + std::string(heading) + "\n"), std::string_view::npos) << heading;
  }
  EXPECT_NE(kt::VAZUD_GUIDE.find("(다 잡지만 많이 튄다)"), std::string_view::npos);
  EXPECT_TRUE(kt::VAZUD_GUIDE.ends_with("`can train` 이라고\n말하게 만든다. 3번의 모든 것은 2번이 끝났다는 전제 위에 있다.\n"));
}

TEST(GuidePages, KoreanPagesQuoteTheirFixedLines) {
  const std::pair<std::string_view, const char*> quoted[] = {
      {kt::CLI_EXAMPLES_GUIDE, "설치를 부분부터 전체까지 점검한다.\n"},
      {kt::CLI_EXAMPLES_GUIDE, "\n1. 이 PC 자체 (서버 불필요)\n"},
      {kt::CLI_EXAMPLES_GUIDE, "\n2. 부분별 확인 (서버 불필요)\n"},
      {kt::CLI_EXAMPLES_GUIDE, "\n3. 전체 (서버가 떠 있어야 한다)\n"},
      {kt::CLI_EXAMPLES_GUIDE, "\n4. 뭔가 잘못됐을 때\n"},
      {kt::IO_EXAMPLES, "I/O 를 손으로 시험한다. 여기 있는 것은 대시보드에도 다 있다.\n"
                        "명령줄이 현장에서 더 빠르고, 스크립트로 묶을 수 있다.\n"},
      {kt::IO_EXAMPLES, "\n`ostra io <동작> --help` 로 그 동작의 모든 옵션을 볼 수 있다.\n"},
      {kt::IO_WALKTHROUGH, "펄스 한 번 = 상승 에지 한 번 = 검사 한 번"},
      {kt::IO_WALKTHROUGH, "\"코일 토글(시험)\""},
      {kt::SERVE_EXAMPLES, "이 PC 에서 대시보드와 검사 서버를 돌린다.\n"},
      {kt::SERVE_EXAMPLES, "\n`ostra serve --help` 에 모든 옵션이 있다.\n"},
  };
  // Rows that open with a line break also pin the text to the start of a line; the others may
  // match anywhere in the page.
  for (const auto& [page, text] : quoted) EXPECT_NE(page.find(text), std::string_view::npos) << text;
  const std::string rule = "  " + std::string(75, '-') + "\n";
  const auto first = kt::IO_EXAMPLES.find(rule);
  ASSERT_NE(first, std::string_view::npos);
  EXPECT_NE(kt::IO_EXAMPLES.find(rule, first + 1), std::string_view::npos);
}

}  // namespace
