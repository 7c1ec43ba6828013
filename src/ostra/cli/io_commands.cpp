/*
 * Runs the `ostra io` actions: it simulates Modbus PLCs, pulses a coil, probes a result sink,
 * lists cameras, saves one frame and fires a trigger over HTTP. At the end, add_io_parser binds
 * the options to one shared Parsed object, and the callback of the chosen action passes its part
 * of that object to a cmd_ handler through guarded. Option texts go through the strict number
 * checks at the top, and KEY=VALUE texts through kv and coerce, before a handler builds a JSON
 * configuration or request from them. The handlers print their own status lines and return the
 * exit code; errors they do not catch go on to the caller.
 */
#include "ostra/cli/io_commands.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <httplib.h>
#include <opencv2/imgcodecs.hpp>
#include <fmt/ranges.h>

#include "ostra/app_services.h"
#include "ostra/cli/cli_language.h"
#include "ostra/cli/commands.h"
#include "ostra/cli/help_format.h"
#include "ostra/core/errors.h"
#include "ostra/core/logging.h"
#include "ostra/core/pyfmt.h"
#include "ostra/core/utf8.h"
#include "ostra/io/camera/gentl/gentl_camera.h"
#include "ostra/io/camera/gentl/producer_scan.h"
#include "ostra/io/factory.h"
#include "ostra/io/coil_pulse.h"
#include "ostra/io/params.h"
#include "ostra/io/sink/modbus_sim.h"
#include "ostra/io/sink_factory.h"

namespace ostra::cli::io_commands {

namespace {

constexpr const char* WHITESPACE = " \t\n\r\f\v";

// When some character is not blank, find_last_not_of is sure to find one too, so the length is
// valid. Text that is empty or all blanks returns early, because npos would make substr throw.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(WHITESPACE);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(WHITESPACE) - b + 1);
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  // The cast matters: isdigit is undefined for a negative char, which a byte of UTF-8 text can be.
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Checks the form alone, not the range: a number of forty digits passes here and is refused later
// by whole_value. A lone sign fails, since all_digits rejects the empty rest.
bool is_whole_text(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return all_digits(s);
}

// A decimal real: digits with an optional fraction, or a fraction alone, then an optional
// exponent; or one of the words inf, infinity, nan. An optional sign in front of either.
bool is_real_text(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "inf" || lower == "infinity" || lower == "nan") return true;
  // Digits before and after the point share one count, so "5." and ".5" both pass while "." alone
  // fails the check for zero digits.
  std::size_t i = 0, digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // all_digits is false for an empty rest, so "1e" and "1e+" are refused.
    if (!all_digits(s.substr(i))) return false;
    // all_digits has just covered the rest, so the index moves to the end for the final
    // comparison.
    i = s.size();
  }
  // Anything left over refuses the text: "1,5" stops at the comma with one of its three characters
  // read.
  return i == s.size();
}

// The text checked by is_whole_text as an int64; nullopt beyond its range.
std::optional<long long> whole_value(const std::string& s) {
  // from_chars accepts a leading minus but not a plus, so the plus is skipped by hand. Reading
  // s[0] relies on the earlier is_whole_text check, which rules out empty text.
  const char* b = s.data() + (s[0] == '+' ? 1 : 0);
  long long v = 0;
  const auto [end, ec] = std::from_chars(b, s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The text checked by is_real_text (or is_whole_text) as a double; strtod agrees with it on
// these forms, and the C locale of this program reads "." as the decimal mark.
double real_value(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

// A whole-number option as the parser's `int` reads it: blanks around, an optional sign,
// decimal digits ("010" is ten; "0x10" is refused, where CLI11 alone would read hex and octal).
CLI::Validator whole_number() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        // A CLI11 validator reports success by returning an empty string, and used through
        // transform its change to the argument replaces the option text. Writing the number back
        // in plain decimal is what keeps "010" from being read as octal: CLI11 converts "10".
        const std::string t = trim(s);
        if (!is_whole_text(t)) return "invalid int value: '" + s + "'";
        const auto v = whole_value(t);
        if (!v) return "out of range: '" + s + "'";
        s = std::to_string(*v);
        return {};
      },
      "", "whole number");
}

// A real-number option as the parser's `float` reads it.
CLI::Validator real_number() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        const std::string t = trim(s);
        if (!is_real_text(t)) return "invalid float value: '" + s + "'";
        // The trimmed text replaces the original, so the later conversion to double sees no
        // blanks. Words such as nan and inf pass here; a handler that cannot use them has to check
        // for itself.
        s = t;
        return {};
      },
      "", "real number");
}

// A comma-separated list of whole numbers: empty and blank pieces dropped, blanks ignored.
// Throws ValueError for a piece that is not a whole number.
std::vector<long long> number_list(const std::string& text, const char* option) {
  std::vector<long long> out;
  std::size_t start = 0;
  // The comparison includes text.size() so that the piece after the last comma is visited too.
  // With "5020, 5021," the pieces are "5020", " 5021" and "", and the result is 5020 and 5021.
  // Empty text gives one empty piece and so an empty list.
  while (start <= text.size()) {
    // Without another comma, find returns npos and min turns it into the end of the text; start
    // then becomes size + 1, which ends the loop.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string piece = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    // A piece in the wrong form and one beyond the int64 range both end as nullopt, so they share
    // the same error message.
    const auto v = is_whole_text(piece) ? whole_value(piece) : std::nullopt;
    if (!v) throw ValueError(fmt::format("{}: '{}' is not a whole number", option, piece));
    out.push_back(*v);
  }
  return out;
}

std::string value_text(const Json& v) { return v.is_string() ? v.get<std::string>() : py::repr(v); }

}  // namespace

namespace detail {

void print(const Json& info, const std::vector<std::string>& keys) {
  // With no keys given, the entries are printed in the iteration order of the object itself.
  std::vector<std::string> chosen = keys;
  if (chosen.empty())
    for (auto it = info.begin(); it != info.end(); ++it) chosen.push_back(it.key());
  for (const std::string& key : chosen) {
    const auto it = info.find(key);
    if (it == info.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty()))
      continue;
    std::cout << fmt::format("  {:<14} {}\n", key, value_text(*it));
  }
}

// Tries the narrowest reading first: bool, whole number, real, text. "5" becomes the integer 5,
// "5.0" the double 5.0, and "007" the integer 7, so leading zeros are lost. Since whole numbers
// are tested before reals, an integer never turns into a double unless it exceeds int64.
Json coerce(const std::string& raw) {
  std::string lower = raw;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "true") return true;
  if (lower == "false") return false;
  if (is_whole_text(raw)) {
    if (const auto v = whole_value(raw)) return *v;
    return real_value(raw);  // beyond int64: the nearest double
  }
  if (is_real_text(raw)) return real_value(raw);
  return raw;
}

std::vector<std::pair<std::string, Json>> kv(const KeyValues& pairs) {
  std::vector<std::pair<std::string, Json>> out;
  if (!pairs) return out;
  for (const std::string& p : *pairs) {
    // Splitting at the first equals sign leaves later ones in the value: "a=b=c" gives key "a" and
    // value "b=c". A bare "a" gives the key with empty text, which coerce keeps as text.
    const auto eq = p.find('=');
    const std::string key = eq == std::string::npos ? p : p.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : p.substr(eq + 1);
    out.emplace_back(trim(key), coerce(trim(value)));
  }
  return out;
}

Json kv_dict(const KeyValues& pairs) {
  // Starting from an explicit object means that unused options give an empty object, not null, so
  // callers can add entries or serialise it directly.
  Json out = Json::object();
  for (auto& [k, v] : kv(pairs)) out[k] = std::move(v);  // a known key keeps its place
  return out;
}

void quiet_library_logs() {
  const char* debug = std::getenv("OSTRA_DEBUG");
  if (debug != nullptr && *debug != '\0') return;
  for (const char* name : {"ostra.sink.modbus", "ostra.sink.modbus_sim", "ostra.trigger.coil"})
    get_logger(name)->set_level(spdlog::level::critical);
}

}  // namespace detail

// ---- fake-plc ---------------------------------------------------------------------------------

namespace {

// Shared between the signal handler and the polling loop. The handler does nothing but store to
// it, because little else, printing included, is allowed inside a signal handler.
std::atomic<bool> g_interrupted{false};

extern "C" void on_interrupt(int) { g_interrupted.store(true); }

// SIGINT sets g_interrupted while it exists; the previous handling comes back afterwards.
class InterruptFlag {
 public:
  InterruptFlag() {
    // Clears an interrupt left from an earlier use before the handler is installed; otherwise a
    // new loop could end before its first pass.
    g_interrupted.store(false);
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_);
  }
  ~InterruptFlag() { sigaction(SIGINT, &old_, nullptr); }
  InterruptFlag(const InterruptFlag&) = delete;
  InterruptFlag& operator=(const InterruptFlag&) = delete;
  bool raised() const { return g_interrupted.load(); }

 private:
  // The handling found at construction, which the destructor puts back. Copying is disabled so
  // that it is restored once.
  struct sigaction old_ {};
};

std::string list_text(const std::vector<long long>& v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

// Stops every simulator in order, whatever ends the command.
struct SimList {
  std::vector<std::unique_ptr<io::ModbusServerSim>> sims;
  // Runs also after an explicit stop_all, so a simulator's stop must accept being called a second
  // time.
  ~SimList() { stop_all(); }
  void stop_all() {
    for (auto& s : sims) s->stop();
  }
};

}  // namespace

// Starts one simulator per port, then polls them all from this thread and prints changes until
// Ctrl+C. The three lists are parsed before any server starts, so a malformed one throws to the
// caller with no port opened.
int cmd_fake_plc(const FakePlcArgs& a) {
  detail::quiet_library_logs();
  const auto watch = number_list(a.watch, "--watch");
  const auto coils = number_list(a.watch_coils, "--watch-coils");
  const auto ports = number_list(a.port, "--port");
  if (ports.empty()) {
    std::cerr << BAD << "--port needs at least one port number\n";
    return 1;
  }
  SimList list;
  for (long long port : ports) {
    try {
      auto sim = std::make_unique<io::ModbusServerSim>(a.host, port, a.unit_id);
      sim->start();
      // A simulator joins the list only once it has started, so after this loop sims[i] belongs to
      // ports[i], which the polling loop relies on. If one fails to start, those already running
      // are stopped and the command ends.
      list.sims.push_back(std::move(sim));
    } catch (const RuntimeError& e) {
      list.stop_all();
      std::cerr << BAD << e.what() << "\n";
      return 1;
    }
  }
  InterruptFlag interrupt;
  if (a.host == "0.0.0.0" || a.host == "::")
    std::cout << DIM
              << "listening on every interface. Anyone who can reach this host can write to "
                 "these registers.\n";
  for (long long port : ports)
    std::cout << fmt::format("fake PLC on {}:{} (unit {}). Ctrl+C to stop.\n", a.host, port, a.unit_id);
  if (!watch.empty()) std::cout << "watching registers: " << list_text(watch) << "\n";
  if (!coils.empty()) std::cout << "watching coils: " << list_text(coils) << "\n";
  std::cout.flush();

  std::vector<long long> hint_coils;
  // Without --watch-coils, the first eight coils are observed just for the hint below. With it,
  // this list stays empty and no hint can appear.
  if (coils.empty()) hint_coils = {0, 1, 2, 3, 4, 5, 6, 7};
  enum Kind { kRegister, kCoil, kHint };
  // The last value seen per (port, kind, address); a coil as 0/1. Absent reads as none.
  std::map<std::tuple<long long, int, long long>, std::optional<int>> last;
  // Stores the new value and returns the one it replaces. On the first pass the slot is created
  // empty, so a watched register or coil that has a value is printed once at the start and then
  // whenever it changes.
  auto remember = [&last](long long port, Kind kind, long long address, std::optional<int> now) {
    auto& slot = last[{port, kind, address}];
    const std::optional<int> before = slot;
    slot = now;
    return before;
  };
  auto as_int = [](std::optional<bool> b) { return b ? std::optional<int>(*b ? 1 : 0) : std::nullopt; };
  bool hinted = false;
  // Lines carry the port in brackets only when there are several simulators to tell apart.
  const bool tagged = ports.size() > 1;

  while (!interrupt.raised()) {
    for (std::size_t i = 0; i < ports.size(); ++i) {
      const io::ModbusServerSim& sim = *list.sims[i];
      const long long port = ports[i];
      const std::string tag = tagged ? fmt::format("[{}] ", port) : "";
      for (long long address : watch) {
        const std::optional<int> v = sim.get_register(address);
        if (remember(port, kRegister, address, v) != v)
          std::cout << "  " << tag << "reg " << address << " = "
                    << (v ? std::to_string(*v) : "None") << std::endl;
      }
      for (long long address : coils) {
        const std::optional<int> v = as_int(sim.get_coil(address));
        if (remember(port, kCoil, address, v) != v)
          std::cout << "  " << tag << "coil " << address << " = " << (v == 1 ? "on" : "off") << std::endl;
      }
      // One hint is enough for the whole run: once it is given, the coil scan is skipped for the
      // remaining ports and in later passes.
      if (hinted) continue;
      for (long long address : hint_coils) {
        const std::optional<int> v = as_int(sim.get_coil(address));
        const std::optional<int> before = remember(port, kHint, address, v);
        // An earlier value is required, so the first pass only records a baseline. A coil first
        // read as 0 prints nothing; when it later reads 1, before is 0 and the hint appears. A
        // coil already on at the start is not reported until it changes.
        if (before && before != v) {
          std::cout << DIM << "coil " << address << " changed on port " << port
                    << ", but only registers are being watched. Add: --watch-coils " << address
                    << std::endl;
          hinted = true;
          break;
        }
      }
    }
    // One pass every 0.2 s, waited in slices so Ctrl+C ends the command at once.
    for (int slice = 0; slice < 10 && !interrupt.raised(); ++slice)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::cout << "\nshutting down..." << std::endl;
  // Stops the servers before the exit code is returned; the destructor of the list covers the
  // paths that leave by an exception.
  list.stop_all();
  return 0;
}

// ---- coil-pulse, sink-test ----------------------------------------------------------------

int cmd_coil_pulse(const CoilPulseArgs& a) {
  detail::quiet_library_logs();
  const io::CoilPulseResult r = io::coil_pulse(a.host, a.port, a.unit_id, a.coil, a.hold_ms);
  if (!r.ok()) {
    std::cerr << BAD << r.message << "\n";
    return 1;
  }
  std::cout << OK << r.message << "\n";
  return 0;
}

int cmd_sink_test(const SinkTestArgs& a) {
  detail::quiet_library_logs();
  // The dedicated options are applied after the --param pairs and so win: --param port=502
  // together with --port 5020 probes port 5020. An option that was not given leaves the --param
  // value alone.
  Json params = detail::kv_dict(a.param);
  if (a.host) params["host"] = *a.host;
  if (a.port) params["port"] = *a.port;
  if (a.unit_id) params["unit_id"] = *a.unit_id;
  Json config = Json::object();
  config["type"] = a.type;
  config["params"] = std::move(params);
  std::unique_ptr<io::ResultSink> sink;
  // Only a configuration refused with ValueError is reported here. Whatever test_connection throws
  // passes to the caller.
  try {
    sink = io::build_sink(config);
  } catch (const ValueError& e) {
    std::cerr << BAD << e.what() << "\n";
    return 1;
  }
  const Json record = sink->test_connection();
  // A record that is not an object, or has no "ok" entry, counts as a failure. The contains test
  // has to come first, because the record is const and the lookup cannot add a missing key.
  const bool passed = record.is_object() && record.contains("ok") && io::truthy(record["ok"]);
  std::cout << (passed ? OK : BAD) << a.type << "\n";
  detail::print(record, {"host", "port", "unit_id", "connected", "responding", "read_value",
                         "simulated", "message"});
  return passed ? 0 : 1;
}

// ---- cameras, capture ---------------------------------------------------------------------

namespace {
// A record's entry as the listing shows it: "?" when missing, null or (for `empty_too`) "".
std::string entry_or_mark(const Json& record, const char* key, bool empty_too = false) {
  // Null is treated like a missing entry. Empty text is shown as it is unless the caller asks for
  // the mark, as the listing does for serial numbers.
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return "?";
  const std::string text = value_text(*it);
  return empty_too && text.empty() ? "?" : text;
}

// Returns a reference into the given object, so that object must outlive it; callers keep the
// summary in a named variable for this reason. The fallback is static so that its reference stays
// valid as well.
const Json& list_of(const Json& map, const char* key) {
  static const Json empty = Json::array();
  const auto it = map.find(key);
  return it != map.end() && it->is_array() ? *it : empty;
}

std::string text_of(const Json& map, const char* key) {
  const auto it = map.find(key);
  return it == map.end() || it->is_null() ? std::string() : value_text(*it);
}
}  // namespace

// Works in two stages: without a producer there is nothing to enumerate cameras with, so it prints
// the hint and stops. Finding no producers or no cameras is an answer, not a failure, and still
// returns 0.
int cmd_cameras() {
  const Json summary = io::gentl::producer_summary();
  const Json& producers = list_of(summary, "producers");
  std::cout << (producers.empty() ? DIM : OK) << "GenTL producers: " << producers.size() << "\n";
  for (const Json& p : producers)
    std::cout << fmt::format("    {:<12} {}\n", entry_or_mark(p, "vendor"), text_of(p, "path"));
  if (producers.empty()) {
    std::cout << "    " << text_of(summary, "hint") << "\n";
    return 0;
  }
  std::cout.flush();  // the enumeration replays filtered producer noise on stderr
  const Json listing = io::gentl::enumerate_devices();
  const Json& devices = list_of(listing, "devices");
  std::cout << (devices.empty() ? DIM : OK) << "cameras: " << devices.size() << "\n";
  for (const Json& d : devices)
    std::cout << "    [" << entry_or_mark(d, "index") << "] " << entry_or_mark(d, "vendor") << " "
              << entry_or_mark(d, "model") << "  serial=" << entry_or_mark(d, "serial_number", true)
              << "  (" << entry_or_mark(d, "tl_type") << ")\n";
  if (devices.empty()) {
    std::cout << "    " << text_of(listing, "reason") << "\n";
    return 0;
  }
  // The ready-made capture command needs a serial number to select the camera, so it is left out
  // when the first device reports none.
  const std::string serial = text_of(devices.front(), "serial_number");
  if (!serial.empty())
    std::cout << "\n  grab one frame from the first camera:\n"
              << "    ostra io capture --driver harvester --param serial=" << serial << " -o shot.jpg\n";
  return 0;
}

// Sorts out the options first, then opens the camera, grabs one frame, closes it and writes the
// image. Options that conflict or that the driver does not read return 2 before a camera is
// touched; a camera, configuration or write failure returns 1.
int cmd_capture(const CaptureArgs& a) {
  Json params = detail::kv_dict(a.param);
  // When this holds no list for the driver, the checks on --path and on setting names are skipped,
  // and build_camera receives the --param pairs as they are.
  const auto known = io::camera_settings(a.driver);
  // An empty --path counts as not given.
  const bool has_path = a.path && !a.path->empty();
  if (a.driver == "opencv") {
    // The stream camera reads `url` or `device_index`: --path or source= is either, by its form.
    std::optional<Json> source;
    if (params.contains("source")) {
      source = params["source"];
      // The entry is removed because it is passed on below under another name, url or
      // device_index.
      params.erase("source");
    }
    if (has_path) {
      if (source) {
        std::cerr << BAD << "give the opencv source once: --path or --param source=, not both\n";
        return 2;
      }
      source = Json(*a.path);
    }
    if (source) {
      const std::string text = source->is_string() ? trim(source->get<std::string>()) : io::to_text(*source);
      // Text made only of digits selects a device, anything else is a stream address: --path 0
      // sets device_index, while "-1" or "cam0" sets url. The result replaces an entry of the same
      // name given through --param.
      if (all_digits(text)) params["device_index"] = *source;
      else params["url"] = text;
    }
  } else if (has_path && known && std::find(known->begin(), known->end(), "path") != known->end()) {
    // Absolute and resolved, so the driver's messages name the real folder; it need not exist.
    const std::filesystem::path p = std::filesystem::absolute(ostra::detail::expand_user(*a.path));
    // Assigned after the --param pairs were read, so --path wins over --param path=.
    params["path"] = std::filesystem::weakly_canonical(p).string();
  } else if (has_path && known) {
    std::cerr << BAD << "the " << a.driver << " driver does not read --path (it reads: "
              << fmt::format("{}", fmt::join(*known, ", ")) << ")\n";
    return 2;
  }
  // Runs after the source and path handling, so it checks the names the driver will really
  // receive.
  if (known) {
    // A setting the driver never reads would be ignored without a word: refuse it instead.
    for (const auto& [key, value] : params.items()) {
      if (std::find(known->begin(), known->end(), key) != known->end()) continue;
      std::cerr << BAD << "the " << a.driver << " driver does not read " << py::repr(Json(key)) << " (it reads: "
                << fmt::format("{}", fmt::join(*known, ", ")) << (a.driver == "opencv" ? ", source" : "") << ")\n";
      return 2;
    }
  }
  Json camera = Json::object();
  camera["driver"] = a.driver;
  camera["params"] = std::move(params);
  Json config = Json::object();
  config["camera"] = std::move(camera);

  // Both live outside the try block: the handlers need the camera to close it, and the frame is
  // used after the block. The camera is still null if build_camera itself threw, hence the test in
  // close_quietly.
  std::unique_ptr<io::CameraDriver> cam;
  std::optional<io::Frame> frame;
  auto close_quietly = [&cam] {
    if (cam) cam->close();  // never throws
  };
  try {
    cam = io::build_camera(config);
    cam->open();
    frame = cam->grab_frame();
    // A frame without pixels is treated as no frame, so the write below never receives an empty
    // image.
    if (frame && frame->image.empty()) frame.reset();
  } catch (const io::CameraError& e) {
    close_quietly();
    std::cerr << BAD << describe(e) << "\n";
    return 1;
  } catch (const ValueError& e) {
    close_quietly();
    std::cerr << BAD << describe(e) << "\n";
    return 1;
  } catch (...) {
    // Errors of other kinds are not reported here, but the camera is still closed before they
    // travel on.
    close_quietly();
    throw;
  }
  // The camera is closed before the image is written, so the frame's pixels and receipt must
  // remain usable after close.
  close_quietly();
  if (!frame) {
    std::cerr << BAD << "no frame\n";
    return 1;
  }
  // A write the image library reports as failed is a failure, not a success line.
  if (!cv::imwrite(a.out, frame->image)) {
    std::cerr << BAD << "could not write " << a.out << "\n";
    return 1;
  }
  // The order matters: the earlier returns, a failed write among them, leave the receipt
  // unconfirmed, so the source file is not released before its image is stored.
  if (frame->receipt) frame->receipt->delivered();  // written: a dropped file may go now
  std::cout << OK << frame->image.cols << "x" << frame->image.rows << " -> " << a.out << "\n";
  return 0;
}

// ---- trigger ------------------------------------------------------------------------------

namespace {

// The client's reason for a request that got no answer, in words.
std::string reason_text(httplib::Error e) {
  switch (e) {
    case httplib::Error::Connection: return "connection refused, or the host is unknown or unreachable";
    case httplib::Error::ConnectionTimeout: return "timed out while connecting";
    case httplib::Error::BindIPAddress: return "cannot bind the local address";
    case httplib::Error::SSLConnection: return "TLS handshake failed";
    case httplib::Error::SSLServerVerification: return "the server's certificate was not accepted";
    case httplib::Error::Read: return "no answer within the time limit, or the connection closed";
    case httplib::Error::Write: return "the request could not be sent";
    default: return httplib::to_string(e);
  }
}

// Picks out the failures that happen before a connection is ready for the request. For these the
// user is asked whether the server is running; a later read or write error means something did
// accept the connection.
bool is_connect_failure(httplib::Error e) {
  return e == httplib::Error::Connection || e == httplib::Error::ConnectionTimeout ||
         e == httplib::Error::BindIPAddress || e == httplib::Error::SSLConnection ||
         e == httplib::Error::SSLServerVerification;
}

// The detail of an error answer: `detail` of a JSON object body (its `message` when it is an
// object holding one), else the whole body decoded as UTF-8 with replacement characters.
std::string error_detail(const std::string& body) {
  const std::string text = decode_utf8_replace(body);
  Json parsed;
  try {
    // Text that is not JSON, such as a plain error page, is shown whole.
    parsed = py::json_loads(text);
  } catch (const std::exception&) {
    return text;
  }
  // A body {"detail": {"message": "busy"}} and a body {"detail": "busy"} both give busy. An object
  // without "detail" is shown as the full body.
  if (!parsed.is_object() || !parsed.contains("detail")) return text;
  const Json& detail = parsed["detail"];
  if (detail.is_object() && detail.contains("message")) return value_text(detail["message"]);
  return value_text(detail);
}

// Splits the seconds into whole seconds and microseconds: 2.5 becomes 2 and 500000. Connecting,
// reading and writing each get the full limit, so a request may take longer in total. The argument
// must be finite, since NaN and infinity have no time_t value.
void set_timeouts(httplib::Client& client, double seconds) {
  const auto whole = static_cast<time_t>(seconds);
  const auto micro = static_cast<time_t>((seconds - static_cast<double>(whole)) * 1e6);
  client.set_connection_timeout(whole, micro);
  client.set_read_timeout(whole, micro);
  client.set_write_timeout(whole, micro);
}

}  // namespace

// Checks every option before any network traffic, then posts the --meta pairs as a JSON object.
// Success needs both a 2xx status and a JSON object in the answer.
int cmd_trigger(const TriggerArgs& a) {
  std::string base = a.url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string address = base + "/runtime/trigger";

  // The option check lets nan and inf through as real numbers, so they are refused here. Writing
  // the test as a negation also catches NaN, for which comparisons are false.
  if (!(std::isfinite(a.timeout) && a.timeout > 0)) {
    std::cerr << BAD << "--timeout must be a positive number of seconds\n";
    return 1;
  }
  const Json meta = detail::kv_dict(a.meta);
  // coerce turns values such as nan or inf into doubles, and JSON has no form for them, so they
  // are refused by key before the request is built.
  for (auto it = meta.begin(); it != meta.end(); ++it)
    if (it->is_number_float() && !std::isfinite(it->get<double>())) {
      std::cerr << BAD << "--meta " << it.key() << ": not a finite number\n";
      return 1;
    }

  // The client takes scheme, host and port; a path in --url goes in front of the route.
  const auto scheme_end = base.find("://");
  // Comparing exactly scheme_end characters matches the whole scheme, so a longer word that merely
  // begins with http is refused. The comparison is case-sensitive.
  if (scheme_end == std::string::npos ||
      (base.compare(0, scheme_end, "http") != 0 && base.compare(0, scheme_end, "https") != 0)) {
    std::cerr << BAD << "--url must start with http:// or https://, not: " << a.url << "\n";
    return 1;
  }
  // The search starts behind the three characters of "://" so that its slashes are not taken for
  // the path. For host box:8000 with the path /ostra, the origin ends at 8000 and the request goes
  // to /ostra/runtime/trigger. With no path, npos makes the origin the whole base.
  const auto path_start = base.find('/', scheme_end + 3);
  const std::string origin = base.substr(0, path_start);
  const std::string path = (path_start == std::string::npos ? "" : base.substr(path_start)) + "/runtime/trigger";

  httplib::Client client(origin);
  if (!client.is_valid()) {
    std::cerr << BAD << "--url is not a usable address: " << a.url << "\n";
    return 1;
  }
  set_timeouts(client, a.timeout);
  httplib::Headers headers;
  if (a.token) headers.emplace("Authorization", "Bearer " + *a.token);
  // Without --meta the body is still a JSON object, an empty one.
  const httplib::Result res = client.Post(path, headers, py::json_dumps(meta), "application/json");
  if (!res) {
    if (is_connect_failure(res.error())) {
      std::cerr << BAD << "cannot reach " << address << ": " << reason_text(res.error())
                << "\n        is `ostra serve` running there?\n";
    } else {
      std::cerr << BAD << address << ": " << reason_text(res.error()) << "\n";
    }
    return 1;
  }
  // The client does not follow redirects by default, so a 3xx answer is reported as an error as
  // well.
  if (res->status < 200 || res->status >= 300) {
    std::cerr << BAD << res->status << ": " << error_detail(res->body) << "\n";
    return 1;
  }
  Json reply;
  try {
    reply = py::json_loads(decode_utf8_replace(res->body));
  } catch (const std::exception&) {
  }
  // A body that failed to parse leaves reply null, so broken JSON and valid JSON of another type
  // end in the same message.
  if (!reply.is_object()) {
    std::cerr << BAD << address << " answered " << res->status << " without a JSON object: "
              << decode_utf8_replace(res->body) << "\n";
    return 1;
  }
  const auto status = reply.find("status");
  std::cout << OK << (status == reply.end() ? "fired" : value_text(*status)) << "  " << address << "\n";
  return 0;
}

}  // namespace ostra::cli::io_commands

// ---- registration -------------------------------------------------------------------------

namespace ostra::cli::io_commands {

namespace {

// A repeatable KEY=VALUE option: one value per use, every use kept.
CLI::Option* add_pairs(CLI::App* cmd, const std::string& name, std::vector<std::string>& into,
                       const std::string& help) {
  // CLI11 keeps a reference to the vector, which must therefore outlive parsing. Limiting each use
  // to one value stops the option from swallowing the words that follow it.
  return cmd->add_option(name, into, help)
      ->option_text("KEY=VALUE")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// Call it after parsing, when the count is known; it separates an unused option from one that was
// given.
KeyValues pairs_of(const CLI::Option* opt, const std::vector<std::string>& values) {
  if (opt->count() == 0) return std::nullopt;
  return values;
}

// The options of every action; only the chosen action's are read.
struct Parsed {
  FakePlcArgs fake_plc;
  SinkTestArgs sink_test;
  CoilPulseArgs coil_pulse;
  CaptureArgs capture;
  TriggerArgs trigger;
  HelpArgs help;
  // Raw texts of the repeatable options. The callbacks turn them into KeyValues through pairs_of
  // just before calling the handler.
  std::vector<std::string> sink_param, capture_param, trigger_meta;
};

}  // namespace

void add_io_parser(CLI::App& app) {
  // The options refer to fields of this object long after this function has returned. The
  // callbacks hold copies of the shared pointer, which keeps it alive as long as the parser has
  // them.
  auto p = std::make_shared<Parsed>();
  CLI::App* io = add_command(app, "io", "test cameras, triggers and PLC output by hand",
                             "Test I/O by hand. Everything here also exists as a button in the dashboard; "
                             "the command line is faster on site and can be scripted.");
  // Zero actions must be allowed for the bare command to reach its callback; more than one is
  // refused.
  io->require_subcommand(0, 1);
  set_commands_name(*io, "<action>");
  // Runs after the chosen action's callback: `ostra io` alone prints the examples page.
  io->callback([io] {
    // Without a filter, get_subcommands returns the actions used on this command line, not all
    // registered ones, so empty means none was chosen.
    if (io->get_subcommands().empty()) guarded([] { return cmd_help(HelpArgs{}); });
  });

  CLI::App* fake = add_command(*io, "fake-plc", "run a Modbus TCP PLC simulator for testing");
  fake->add_option("--host", p->fake_plc.host, "bind address. 0.0.0.0 lets other machines connect");
  // Kept as text without the whole-number check, because it may hold a list; cmd_fake_plc splits
  // it with number_list.
  fake->add_option("--port", p->fake_plc.port,
                   "port, or several comma separated: a trigger PLC and a sink PLC usually run on "
                   "different ports");
  fake->add_option("--unit-id", p->fake_plc.unit_id)->transform(whole_number());
  fake->add_option("--watch", p->fake_plc.watch, "register addresses to print, comma separated");
  fake->add_option("--watch-coils", p->fake_plc.watch_coils, "coil addresses to print, comma separated");
  fake->callback([p] { guarded([&] { return cmd_fake_plc(p->fake_plc); }); });

  CLI::App* sink = add_command(*io, "sink-test", "probe a result sink without writing to it");
  sink->add_option("type", p->sink_test.type, "sink type, for example plc_tcp")->required();
  sink->add_option("--host", p->sink_test.host);
  sink->add_option("--port", p->sink_test.port)->transform(whole_number());
  sink->add_option("--unit-id", p->sink_test.unit_id)->transform(whole_number());
  CLI::Option* sink_param =
      add_pairs(sink, "--param", p->sink_param, "repeatable; anything else the sink takes");
  sink->callback([p, sink_param] {
    // Has to be filled in before the handler runs, as the handler sees only the argument struct
    // and not the raw vector.
    p->sink_test.param = pairs_of(sink_param, p->sink_param);
    guarded([&] { return cmd_sink_test(p->sink_test); });
  });

  CLI::App* pulse = add_command(*io, "coil-pulse", "toggle a PLC coil to fake a digital-input trigger");
  pulse->add_option("--host", p->coil_pulse.host)->required();
  pulse->add_option("--port", p->coil_pulse.port)->transform(whole_number());
  pulse->add_option("--unit-id", p->coil_pulse.unit_id)->transform(whole_number());
  pulse->add_option("--coil", p->coil_pulse.coil)->transform(whole_number());
  pulse->add_option("--hold-ms", p->coil_pulse.hold_ms,
                    "must exceed the trigger poll interval or the edge is missed")
      ->transform(whole_number());
  pulse->callback([p] { guarded([&] { return cmd_coil_pulse(p->coil_pulse); }); });

  CLI::App* cameras = add_command(*io, "cameras", "list GenTL producers");
  cameras->callback([] { guarded([] { return cmd_cameras(); }); });

  CLI::App* capture = add_command(*io, "capture", "grab one frame and write it to a file");
  capture->add_option("--driver", p->capture.driver,
                      "harvester (industrial camera), file (folder of images), opencv (webcam or "
                      "RTSP), drop_folder. Default: file");
  capture->add_option("--path", p->capture.path, "folder or URL, depending on the driver");
  CLI::Option* capture_param =
      add_pairs(capture, "--param", p->capture_param,
                "repeatable; driver options such as serial=14434208 or exposure_us=5000");
  capture->add_option("-o,--out", p->capture.out, "image file to write. Default: capture.jpg");
  capture->callback([p, capture_param] {
    p->capture.param = pairs_of(capture_param, p->capture_param);
    guarded([&] { return cmd_capture(p->capture); });
  });

  CLI::App* trigger = add_command(*io, "trigger", "fire the software trigger on a running server");
  trigger->add_option("--url", p->trigger.url, "where ostra serve is running");
  CLI::Option* meta =
      add_pairs(trigger, "--meta", p->trigger_meta, "repeatable; travels with the trigger event");
  // transform applies the strict form check; whether the value makes sense as a time limit is
  // decided in cmd_trigger.
  trigger->add_option("--timeout", p->trigger.timeout)->transform(real_number());
  trigger->add_option("--token", p->trigger.token, "bearer token of the server");
  trigger->callback([p, meta] {
    p->trigger.meta = pairs_of(meta, p->trigger_meta);
    guarded([&] { return cmd_trigger(p->trigger); });
  });

  CLI::App* help = add_command(*io, "help", "show examples for every action");
  help->add_flag("--walkthrough", p->help.walkthrough,
                 "step by step: fire an external trigger and watch the result reach a PLC");
  help->callback([p] { guarded([&] { return cmd_help(p->help); }); });
}

// Serves both the help action and the bare `ostra io`, which passes default arguments and so gets
// the examples page.
int cmd_help(const HelpArgs& args) {
  if (args.walkthrough)
    std::cout << guide("io_commands._WALKTHROUGH", io_walkthrough_page()) << "\n";
  else
    std::cout << guide("io_commands._EXAMPLES", io_examples_page()) << "\n";
  return 0;
}

}  // namespace ostra::cli::io_commands
