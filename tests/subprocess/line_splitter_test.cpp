// Line splitting and UTF-8 repair of child output, fed in every possible split of the input so
// that an ending or a character cut between two reads is caught.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostra/core/subprocess.h"

namespace ostra {
namespace {

const std::string FFFD = "\xEF\xBF\xBD";

std::vector<std::string> drain(detail::LineSplitter& s) {
  std::vector<std::string> out;
  while (auto l = s.next()) out.push_back(*l);
  return out;
}

// All lines of `input` fed as the pieces [0, cut) and [cut, end), then finished.
std::vector<std::string> split_at(const std::string& input, std::size_t cut, std::size_t max_piece) {
  detail::LineSplitter s(max_piece);
  s.feed(std::string_view(input).substr(0, cut));
  s.feed(std::string_view(input).substr(cut));
  s.finish();
  return drain(s);
}

struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> lines;
};

TEST(LineSplitter, EndingsAndRepairInEverySplit) {
  // Expected texts of invalid input are those of Python's bytes.decode("utf-8", "replace").
  const std::vector<Case> cases = {
      {"lf_crlf_cr_and_unended_last", "a\nb\r\nc\rd", {"a", "b", "c", "d"}},
      {"empty_lines_kept", "\r\n\n\r\r\n", {"", "", "", ""}},
      {"cr_then_cr_is_two_endings", "a\r\rb\n", {"a", "", "b"}},
      {"final_cr_is_one_ending", "x\r", {"x"}},
      {"nothing", "", {}},
      {"invalid_byte", "a\xff" "b\n", {"a" + FFFD + "b"}},
      {"cut_off_sequence_before_lf", "\xe2\x82\n", {FFFD}},
      {"cut_off_sequence_at_end", "\xf0\x9f\x98", {FFFD}},
      {"surrogate", "\xed\xa0\x80", {FFFD + FFFD + FFFD}},
      {"above_unicode", "\xf4\x90\x80\x80", {FFFD + FFFD + FFFD + FFFD}},
      {"overlong", "\xc0\xaf|\xe0\x80\x80", {FFFD + FFFD + "|" + FFFD + FFFD + FFFD}},
      {"bad_continuation", "\xe2" "A\xf0\x80", {FFFD + "A" + FFFD + FFFD}},
      {"valid_multibyte", "a\xe2\x82\xac" "b\xf0\x9f\x98\x80\r\n", {"a\xe2\x82\xac" "b\xf0\x9f\x98\x80"}},
  };
  for (const auto& c : cases) {
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut)
      EXPECT_EQ(split_at(c.input, cut, 1 << 20), c.lines) << c.name << ", cut at " << cut;
    // and one byte per read
    detail::LineSplitter s;
    for (char ch : c.input) s.feed(std::string_view(&ch, 1));
    s.finish();
    EXPECT_EQ(drain(s), c.lines) << c.name << ", byte by byte";
  }
}

TEST(LineSplitter, LineIsAvailableAtItsEndingWithoutWaitingForMore) {
  detail::LineSplitter s;
  s.feed("progress 1\r");
  EXPECT_EQ(s.next(), "progress 1");  // a progress bar's CR update shows at once
  s.feed("\nprogress 2\n");           // the LF completes the earlier CR LF: no empty line
  EXPECT_EQ(s.next(), "progress 2");
  EXPECT_EQ(s.next(), std::nullopt);
}

TEST(LineSplitter, LongLinesAreCutOnCharacterBoundaries) {
  // With pieces of at most 8 bytes; "€" is 3 bytes and "😀" 4.
  const std::string euro = "\xe2\x82\xac", smile = "\xf0\x9f\x98\x80";
  const std::vector<Case> cases = {
      {"exactly_max_is_one_piece", "12345678\n", {"12345678"}},
      {"one_over", "123456789\n", {"12345678", "9"}},
      {"char_across_the_limit", "123456" + euro + "x\n", {"123456", euro + "x"}},
      {"four_byte_chars", smile + smile + smile + "\n", {smile + smile, smile}},
      {"repaired_bytes_count_as_three", "\xff\xff\xff\n", {FFFD + FFFD, FFFD}},
      {"unended_long_line", "abcdefghij", {"abcdefgh", "ij"}},
  };
  for (const auto& c : cases)
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut)
      EXPECT_EQ(split_at(c.input, cut, 8), c.lines) << c.name << ", cut at " << cut;
}

}  // namespace
}  // namespace ostra
