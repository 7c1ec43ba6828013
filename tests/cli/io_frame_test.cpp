// The io family's frame in process: KEY=VALUE reading, the key/value printer and the quieting
// of the Modbus loggers.
#include <gtest/gtest.h>

#include <cmath>

#include "ostra/cli/io_commands.h"
#include "ostra/core/logging.h"
#include "support/support.h"

namespace ostra::cli::io_commands {
namespace {

using detail::coerce;
using detail::kv_dict;

// Feeds short texts to the helpers behind the io commands and compares typed values, printed lines
// and log levels with fixed results. Raw words go to coerce as single values and to kv_dict as
// KEY=VALUE lists; the printer is read back from standard output. The logger test changes loggers
// found by name, which outlive it, so it sets their level before each case and puts info back at
// the end.
struct CoerceCase {
  std::string raw;
  Json want;  // a double nan stands for "a nan double"
};

TEST(IoFrame, CoerceTakesTheFirstRuleThatApplies) {
  const double nan = std::nan("");
  const CoerceCase cases[] = {
      {"TRUE", true}, {"False", false}, {"1", 1}, {"-7", -7}, {"+3", 3}, {"010", 10},
      {"1e3", 1000.0}, {"5.0", 5.0}, {".5", 0.5}, {"1.", 1.0}, {"-1.5E-2", -0.015},
      {"NaN", nan}, {"-inf", -INFINITY}, {"Infinity", INFINITY},
      // beyond int64: the nearest double, not text
      {"99999999999999999999", 1e20},
      // text: what strtod alone would read, and what is no number at all
      {"0x10", "0x10"}, {"nan(1)", "nan(1)"}, {"1,5", "1,5"}, {"yes", "yes"}, {"", ""},
      {"1e", "1e"}, {"e3", "e3"}, {" 1", " 1"}, {"1_000", "1_000"}, {"infinit", "infinit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const Json got = coerce(c.raw);
    // NaN is unequal to itself, so the comparison below would fail even for a correct result. Rows
    // that want NaN are checked by type and isnan instead.
    if (c.want.is_number_float() && std::isnan(c.want.get<double>())) {
      ASSERT_TRUE(got.is_number_float());
      EXPECT_TRUE(std::isnan(got.get<double>()));
      continue;
    }
    // Json compares numbers across types, so 5 equals 5.0. Without the type check, "5.0" read as
    // an integer would pass.
    EXPECT_EQ(got.type(), c.want.type());
    EXPECT_EQ(got, c.want);
  }
}

TEST(IoFrame, KeyValueTextsBecomeAnOrderedMap) {
  struct Case {
    std::vector<std::string> pairs;
    std::string want;  // the map as JSON text
  };
  const Case cases[] = {
      {{"a=1", "b=true", "c=1.5", "d=text", "e="}, R"({"a":1,"b":true,"c":1.5,"d":"text","e":""})"},
      {{"  batch =  A7 "}, R"({"batch":"A7"})"},
      {{"a=b=c"}, R"({"a":"b=c"})"},
      {{"novalue"}, R"({"novalue":""})"},
      {{"=5"}, R"({"":5})"},
      {{"n=1", "m=0", "n=2"}, R"({"n":2,"m":0})"},  // the later value, the first place
  };
  // Comparing the dumped text also pins member order: n=1, m=0, n=2 must give n before m, with n
  // holding 2.
  for (const auto& c : cases) EXPECT_EQ(kv_dict(c.pairs).dump(), c.want);
  EXPECT_EQ(kv_dict(std::nullopt), Json::object());
  EXPECT_EQ(detail::kv(std::vector<std::string>{"n=1", "n=2"}).size(), 2u);  // pairs keep both
}

std::string printed(const Json& info, const std::vector<std::string>& keys = {}) {
  testing::internal::CaptureStdout();
  detail::print(info, keys);
  return testing::internal::GetCapturedStdout();
}

TEST(IoFrame, PrintSkipsNoneAndEmptyTextButNotFalseOrZero) {
  Json info = Json::object();
  info["host"] = "127.0.0.1";
  info["port"] = 502;
  info["message"] = "";
  info["read_value"] = nullptr;
  EXPECT_EQ(printed(info), "  host           127.0.0.1\n  port           502\n");

  info["connected"] = false;
  info["read_value"] = 0;
  info["list"] = Json::array({"a", 1});
  // The key list picks the rows and their order: connected was added after host but prints first,
  // and missing, which info lacks, prints nothing.
  EXPECT_EQ(printed(info, {"connected", "missing", "read_value", "host", "list"}),
            "  connected      False\n  read_value     0\n  host           127.0.0.1\n"
            "  list           ['a', 1]\n");

  // Keys are padded to 14 columns and followed by a space, so this 15-character key pushes its
  // value one column right instead of running into it.
  Json long_key = Json::object();
  long_key["a_fifteen_chars"] = true;
  long_key["ratio"] = 1.0;
  EXPECT_EQ(printed(long_key), "  a_fifteen_chars True\n  ratio          1.0\n");
}

TEST(IoFrame, ModbusLoggersGoQuietUnlessOstraDebugIsSet) {
  const char* names[] = {"ostra.sink.modbus", "ostra.sink.modbus_sim", "ostra.trigger.coil"};
  struct Case {
    std::optional<std::string> debug;
    bool quiet;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{"", true}, Case{"0", false}, Case{"1", false}}) {
    SCOPED_TRACE(c.debug.value_or("(unset)"));
    // An earlier case may have left critical behind, so start from info; otherwise the "0" and "1"
    // cases would fail.
    for (const char* n : names) get_logger(n)->set_level(spdlog::level::info);
    test::ScopedEnv env("OSTRA_DEBUG", c.debug);
    detail::quiet_library_logs();
    for (const char* n : names)
      EXPECT_EQ(get_logger(n)->level(), c.quiet ? spdlog::level::critical : spdlog::level::info) << n;
  }
  for (const char* n : names) get_logger(n)->set_level(spdlog::level::info);
}

}  // namespace
}  // namespace ostra::cli::io_commands
