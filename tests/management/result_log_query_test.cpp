// Reading half of the result history: the backward line reader, tail's window and limits,
// image lookup, clearing and deleting.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "ostra/core/errors.h"
#include "ostra/core/pyfmt.h"
#include "ostra/core/utf8.h"
#include "ostra/management/result_log.h"
#include "ostra/management/reversed_lines.h"
#include "ostra/utils/imaging.h"
#include "support/support.h"

namespace ostra::management {
namespace {

namespace fs = std::filesystem;
using test::write_file;

std::vector<std::string> all_lines(const fs::path& file, size_t block) {
  ReversedLines lines(file, block);
  std::vector<std::string> out;
  while (auto line = lines.next()) {
    out.push_back(*line);
    if (out.size() > 100000) break;  // bound: a reader that never ends fails below
  }
  EXPECT_FALSE(lines.next());
  return out;
}

TEST(ReversedLines, DeliversStrippedLinesLastFirstForEveryBlockSize) {
  const std::string long_line(200, 'x');
  struct Case {
    const char* what;
    std::string content;
    std::vector<std::string> lines;  // newest first
  } cases[] = {
      {"empty file", "", {}},
      {"only line feeds and spaces", "\n \n\t\r\n\n", {}},
      {"final line feed", "a\nbb\nccc\n", {"ccc", "bb", "a"}},
      {"no final line feed", "a\nbb\nccc", {"ccc", "bb", "a"}},
      {"CR LF endings", "a\r\nbb\r\n", {"bb", "a"}},
      {"blank lines and surrounding whitespace", "\n  a \n\n\x0b b\x0c\n", {"b", "a"}},
      {"a line longer than any block", "s\n" + long_line + "\nt\n", {"t", long_line, "s"}},
      {"a lone CR is not a line break", "a\rb\n", {"a\rb"}},
      {"invalid UTF-8 becomes U+FFFD", "ok\xff\n\xed\xa0\x80z\n",
       {"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz", "ok\xef\xbf\xbd"}},
      {"Korean split across blocks stays whole", "검사\n불량", {"불량", "검사"}},
  };
  test::TempDir tmp;
  for (const auto& c : cases) {
    write_file(tmp / "f.txt", c.content);
    for (size_t block : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, REVERSED_LINES_BLOCK}) {
      SCOPED_TRACE(std::string(c.what) + ", block " + std::to_string(block));
      EXPECT_EQ(all_lines(tmp / "f.txt", block), c.lines);
    }
  }
}

TEST(ReversedLines, IsLazyAndReportsAMissingFileOnFirstUse) {
  test::TempDir tmp;
  ReversedLines lines(tmp / "missing.jsonl");  // no work yet
  EXPECT_THROW(lines.next(), fs::filesystem_error);
  EXPECT_THROW(lines.next(), fs::filesystem_error) << "a failed reader does not pretend to be done";
  EXPECT_THROW(ReversedLines(tmp / "x", 0), ValueError);
}

TEST(DecodeUtf8Replace, ReplacesEachMaximalInvalidPart) {
  const std::string R = "\xef\xbf\xbd";
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xea\xb2\x80", "\xea\xb2\x80"},               // a valid 3-byte character
      {"\xf0\x9f\x98", R},                              // truncated 4-byte character: one
      {"\xe0\x80", R + R},                              // overlong lead: each byte
      {"\xc0\xaf", R + R},                              // never-valid lead byte
      {"\xed\xa0\x80", R + R + R},                      // surrogate
      {"\xf4\x90\x80\x80", R + R + R + R},              // above U+10FFFF
      {"a\xe2\x82z", "a" + R + "z"},                    // broken in the middle
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_utf8_replace(in), out) << py::repr(in);
}

class TailTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  ResultLog log{tmp.path()};
  fs::path logs() const { return tmp.path() / "products" / "p1" / "logs"; }
  fs::path history() const { return logs() / "results.jsonl"; }
  void write_history(const std::string& text) { write_file(history(), text); }
  static std::string rec(double ts, int id) {
    return "{\"ts\": " + py::float_repr(ts) + ", \"frame_id\": " + std::to_string(id) + "}";
  }
  std::vector<std::int64_t> ids(const std::vector<Json>& records) {
    std::vector<std::int64_t> out;
    for (const auto& r : records) out.push_back(r.value("frame_id", Json(-1)).get<std::int64_t>());
    return out;
  }
};

TEST_F(TailTest, NoHistoryGivesNothingAndLeavesTheFolder) {
  EXPECT_TRUE(log.tail("p1").empty());
  EXPECT_TRUE(fs::is_directory(logs()));
  write_history("\n  \n\n");
  EXPECT_TRUE(log.tail("p1").empty());
  EXPECT_THROW(log.tail(".hidden"), ValueError);
}

// The server's reads leave a missing folder missing: one that races the product's deletion
// answers nothing and does not bring the deleted product back as an empty folder.
TEST_F(TailTest, ReadsThatLeaveAMissingFolderCreateNothing) {
  constexpr auto leave = ResultLog::MissingFolder::leave;
  EXPECT_FALSE(log.query("gone", 10, std::nullopt, std::nullopt, leave).next());
  EXPECT_FALSE(log.query("gone", 10, 0.0, 1e12, leave).next());
  EXPECT_FALSE(log.image_path("gone", "x.jpg", leave));
  EXPECT_FALSE(fs::exists(tmp.path() / "products" / "gone"));
}

TEST_F(TailTest, LinesAreReadBackWhateverTheirEndings) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"no final line feed", rec(1, 1) + "\n" + rec(2, 2), {2, 1}},
      {"CR LF", rec(1, 1) + "\r\n" + rec(2, 2) + "\r\n", {2, 1}},
      {"garbage and torn lines are skipped",
       rec(1, 1) + "\nnot json\n" + rec(2, 2) + "\n{\"ts\": 3, \"fr\n[1, 2]\n\"text\"\n" + rec(4, 4) +
           "\n{\"ts\": 5",
       {4, 2, 1}},
      {"NaN and Infinity are numbers",
       "{\"ts\": 1, \"frame_id\": 1, \"score\": NaN}\n{\"ts\": 2, \"frame_id\": 2, \"score\": -Infinity}\n",
       {2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_history(c.text);
    EXPECT_EQ(ids(log.tail("p1")), c.ids);
  }
}

// The streamed answer's form of each record: the stored line less the whitespace between its
// tokens (strings untouched), or, for a record JSON cannot carry, the record written anew.
TEST_F(TailTest, RecordsAreGivenAsCompactStandardJson) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<double> until;
    std::vector<std::string> json;  // newest first
  } cases[] = {
      {"strings keep their spaces, escapes and quotes",
       R"({"ts": 1.5, "frame_id": 1, "s": "a, b: c \" \\ d", "e": "x\\", "a": [1, 2, {"k": null}]})" "\n",
       std::nullopt,
       {R"({"ts":1.5,"frame_id":1,"s":"a, b: c \" \\ d","e":"x\\","a":[1,2,{"k":null}]})"}},
      {"tabs and carriage returns between tokens", "{\"ts\":\t2,\r \"frame_id\" : 2}\n", std::nullopt,
       {R"({"ts":2,"frame_id":2})"}},
      {"NaN and infinities become null",
       R"({"ts": 3, "score": NaN, "d": {"x": [-Infinity, 1]}})" "\n" R"({"ts": 4, "note": "NaN"})" "\n",
       std::nullopt, {R"({"ts":4,"note":"NaN"})", R"({"ts":3,"score":null,"d":{"x":[null,1]}})"}},
      {"invalid UTF-8 is replaced, Korean kept", "{\"ts\": 5, \"n\": \"a\xff\", \"k\": \"양품\"}\nnot json\n",
       std::nullopt, {"{\"ts\":5,\"n\":\"a\xef\xbf\xbd\",\"k\":\"양품\"}"}},
      {"an untimed record past an until cut",
       rec(1, 1) + "\n" + rec(10, 2) + "\n" + R"({"frame_id": 3, "x": [1, 2]})" "\n", 5.0,
       {R"({"frame_id":3,"x":[1,2]})", R"({"ts":1.0,"frame_id":1})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_history(c.text);
    HistoryQuery q = log.query("p1", 100, std::nullopt, c.until);
    std::vector<std::string> got;
    for (std::string out; got.size() < 10 && q.next_json(out); out.clear()) got.push_back(out);
    EXPECT_EQ(got, c.json);
    for (const auto& text : got) EXPECT_TRUE(Json::accept(text)) << text;
  }
}

TEST_F(TailTest, LongLinesAndBlockBoundariesGiveWholeRecords) {
  // One record much longer than a block, then records placed so that one straddles the
  // boundary one block before the end.
  const std::string big = "{\"ts\": 1, \"frame_id\": 1, \"pad\": \"" + std::string(200000, 'b') + "\"}";
  std::string tail_part;
  for (int i = 2; tail_part.size() < REVERSED_LINES_BLOCK + 50; ++i) tail_part += rec(i, i) + "\n";
  write_history(big + "\n" + tail_part);
  const auto size = fs::file_size(history());
  const auto boundary = size - REVERSED_LINES_BLOCK;
  const std::string text = test::read_file(history());
  ASSERT_NE(text[boundary - 1], '\n');  // the boundary falls inside a line
  ASSERT_NE(text[boundary], '\n');

  const auto records = log.tail("p1", 100000);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["pad"].get<std::string>().size(), 200000u);
  for (size_t i = 0; i + 1 < records.size(); ++i)
    EXPECT_EQ(records[i]["frame_id"].get<int>(), records[i + 1]["frame_id"].get<int>() + 1);
}

TEST_F(TailTest, WindowIsHalfOpenAndLimitCountsParsedRecords) {
  std::string text;
  for (int i = 1; i <= 10; ++i) text += rec(100 + i, i) + "\nbroken{\n";
  write_history(text);
  struct Case {
    const char* what;
    int limit;
    std::optional<double> since, until;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"all", 100, {}, {}, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"limit counts only parsed lines", 3, {}, {}, {10, 9, 8}},
      {"limit 1: the newest of the window", 1, 103.0, 108.0, {7}},
      {"since is inclusive, until exclusive", 100, 103.0, 106.0, {5, 4, 3}},
      {"since at or after until: nothing", 100, 106.0, 106.0, {}},
      {"since only", 100, 108.5, {}, {10, 9}},
      {"until only", 100, {}, 102.0, {1}},
      {"limit below 1: nothing", 0, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ids(log.tail("p1", c.limit, c.since, c.until)), c.ids);
  }
}

TEST_F(TailTest, ReadingStopsAtTheFirstRecordOlderThanSince) {
  // The clock was set back after frames 1 and 2: frame 3 is older than the window and ends
  // the reading, so 1 and 2 are not returned although they fall inside it.
  // Records without a numeric ts are always returned and never stop the reading.
  write_history(rec(150, 1) + "\n" + rec(160, 2) + "\n" + rec(50, 3) + "\n" +
                "{\"frame_id\": 4}\n{\"ts\": null, \"frame_id\": 5}\n{\"ts\": \"x\", \"frame_id\": 6}\n" +
                rec(170, 7) + "\n");
  EXPECT_EQ(ids(log.tail("p1", 100, 100.0)), (std::vector<std::int64_t>{7, 6, 5, 4}));
  EXPECT_EQ(ids(log.tail("p1", 100, {}, 0.0)), (std::vector<std::int64_t>{6, 5, 4}));
}

TEST_F(TailTest, ImagePathFindsTheLastComponentInTheLogsFolderOnly) {
  log.append("p1", [] {
    InspectionResult r;
    r.verdict = Verdict::NG;
    r.inspected_at = 1.0;
    r.frame_id = 7;
    r.elapsed_ms = 1;
    return r;
  }(), cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3)));
  write_file(tmp / "products" / "secret.jpg", "x");
  write_file(tmp / "products" / "p1" / "product.json", "{}");
  struct Case {
    std::string name;
    std::optional<std::string> found;  // the entry of the logs folder it finds
  } cases[] = {
      {"1000_7_NG.jpg", "1000_7_NG.jpg"},
      {"results.jsonl", "results.jsonl"},
      {"a/b/1000_7_NG.jpg", "1000_7_NG.jpg"},
      {"../../1000_7_NG.jpg", "1000_7_NG.jpg"},
      {"./1000_7_NG.jpg/", "1000_7_NG.jpg"},
      {"../product.json", std::nullopt},  // reduced to its name, which the logs folder lacks
      {"../../secret.jpg", std::nullopt},
      {"..\\secret.jpg", std::nullopt},
      {"missing.jpg", std::nullopt},
      {"x/..", std::nullopt},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {std::string("1000_7_NG.jpg\0x", 15), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto p = log.image_path("p1", c.name);
    EXPECT_EQ(p.has_value(), c.found.has_value()) << py::repr(c.name);
    if (p && c.found) {
      EXPECT_EQ(*p, logs() / *c.found);
    }
  }
  EXPECT_FALSE(log.image_path("p2", "x.jpg"));
  EXPECT_TRUE(fs::is_directory(tmp / "products" / "p2" / "logs"));
  EXPECT_THROW(log.image_path("a/b", "x.jpg"), ValueError);
}

// A history far longer than a block: the until cut found by bisection gives what a full scan
// gives, for windows before, inside, at the edges of and after the history.
TEST_F(TailTest, UntilIsCutByBisectionAsAFullScanWouldCutIt) {
  std::string text;
  std::vector<std::pair<double, int>> all;  // oldest first
  for (int i = 0; i < 6000; ++i) {
    const double ts = 1000 + i * 0.5;
    text += "{\"ts\": " + py::float_repr(ts) + ", \"frame_id\": " + std::to_string(i) + ", \"pad\": \"" +
            std::string(static_cast<std::size_t>((i * 37) % 90), 'p') + "\"}\n";
    all.emplace_back(ts, i);
    if (i % 997 == 0) text += "torn{\n";
    if (i % 1499 == 0) text += std::string(70000, 'L') + "\n";  // longer than a block: no time there
  }
  write_history(text);
  ASSERT_GT(fs::file_size(history()), 8 * REVERSED_LINES_BLOCK);
  for (double until : {0.0, 999.0, 1000.0, 1000.25, 1000.5, 1123.0, 1749.5, 1750.0, 2000.0, 2999.0, 2999.5, 3000.0,
                       1e12}) {
    for (int limit : {1, 7, 10000}) {
      SCOPED_TRACE("until " + std::to_string(until) + ", limit " + std::to_string(limit));
      std::vector<std::int64_t> expected;
      for (auto it = all.rbegin(); it != all.rend() && static_cast<int>(expected.size()) < limit; ++it)
        if (it->first < until) expected.push_back(it->second);
      EXPECT_EQ(ids(log.tail("p1", limit, {}, until)), expected);
    }
  }
  EXPECT_EQ(ids(log.tail("p1", 3, 2998.0, 5000.0)), (std::vector<std::int64_t>{5999, 5998, 5997}));
  EXPECT_TRUE(log.tail("p1", 3, 4000.0).empty());
}

// The history query as its rules read, step by step from the newest line, over the whole file:
// the oracle the cut and the remembered untimed lines are held to.
constexpr const char* kStraightReading = R"PY(
import json, sys
path, queries = sys.argv[1], json.loads(sys.argv[2])
lines = open(path, "rb").read().split(b"\n")
out = []
for limit, since, until in queries:
    got = []
    for raw in reversed(lines):
        if len(raw) > (1 << 20):
            continue
        line = raw.strip(b" \t\n\v\f\r")
        if not line:
            continue
        try:
            rec = json.loads(line.decode("utf-8", "replace"))
        except ValueError:
            continue
        if not isinstance(rec, dict):
            continue
        ts = rec.get("ts")
        if isinstance(ts, (int, float)) and not isinstance(ts, bool):
            if since is not None and ts < since:
                break
            if until is not None and ts >= until:
                continue
        got.append(rec.get("frame_id"))
        if len(got) >= limit:
            break
    out.append(got)
print(json.dumps(out))
)PY";

// Records without a time belong to every window, also past an `until` cut made by bisection:
// a history over 1 MB with untimed records spread through it (one at each end, others in the
// middle), its windows held to a straight reading of the rules, before and after more lines
// (untimed ones too) are appended, and after the history is cleared and written anew.
TEST_F(TailTest, UntilWindowsReturnUntimedRecordsAsAStraightReadingDoes) {
  const auto python = test::debian_python("json");
  if (!python) GTEST_SKIP() << "needs /usr/bin/python3";
  write_file(tmp / "straight.py", kStraightReading);
  const std::string pad(150, 'p');
  auto build = [&](int first, int count, const std::map<int, std::string>& untimed) {
    std::string text;
    for (int i = first; i < first + count; ++i) {
      if (const auto u = untimed.find(i); u != untimed.end()) text += u->second + "\n";
      text += "{\"ts\": " + py::float_repr(1000 + i * 0.5) + ", \"frame_id\": " + std::to_string(i) +
              ", \"pad\": \"" + pad + "\"}\n";
    }
    return text;
  };
  const std::map<int, std::string> untimed = {
      {0, R"({"frame_id": -1, "verdict": "ERROR"})"},                    // no ts, the very first line
      {2500, R"({"ts": null, "frame_id": -2})"},                         // ts null, mid-file
      {4100, R"({"ts": "late", "frame_id": -3})"},                       // ts not a number
      {5000, R"({"ts": NaN, "frame_id": -4})"},                          // NaN: never filtered either
  };
  write_history(build(0, 6000, untimed) + R"({"ts": null, "frame_id": -5})" + "\n");
  ASSERT_GE(fs::file_size(history()), 1u << 20);

  const double middle = 1000 + 3000 * 0.5;
  const std::vector<std::tuple<int, std::optional<double>, std::optional<double>>> queries = {
      {100, {}, 1.0},                      // before the whole history: only the untimed
      {100, {}, middle},                   // the newer half cut off
      {3, {}, middle},                     // the limit reached among the untimed
      {100, 1500.0, 2500.0},               // since and until: the window in the middle
      {100, middle, 1.0},                  // since after until: untimed down to the first older
      {100, 1e12, 1e13},                   // a window after the history
      {100000, {}, 2000.0},
  };
  auto check = [&](const char* when) {
    Json args = Json::array();
    for (const auto& [limit, since, until] : queries)
      args.push_back(Json::array({limit, since ? Json(*since) : Json(), until ? Json(*until) : Json()}));
    std::string out;
    ASSERT_EQ(test::run_command(*python + " " + (tmp / "straight.py").string() + " " + history().string() + " '" +
                                    args.dump() + "'",
                                &out),
              0);
    const Json expected = Json::parse(out);
    for (std::size_t i = 0; i < queries.size(); ++i) {
      const auto& [limit, since, until] = queries[i];
      SCOPED_TRACE(std::string(when) + ": query " + std::to_string(i));
      std::vector<std::int64_t> want;
      for (const auto& id : expected[i]) want.push_back(id.get<std::int64_t>());
      EXPECT_EQ(ids(log.tail("p1", limit, since, until)), want);
    }
  };
  check("first");
  EXPECT_EQ(ids(log.tail("p1", 100, {}, 1.0)), (std::vector<std::int64_t>{-5, -4, -3, -2, -1}));
  {
    std::ofstream more(history(), std::ios::app | std::ios::binary);
    more << build(6000, 300, {{6100, R"({"frame_id": -6})"}}) << R"({"ts": null, "frame_id": -7})";  // no line feed yet
  }
  check("appended");
  EXPECT_EQ(ids(log.tail("p1", 2, {}, 1.0)), (std::vector<std::int64_t>{-7, -6}));

  // Cleared and written anew: nothing remembered of the old file may come back.
  log.clear_logs("p1");
  write_history(build(0, 6000, {{10, R"({"frame_id": -8})"}}));
  check("rewritten");
  EXPECT_EQ(ids(log.tail("p1", 100, {}, 1.0)), (std::vector<std::int64_t>{-8}));
}

// A history with more untimed records than are remembered per file is answered without the
// cut, every line read: still the same records.
TEST_F(TailTest, UntilWindowsOverHistoriesFullOfUntimedRecordsStayRight) {
  std::string text;
  for (int i = 0; i < 70000; ++i) {
    text += "{\"frame_id\": " + std::to_string(-i) + "}\n";
    if (i % 100 == 0) text += rec(1000 + i, i) + "\n";
  }
  write_history(text);
  EXPECT_EQ(ids(log.tail("p1", 3, {}, 1.0)), (std::vector<std::int64_t>{-69999, -69998, -69997}));
  EXPECT_EQ(ids(log.tail("p1", 3, {}, 1000 + 69901.0)), (std::vector<std::int64_t>{-69999, -69998, -69997}));
  // Reading stops at the first record before `since` (frame 69800), the untimed ones after it
  // (199) and the one timed record inside the window (69900) returned.
  const auto window = ids(log.tail("p1", 1000, 1000 + 69850.0, 1000 + 69950.0));
  EXPECT_EQ(window.size(), 200u);
  EXPECT_EQ(std::count(window.begin(), window.end(), 69900), 1);
  EXPECT_EQ(window.back(), -69801);
}

// A query reads a snapshot through its own descriptor and takes no lock: appends finish while
// it is open, and it answers what was there when it began.
TEST_F(TailTest, AppendsGoOnWhileAQueryIsOpen) {
  std::string text;
  for (int i = 1; i <= 3000; ++i) text += rec(i, i) + "\n";
  write_history(text);
  HistoryQuery q = log.query("p1", 100000);
  auto first = q.next();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["frame_id"], 3000);

  std::atomic<int> appended{0};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      InspectionResult r;
      r.verdict = Verdict::OK;
      r.inspected_at = 5000.0 + i;
      r.frame_id = 5000 + i;
      r.elapsed_ms = 1;
      log.append("p1", r);
      appended.fetch_add(1);
    }
  });
  EXPECT_TRUE(test::wait_until([&] { return appended.load() == 200; }, std::chrono::seconds(20)))
      << "appends waited for an open query";
  writer.join();
  int seen = 1;
  while (auto r = q.next()) {
    ++seen;
    EXPECT_LT((*r)["frame_id"].get<int>(), 5000) << "a line appended after the query began";
  }
  EXPECT_EQ(seen, 3000);
  EXPECT_EQ(log.tail("p1", 1)[0]["frame_id"], 5199);
}

// Memory stays bounded whatever a line holds: a line beyond the bound is skipped whole.
TEST(ReversedLines, LinesBeyondTheBoundAreSkippedWhole) {
  test::TempDir tmp;
  const std::string huge(300, 'h');
  write_file(tmp / "f.txt", "first\n" + huge + "\nmid\n" + huge + "\nlast\n" + huge);
  for (size_t block : {size_t{1}, size_t{7}, size_t{64}, size_t{4096}}) {
    SCOPED_TRACE("block " + std::to_string(block));
    ReversedLines lines(tmp / "f.txt", block, std::nullopt, 100);
    std::vector<std::string> got;
    while (auto l = lines.next()) got.push_back(*l);
    EXPECT_EQ(got, (std::vector<std::string>{"last", "mid", "first"}));
    EXPECT_EQ(lines.skipped_long(), 3u);
  }
  // The snapshot: only the first bytes are read, however the file grows.
  ReversedLines head(tmp / "f.txt", 4, 10);
  EXPECT_EQ(head.next(), "hhhh");
  EXPECT_EQ(head.next(), "first");
  EXPECT_EQ(head.next(), std::nullopt);

  ResultLog log(tmp.path());
  write_file(tmp / "products/p/logs/results.jsonl",
             "{\"ts\": 1}\n{\"ts\": 2, \"pad\": \"" + std::string(MAX_HISTORY_LINE, 'x') + "\"}\n{\"ts\": 3}\n");
  const auto records = log.tail("p");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["ts"], 3);
  EXPECT_EQ(records[1]["ts"], 1);
}

TEST_F(TailTest, ClearLogsRemovesImagesAndHistoryOnly) {
  EXPECT_EQ(log.clear_logs("p1"), 0);
  EXPECT_FALSE(fs::exists(tmp / "products")) << "clearing creates nothing";
  EXPECT_THROW(log.clear_logs("../p1"), ValueError);

  for (double ts : {1.0, 2.0}) {
    InspectionResult r;
    r.verdict = Verdict::NG;
    r.inspected_at = ts;
    r.elapsed_ms = 1;
    r.overlay = utils::encode_png_b64(cv::Mat(3, 3, CV_8UC1, cv::Scalar(7)));
    log.append("p1", r, cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3)));
  }
  write_file(logs() / "foreign.png", "x");
  write_file(logs() / "UPPER.JPG", "x");
  fs::create_directories(logs() / "sub");
  write_file(logs() / "sub" / "deep.jpg", "x");

  EXPECT_EQ(log.clear_logs("p1"), 4);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(logs())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"foreign.png", "UPPER.JPG", "sub"}));
  EXPECT_TRUE(fs::exists(logs() / "sub" / "deep.jpg"));
  EXPECT_TRUE(log.tail("p1").empty());
}

TEST_F(TailTest, DeleteRemovesTheLogsFolderOnce) {
  write_history(rec(1, 1) + "\n");
  write_file(logs() / "x" / "y.jpg", "x");
  write_file(tmp / "products" / "p1" / "product.json", "{}");
  EXPECT_TRUE(log.delete_logs("p1"));
  EXPECT_FALSE(fs::exists(logs()));
  EXPECT_TRUE(fs::exists(tmp / "products" / "p1" / "product.json")) << "nothing above logs";
  EXPECT_FALSE(log.delete_logs("p1"));
  EXPECT_FALSE(log.delete_logs(".."));
  EXPECT_FALSE(log.delete_logs(""));
}

// Files that even root cannot remove: the immutable flag. Cleared again on the way out.
class Immutable {
 public:
  explicit Immutable(fs::path p) : path_(std::move(p)) {
    ok_ = test::run_command("chattr +i '" + path_.string() + "' 2>/dev/null") == 0;
  }
  ~Immutable() {
    if (ok_) test::run_command("chattr -i '" + path_.string() + "' 2>/dev/null");
  }
  bool ok() const { return ok_; }

 private:
  fs::path path_;
  bool ok_ = false;
};

TEST_F(TailTest, RemovalsThatFailAreLeftAndIgnored) {
  write_history(rec(1, 1) + "\n");
  write_file(logs() / "a.jpg", "x");
  write_file(logs() / "b.jpg", "x");
  write_file(logs() / "keep" / "stuck.txt", "x");
  {
    Immutable stuck_image(logs() / "b.jpg");
    if (!stuck_image.ok()) GTEST_SKIP() << "chattr +i is not available here";
    EXPECT_EQ(log.clear_logs("p1"), 1) << "the image that stayed is not counted";
    EXPECT_TRUE(fs::exists(logs() / "b.jpg"));
    EXPECT_FALSE(fs::exists(history()));
  }
  {
    Immutable stuck_folder(logs() / "keep");
    ASSERT_TRUE(stuck_folder.ok());
    EXPECT_TRUE(log.delete_logs("p1")) << "the folder existed; parts of it remain";
    EXPECT_TRUE(fs::exists(logs() / "keep" / "stuck.txt"));
    EXPECT_FALSE(fs::exists(logs() / "b.jpg")) << "what could go, went";
  }
  EXPECT_TRUE(log.delete_logs("p1"));
  EXPECT_FALSE(log.delete_logs("p1"));
}

}  // namespace
}  // namespace ostra::management
