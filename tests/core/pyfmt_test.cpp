// Python-behaviour helpers: literal tables for the documented cases, and Debian's python3 as
// the oracle for many generated values (float repr, rounding, str repr, json.dumps).
#include "ostra/core/pyfmt.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "ostra/core/errors.h"
#include "support/support.h"

namespace ostra::py {
namespace {

using test::TempDir;

// NaN compares unequal to itself, so EXPECT_EQ can't check it as a number. The tests below compare
// its text form or call std::isnan.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Runs `script` with Debian's python3 on `input` (a file) and returns its stdout lines.
std::vector<std::string> python_lines(const TempDir& dir, const std::string& script,
                                      const std::string& input) {
  // The script goes through a file, so its quotes and newlines need no shell escaping. It finds
  // the input path in sys.argv[1].
  test::write_file(dir / "script.py", script);
  test::write_file(dir / "input.txt", input);
  std::string out;
  const int rc = test::run_command("/usr/bin/python3 " + (dir / "script.py").string() + " " +
                                       (dir / "input.txt").string(),
                                   &out);
  // gtest's ASSERT macros need a function returning void, so a failed run is only recorded here
  // and the lines read so far are still returned. Callers must ASSERT the line count before they
  // index the result.
  EXPECT_EQ(rc, 0) << out;
  std::vector<std::string> lines;
  std::istringstream ss(out);
  // getline drops the newline, and the last one adds no empty entry, so one print gives one
  // element. Text that may hold newlines has to be encoded by the script first, or it would split
  // into several elements.
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

std::string hex_float(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", x);
  return buf;
}

TEST(Repr, StringQuotingAndEscapes) {
  // The row with an embedded NUL passes its length, 3 + 1 + 4 + 1 = 9, because construction from a
  // plain literal would stop at the NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a", "'a'"},
      {"", "''"},
      {"it's", "\"it's\""},                  // single quote only: double quotes
      {"say \"hi\"", "'say \"hi\"'"},        // double quote only: single quotes kept
      {"it's \"x\"", "'it\\'s \"x\"'"},      // both: single quotes, the single one escaped
      {"a\\b", "'a\\\\b'"},
      {"l1\nl2\r\t", "'l1\\nl2\\r\\t'"},
      {std::string("nul\0bell\a", 9), "'nul\\x00bell\\x07'"},
      {"\x7f", "'\\x7f'"},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "'caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80'"},
      {"\xc2\xa0", "'\\xa0'"},               // no-break space is not printable in Python
      {"\xc2\x85", "'\\x85'"},               // C1 control
      {"\xe2\x80\x8b", "'\\u200b'"},         // zero-width space
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(repr(in), want) << "input " << in;
}

TEST(Repr, ListsAndJsonValues) {
  EXPECT_EQ(repr(std::vector<std::string>{}), "[]");
  EXPECT_EQ(repr(std::vector<std::string>{"a", "b'c"}), "['a', \"b'c\"]");
  // The last row pins key order as well: "z" comes before "a" in the text and must stay first in
  // the repr. The row with 18446744073709551615 is above the signed 64-bit maximum, so it fails if
  // the value passes through a signed integer.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json(nullptr), "None"},
      {Json(true), "True"},
      {Json(false), "False"},
      {Json(-3), "-3"},
      {Json(std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Json(1.0), "1.0"},
      {Json(kNan), "nan"},
      {Json("x"), "'x'"},
      {Json::array({1, 2.5, "s", nullptr}), "[1, 2.5, 's', None]"},
      {Json::parse(R"({"z": 1, "a": [true, {}], "m": []})", nullptr, true, false)
           .get<Json>(),
       "{'z': 1, 'a': [True, {}], 'm': []}"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(repr(in), want) << in.dump();
}

TEST(FloatRepr, DocumentedForms) {
  // Exponent form starts below 0.0001 and at 1e16, and the rows sit on both sides of each limit:
  // 9999999999999998.0 is the last double under 1e16. The exponent has a sign and at least two
  // digits, as in 1e-05. The digits are the fewest that read back as the same double.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},          {0.1, "0.1"},
      {1e-05, "1e-05"},      {0.0001, "0.0001"},
      {1e16, "1e+16"},       {9999999999999998.0, "9999999999999998.0"},
      {123456789012345.0, "123456789012345.0"},
      {1.5e300, "1.5e+300"}, {-2.5e-310, "-2.5e-310"},
      {0.0, "0.0"},          {-0.0, "-0.0"},
      {kNan, "nan"},         {kInf, "inf"},
      {-kInf, "-inf"},       {100.0, "100.0"},
      {1.0 / 3, "0.3333333333333333"}, {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  // Comparing text keeps -0.0 apart from 0.0 and lets the NaN row be checked.
  for (const auto& [x, want] : cases) EXPECT_EQ(float_repr(x), want) << hex_float(x);
}

TEST(RoundTo, HalfEvenOnTheExactValue) {
  struct Case {
    double x;
    int n;
    double want;
  };
  // Negative n rounds to tens, hundreds and so on: 1250 with n = -2 lies exactly between 1200 and
  // 1300 and goes to 1200, since 12 is even, while 1250.5 is past the tie and gives 1300. With n =
  // 400 there is no digit left to round, so 5.0 comes back unchanged.
  const std::vector<Case> cases = {
      {0.125, 2, 0.12},     // exact tie: to even
      {0.375, 2, 0.38},     // exact tie: to even, upwards
      {2.675, 2, 2.67},     // stored below the tie
      {2.5, 0, 2.0},        {3.5, 0, 4.0},
      {-0.125, 2, -0.12},   {1.23456789, 4, 1.2346},
      {1250.0, -2, 1200.0}, {1350.0, -2, 1400.0},
      {1250.5, -2, 1300.0}, {49.0, -2, 0.0},
      {50.0, -2, 0.0},      {51.0, -2, 100.0},
      {150.0, -2, 200.0},   {-250.0, -2, -200.0},
      {999.0, -3, 1000.0},  {5.0, 400, 5.0},
  };
  // Equality is exact, with no tolerance: the result has to be the very double that the literal
  // denotes. This can't see the sign of a zero, which is why signbit is used below.
  for (const auto& c : cases)
    EXPECT_EQ(round_to(c.x, c.n), c.want) << "round(" << hex_float(c.x) << ", " << c.n << ")";
  EXPECT_TRUE(std::signbit(round_to(-0.001, 2)));  // Python: -0.0
  EXPECT_TRUE(std::isnan(round_to(kNan, 2)));
  EXPECT_EQ(round_to(-kInf, 2), -kInf);
}

TEST(RoundHalfEven, TiesGoToEven) {
  // 1.5 and 2.5 both give 2, where rounding halves away from zero would turn 2.5 into 3. The value
  // 2.4999999999999996 is the double just below 2.5.
  const std::vector<std::pair<double, double>> cases = {
      {0.5, 0.0}, {1.5, 2.0}, {2.5, 2.0}, {-2.5, -2.0}, {2.4999999999999996, 2.0}, {2.6, 3.0}};
  for (const auto& [x, want] : cases) EXPECT_EQ(round_half_even(x), want) << x;
}

// Random bit patterns and decimal-looking values, compared with Python's repr and round.
TEST(PythonOracle, FloatReprAndRoundMatchPython) {
  if (!test::debian_python("math")) GTEST_SKIP() << "/usr/bin/python3 is missing";
  // The fixed seed repeats the same bit patterns on each run, so a failure can be reproduced.
  std::mt19937_64 rng(12345);
  std::vector<double> xs;
  for (int i = 0; i < 400; ++i) {
    std::uint64_t bits = rng();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    // Patterns with all exponent bits set are infinities or NaNs and are dropped, so xs may hold
    // fewer than 900 values. Later loops and checks go by xs.size().
    if (std::isfinite(x)) xs.push_back(x);
  }
  std::uniform_int_distribution<int> cents(-1000000, 1000000);
  // Thousandths ending in 5 look like ties at two digits but are mostly stored slightly off: 2675
  // / 1000.0 lies below 2.675 and rounds to 2.67.
  for (int i = 0; i < 400; ++i) xs.push_back(cents(rng) / 1000.0);  // many near-ties
  // Dividing an integer by a power of two is exact here, so real ties can occur: 5 shifted by 1 is
  // 2.5, a tie at n = 0.
  for (int i = 0; i < 100; ++i) xs.push_back(std::ldexp(cents(rng), -(i % 40)));  // exact ties
  const std::vector<int> digits = {0, 1, 2, 3, 4, 6, -1, -2};
  std::string input;
  for (size_t i = 0; i < xs.size(); ++i)
    input += hex_float(xs[i]) + " " + std::to_string(digits[i % digits.size()]) + "\n";

  TempDir dir;
  // Passing n explicitly makes Python's round return a float even for n = 0. Without it the result
  // would be an int, printed as "2" and not "2.0".
  const auto lines = python_lines(dir,
                                  "import sys\n"
                                  "for line in open(sys.argv[1]):\n"
                                  "    h, n = line.split()\n"
                                  "    x = float.fromhex(h)\n"
                                  "    print(repr(x), repr(round(x, int(n))))\n",
                                  input);
  ASSERT_EQ(lines.size(), xs.size());
  for (size_t i = 0; i < xs.size(); ++i) {
    // The digit count must be picked by the same index rule as when the input was written; i = 9
    // gives digits[1] = 1 in both places.
    const int n = digits[i % digits.size()];
    EXPECT_EQ(float_repr(xs[i]) + " " + float_repr(round_to(xs[i], n)), lines[i])
        << "x=" << hex_float(xs[i]) << " n=" << n;
  }
}

TEST(PythonOracle, StrReprMatchesPython) {
  if (!test::debian_python("json")) GTEST_SKIP() << "/usr/bin/python3 is missing";
  const std::vector<std::string> texts = {
      "plain", "it's", "\"q\"", "both ' and \"", "back\\slash", "tab\tnl\ncr\r",
      std::string("\0\x01\x1f\x7f", 4), "caf\xc3\xa9", "\xe2\x82\xac 5", "\xf0\x9f\x98\x80",
      "\xc2\xa0", "\xc2\x9f", "\xc2\xad", "\xe2\x80\xa8", "\xef\xbb\xbf", "\xe3\x80\x80"};
  TempDir dir;
  Json arr = texts;
  // json.dumps around the repr keeps each result on one ASCII line, so the output doesn't depend
  // on Python's stdout encoding. json_loads removes that layer before the comparison.
  const auto lines = python_lines(dir,
                                  "import sys, json\n"
                                  "for s in json.load(open(sys.argv[1])):\n"
                                  "    print(json.dumps(repr(s)))\n",
                                  arr.dump());
  ASSERT_EQ(lines.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(repr(texts[i]), json_loads(lines[i]).get<std::string>()) << lines[i];
}

TEST(JsonDumps, PythonFormsAndEscapes) {
  const Json doc = json_loads(
      R"({"s": "q\" b\\ \n\r\t\b\f \u0001 \u007f caf\u00e9 \ud83d\ude00", "i": -7, "f": 1e-05, "e": [], "o": {}, "n": null, "b": [true, false]})");
  EXPECT_EQ(json_dumps(doc),
            R"({"s": "q\" b\\ \n\r\t\b\f \u0001 \u007f caf\u00e9 \ud83d\ude00", "i": -7, "f": 1e-05, "e": [], "o": {}, "n": null, "b": [true, false]})");
  DumpOptions raw;
  raw.ensure_ascii = false;
  // Without ensure_ascii, DEL and non-ASCII text pass through raw, but control characters below
  // 0x20 still need an escape.
  EXPECT_EQ(json_dumps(Json("\x7f caf\xc3\xa9 \xf0\x9f\x98\x80 \x01"), raw),
            "\"\x7f caf\xc3\xa9 \xf0\x9f\x98\x80 \\u0001\"");
  DumpOptions indented;
  indented.indent = 2;
  // Empty containers stay closed on one line even when indenting, and no space follows a comma at
  // a line end.
  EXPECT_EQ(json_dumps(json_loads(R"({"a": [1, {"b": 2.0}], "c": {}, "d": []})"), indented),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": 2.0\n    }\n  ],\n  \"c\": {},\n"
            "  \"d\": []\n}");
  DumpOptions sorted;
  sorted.sort_keys = true;
  EXPECT_EQ(json_dumps(json_loads(R"({"b": 1, "\u00e9": 2, "a": {"z": 0, "y": 1}})"), sorted),
            R"({"a": {"y": 1, "z": 0}, "b": 1, "\u00e9": 2})");
}

TEST(JsonDumps, NonFiniteFloats) {
  const Json doc = Json::array({kNan, kInf, -kInf, 0.5});
  EXPECT_EQ(json_dumps(doc), "[NaN, Infinity, -Infinity, 0.5]");
  DumpOptions strict;
  strict.allow_nan = false;
  for (const double bad : {kNan, kInf, -kInf}) {
    try {
      // The bad value sits inside an array in an object, so the check has to hold at depth and not
      // just for the top value.
      json_dumps(Json::object({{"k", Json::array({bad})}}), strict);
      ADD_FAILURE() << "no error for " << bad;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Out of range float values are not JSON compliant");
    }
  }
  EXPECT_EQ(json_dumps(Json(0.5), strict), "0.5");
}

TEST(JsonDumps, InvalidUtf8IsRefused) {
  // The byte 0xff occurs nowhere in valid UTF-8.
  EXPECT_THROW(json_dumps(Json("bad \xff byte")), ValueError);
}

// Python writes the reference texts; we read its compact form and must write every variant
// byte for byte.
TEST(PythonOracle, JsonDumpsMatchesPython) {
  if (!test::debian_python("json")) GTEST_SKIP() << "/usr/bin/python3 is missing";
  TempDir dir;
  // The doubled json.dumps turns each variant, newlines included, into a single line. The script
  // reads no input file, so the input is empty. 2**63 needs an unsigned 64-bit integer and -2**63
  // is the signed minimum.
  const auto lines = python_lines(
      dir,
      "import sys, json\n"
      "doc = {'name': 'caf\\u00e9 \\u65e5 \\U0001f600 \\x7f \\x00 \"q\" \\\\', 'n': None,\n"
      "       'vals': [0.1, 1e-05, 1e16, -0.0, 123456789012345.0, 2**63, -2**63, 3,\n"
      "                float('nan'), float('inf'), -float('inf'), 1/3],\n"
      "       'nested': {'z': [], 'a': {}, 'm': [True, False, {'k': [1, [2, [3]]]}]}}\n"
      "for kw in [{}, {'ensure_ascii': False}, {'indent': 2}, {'indent': 0},\n"
      "           {'indent': 4, 'ensure_ascii': False, 'sort_keys': True}, {'sort_keys': True}]:\n"
      "    print(json.dumps(json.dumps(doc, **kw)))\n",
      "");
  ASSERT_EQ(lines.size(), 6U);
  // The inner json_loads unwraps the printed line into the compact text, and the outer one parses
  // that text into the document.
  const Json doc = json_loads(json_loads(lines[0]).get<std::string>());
  // Entries pair by index with the kw list in the script, so both must change together. Indent 0
  // is not the default: it puts items on separate lines with no leading spaces.
  std::vector<DumpOptions> variants(6);
  variants[1].ensure_ascii = false;
  variants[2].indent = 2;
  variants[3].indent = 0;
  variants[4].indent = 4;
  variants[4].ensure_ascii = false;
  variants[4].sort_keys = true;
  variants[5].sort_keys = true;
  for (size_t i = 0; i < variants.size(); ++i)
    EXPECT_EQ(json_dumps(doc, variants[i]), json_loads(lines[i]).get<std::string>())
        << "variant " << i;
}

TEST(JsonLoads, ValuesAndNumberKinds) {
  // The integers sit at the limits: 18446744073709551615 is the largest unsigned 64-bit value, and
  // one more no longer fits and becomes a double.
  const Json v = json_loads(
      " {\"a\": NaN, \"b\": [Infinity, -Infinity], \"i\": -9223372036854775808,"
      " \"u\": 18446744073709551615, \"big\": 18446744073709551616, \"f\": 1.5e3,"
      " \"z\": -0.0, \"s\": \"\\u00e9\\ud83d\\ude00\\/\", \"t\": true, \"n\": null, \"a\": 2} ");
  EXPECT_EQ(v.size(), 10U);  // repeated "a": first place, last value
  EXPECT_EQ(v.begin().key(), "a");
  EXPECT_EQ(v["a"], 2);
  EXPECT_EQ(v["b"][0].get<double>(), kInf);
  EXPECT_EQ(v["b"][1].get<double>(), -kInf);
  EXPECT_TRUE(v["i"].is_number_integer());
  EXPECT_EQ(v["i"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(v["u"].is_number_unsigned());
  EXPECT_TRUE(v["big"].is_number_float());
  EXPECT_EQ(v["big"].get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(v["f"].is_number_float());
  EXPECT_TRUE(std::signbit(v["z"].get<double>()));
  EXPECT_EQ(v["s"], "\xc3\xa9\xf0\x9f\x98\x80/");
  EXPECT_TRUE(std::isnan(json_loads("NaN").get<double>()));
  EXPECT_EQ(json_loads("[]"), Json::array());
}

TEST(JsonLoads, MalformedInputNamesThePosition) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"{\"a\": 1,}", "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)"},
      {"[1, 2", "Expecting ',' delimiter: line 1 column 6 (char 5)"},
      {"[1]\n x", "Extra data: line 2 column 2 (char 5)"},
      {"nan", "Expecting value: line 1 column 1 (char 0)"},
      {"\"tab\there\"", "Invalid control character at: line 1 column 5 (char 4)"},
      {"\"abc", "Unterminated string starting at: line 1 column 5 (char 4)"},
      {"\"\\x\"", "Invalid \\escape: line 1 column 3 (char 2)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"\"\\ud800\"", "Lone surrogate in \\u escape: line 1 column 8 (char 7)"},
  };
  for (const auto& [text, want] : cases) {
    try {
      json_loads(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), want) << text;
    }
  }
  EXPECT_THROW(json_loads(std::string(100000, '[')), ValueError);  // no stack overflow
}

TEST(JsonLoads, DumpsOfLoadsIsIdentity) {
  // Identity holds only for text already in the default output form: this spacing, shortest floats
  // and escaped non-ASCII. An input of 1e16 would come back as 1e+16.
  const std::string text =
      R"({"k": [1, -2, 0.1, 1e+16, NaN, -Infinity, "\u00e9\n", {"x": null}], "e": {}})";
  EXPECT_EQ(json_dumps(json_loads(text)), text);
}

}  // namespace
}  // namespace ostra::py
