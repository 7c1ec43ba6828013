// The `ostra io` command family: testing cameras, triggers and PLC output by hand on site,
// without a server (only `trigger` talks to one). add_io_parser registers the family; each
// action's handler takes its parsed options and returns the process exit code (0 success, 1 a
// failure it reported itself). Status lines start with OK, BAD or DIM.
// Everything here runs on the command line's main thread; the helpers are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "ostra/core/json.h"

namespace ostra::cli::io_commands {

inline constexpr const char* OK = "[ok] ";   // a success
inline constexpr const char* BAD = "[!!] ";  // a failure
inline constexpr const char* DIM = "[--] ";  // a note or hint

// A repeatable KEY=VALUE option: the texts given, in command-line order; none when unused.
using KeyValues = std::optional<std::vector<std::string>>;

// The parsed options of each action, with the defaults of the option table.
struct FakePlcArgs {
  std::string host = "127.0.0.1";
  std::string port = "5020";  // a comma-separated list
  long long unit_id = 1;
  std::string watch;
  std::string watch_coils;
};
struct SinkTestArgs {
  std::string type;
  std::optional<std::string> host;
  std::optional<long long> port;
  std::optional<long long> unit_id;
  KeyValues param;
};
struct CoilPulseArgs {
  std::string host;  // required
  long long port = 502;
  long long unit_id = 1;
  long long coil = 0;
  long long hold_ms = 200;
};
struct CaptureArgs {
  std::string driver = "file";
  std::optional<std::string> path;
  KeyValues param;
  std::string out = "capture.jpg";
};
struct TriggerArgs {
  std::string url = "http://127.0.0.1:8000";
  KeyValues meta;
  double timeout = 5.0;
  std::optional<std::string> token;  // sent as a bearer token, never printed
};
struct HelpArgs {
  bool walkthrough = false;
};

// Registers `io`, its seven actions and their options on `app`. Running `ostra io` without an
// action prints the examples page.
void add_io_parser(CLI::App& app);

// The handlers. Errors the action does not report itself (a Modbus request failing mid-pulse,
// a camera error of an unexpected kind...) are thrown to the caller.
int cmd_fake_plc(const FakePlcArgs& args);
int cmd_sink_test(const SinkTestArgs& args);
int cmd_coil_pulse(const CoilPulseArgs& args);
int cmd_cameras();
int cmd_capture(const CaptureArgs& args);
int cmd_trigger(const TriggerArgs& args);
int cmd_help(const HelpArgs& args);

namespace detail {

// Prints `info`'s entries to standard output, one line each: two spaces, the key padded to 14
// (a longer key whole), one space, the value (text as is, anything else in Python's repr:
// True, None, [1, 2]). `keys`, when non-empty, chooses the entries and their order. Entries
// that are missing, null or the empty text are skipped; false and 0 are printed.
void print(const Json& info, const std::vector<std::string>& keys = {});

// KEY=VALUE texts as (key, value) pairs in order: split at the first "=" (none: empty value),
// both sides trimmed, the value through coerce. Nothing is refused.
std::vector<std::pair<std::string, Json>> kv(const KeyValues& pairs);
// kv as a map in order of first appearance; a repeated key takes the later value.
Json kv_dict(const KeyValues& pairs);
// "true"/"false" in any case -> bool; a decimal whole number -> int64 (a double beyond its
// range); a decimal real or inf/infinity/nan (any case, optional sign) -> double; else the
// text unchanged ("0x10", "1,5", "nan(1)", "" stay text).
Json coerce(const std::string& raw);

// Unless OSTRA_DEBUG is set to a non-empty value, limits the Modbus loggers
// ("ostra.sink.modbus", "ostra.sink.modbus_sim", "ostra.trigger.coil") to critical messages.
void quiet_library_logs();

}  // namespace detail

}  // namespace ostra::cli::io_commands

namespace ostra::cli {

namespace detail {

// The two English guide pages of `ostra io help` (defined in io_pages.cpp). Each ends with a
// line break. Their Korean twins are held under the names "io_commands._EXAMPLES" and
// "io_commands._WALKTHROUGH"; print them through guide() with those names.
extern const std::string_view EXAMPLES;     // every action, one example each: a list, not an order
extern const std::string_view WALKTHROUGH;  // one trigger from outside to a PLC, step by step

}  // namespace detail

// The English examples page, for the language switch, which recognises the page wherever a
// command has placed it as a parser text. Constant for the life of the process.
std::string_view io_examples_page();

// The English walkthrough page (see io_examples_page).
std::string_view io_walkthrough_page();

}  // namespace ostra::cli
