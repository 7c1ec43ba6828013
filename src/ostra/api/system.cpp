/*
 * Builds JSON answers about the host and the installation from live sources: the site
 * configuration, the engine, the weight store, the ONNX Runtime probes and a child Python process.
 * system_status reads and checks the configuration first, then counts weights, and only then asks
 * the runtimes, so a malformed io section throws before any runtime is probed. The PyTorch result
 * is the one piece of mutable state kept here between calls; torch_runtime fills it,
 * reset_torch_probe clears it, and both hold the same mutex.
 */
#include "ostra/api/system.h"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <set>

#include "ostra/app_services.h"
#include "ostra/config/config.h"
#include "ostra/core/logging.h"
#include "ostra/core/pyfmt.h"
#include "ostra/core/python_probe.h"
#include "ostra/core/utf8.h"
#include "ostra/inspection/modules/barcode/decoder.h"
#include "ostra/inspection/ort_runtime.h"
#include "ostra/io/params.h"
#include "ostra/runtime/engine.h"
#include "ostra/version.h"
#include "ostra/weights.h"

namespace ostra::api {

namespace {

// The static is initialised at the first call, in a thread-safe way, so the logger is not created
// during static initialisation.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = get_logger("ostra.server.system");
  return logger;
}

// Looks torch up without importing it, then imports it and asks for CUDA. One JSON line.
constexpr const char* TORCH_SCRIPT = R"PY(
import importlib.util, json
out = {"installed": False, "loads": False, "error": "", "version": "", "cuda": False, "gpu_name": ""}
try:
    found = importlib.util.find_spec("torch") is not None
except Exception:
    found = False
if found:
    out["installed"] = True
    try:
        import torch
        out["loads"] = True
        out["version"] = str(getattr(torch, "__version__", ""))
        try:
            if torch.cuda.is_available():
                out["gpu_name"] = str(torch.cuda.get_device_name(0))
                out["cuda"] = True
        except Exception:
            out["cuda"] = False
            out["gpu_name"] = ""
    except BaseException as e:
        out["error"] = str(e) or type(e).__name__
print(json.dumps(out))
)PY";

constexpr std::size_t TORCH_ERROR_CHARS = 200;

// An empty row means no probe has finished yet. The mutex guards both row and limit.
struct TorchState {
  std::mutex mutex;  // held for the whole probe: a request arriving meanwhile waits for it
  std::optional<Json> row;
  std::chrono::milliseconds limit{std::chrono::seconds(30)};
};

TorchState& torch_state() {
  static auto* s = new TorchState;  // never destroyed: requests may run while the process exits
  return *s;
}

// Carries the four keys common to every outcome. Only the "broken" outcomes in probe_torch add a
// fifth, "error".
Json torch_row(bool available, const char* device, std::string version = {}, std::string gpu_name = {}) {
  return Json{{"available", available}, {"device", device}, {"version", std::move(version)},
              {"gpu_name", std::move(gpu_name)}};
}

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
  // i counts bytes and chars counts code points. A sequence cut off at the end of the text can
  // carry i past its size.
  std::size_t i = 0, chars = 0;
  while (i < text.size() && chars < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length: 0xC3 >> 5 is 0x6, so 2 bytes; 0xE2 >> 4 is 0xE, so
    // 3. Anything else from 0x80 up counts as 4, so the text must already be valid UTF-8 for the
    // cut to fall between characters.
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    ++chars;
  }
  return text.substr(0, std::min(i, text.size()));
}

// A missing key or null gives an empty string, and a value that is not a string gives its JSON
// text, so the number 5 becomes "5".
std::string text_of(const Json& answer, const char* key) {
  const auto it = answer.find(key);
  if (it == answer.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Strict on purpose of type: only a JSON true counts, while 1 or "true" reads as false.
bool flag_of(const Json& answer, const char* key) {
  const auto it = answer.find(key);
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

// Turns the script's answer into a row, testing installed, then loads, then cuda, since each flag
// means something only when the one before it is true. Whatever is thrown here leaves the stored
// row untouched.
Json probe_torch(std::chrono::milliseconds limit) {
  Json answer;
  try {
    answer = run_python_probe(python_interpreter(), TORCH_SCRIPT, limit);
  } catch (const PythonProbeError& e) {
    switch (e.kind()) {
      case PythonProbeError::Kind::spawn:
        return torch_row(false, "none");
      case PythonProbeError::Kind::timeout: {
        // The limit as it was set: "30 s", "1.5 s".
        const std::string secs = limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000)
                                                            : py::float_repr(limit.count() / 1000.0);
        // With a limit of 1500 ms the remainder is 500, so the seconds are written as a float and
        // the message ends in "1.5 s"; 30000 ms divides evenly and gives "30 s".
        Json row = torch_row(false, "broken");
        row["error"] = "runtime probe timed out after " + secs + " s";
        return row;
      }
      case PythonProbeError::Kind::bad_answer:
        throw RuntimeError("the PyTorch runtime probe failed: " + std::string(e.what()));
    }
  }
  if (!answer.is_object()) throw RuntimeError("the PyTorch runtime probe answered no JSON object");
  // Also reached when the script's lookup of torch raised, because it then reports installed as
  // false.
  if (!flag_of(answer, "installed")) return torch_row(false, "none");
  if (!flag_of(answer, "loads")) {
    Json row = torch_row(false, "broken");
    // Decoding comes before cutting because first_chars trusts lead bytes to find character
    // boundaries.
    row["error"] = first_chars(decode_utf8_replace(text_of(answer, "error")), TORCH_ERROR_CHARS);
    return row;
  }
  if (flag_of(answer, "cuda")) return torch_row(true, "gpu", text_of(answer, "version"), text_of(answer, "gpu_name"));
  return torch_row(true, "cpu", text_of(answer, "version"));
}

// Clang is tested first because it defines __GNUC__ as well and would otherwise be reported as
// GCC.
std::string runtime_name() {
#if defined(__clang__)
  return "C++ Clang " + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
         std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
  return "C++ GCC " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
#else
  return "C++";
#endif
}

// Python truthiness of a configuration entry: absent, null, false, 0, "" and empty containers
// all count as "not configured".
Json section_or(const Json& io, const char* key, Json fallback) {
  const auto it = io.find(key);
  if (it == io.end() || !io::truthy(*it)) return fallback;
  return *it;
}

}  // namespace

Json onnx_device() { return detail::onnx_device_from(inspection::provider_probes()); }

Json torch_runtime() {
  auto& s = torch_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The row is assigned only after probe_torch returns, so an exception leaves it empty for the
  // next caller to try again.
  if (!s.row) s.row = probe_torch(s.limit);
  // The copy is made before the lock is released, so a concurrent reset cannot clear the row while
  // it is being read.
  return *s.row;
}

Json about() {
  struct utsname u {};
  std::string platform;
  // If uname fails, platform stays empty and the rest of the answer is still given.
  if (uname(&u) == 0) platform = std::string(u.sysname) + " " + u.release;
  return Json{{"product", PRODUCT_NAME},     {"version", version()},          {"vendor", VENDOR_NAME},
              {"contact", CONTACT_EMAIL},    {"homepage", HOMEPAGE_URL},      {"package_index", PACKAGE_INDEX_URL},
              {"tagline", TAGLINE},          {"licence", LICENCE},            {"runtime", runtime_name()},
              {"platform", decode_utf8_replace(platform)}};
}

Json system_status(const AppContext& ctx) {
  const auto config = ctx.config();
  Json camera = Json::object();
  Json sinks = Json::array();
  // Without a configuration the defaults stand: an empty camera map and an empty sink list.
  if (config) {
    if (!config->io.is_object()) throw TypeError("the site file's io section is not a map");
    camera = section_or(config->io, "camera", Json::object());
    sinks = section_or(config->io, "sinks", Json::array());
  }
  // section_or has already replaced falsy entries, so a camera of 0 or "" passes as an empty map,
  // while a non-empty text or a non-zero number throws here.
  if (!camera.is_object()) throw TypeError("the site file's io.camera entry is not a map");

  Json sink_types = Json::array();
  if (sinks.is_array()) {
    for (const auto& s : sinks) {
      if (!s.is_object()) continue;
      const auto t = s.find("type");
      // A sink map without a type still takes a place, as null: [{"type": "a"}, 3, {}] gives ["a",
      // null].
      sink_types.push_back(t == s.end() ? Json(nullptr) : *t);
    }
  } else if (!sinks.is_object() && !sinks.is_string()) {
    // A map or a text walks as its keys or characters, none of them a sink map; a number cannot.
    throw TypeError("the site file's io.sinks entry is not a list");
  }

  long long ready = 0, total = 0;
  try {
    const Json status = weights::status();
    for (const auto& [name, record] : status.items()) {
      ++total;
      if (record.is_object() && record.value("ready", false)) ++ready;
    }
  } catch (const std::exception& e) {
    // The exception may come partway through the loop, so both counters are cleared rather than
    // reporting a partial count.
    ready = 0;
    total = 0;
    log()->debug("weight status unavailable: {}", describe(e));
  }

  // The engine pointer may be null, which counts as not running.
  const auto engine = ctx.engine();
  const bool running = engine ? engine->is_running() : false;

  Json answer = Json::object();
  answer["onnx"] = onnx_device();
  // The first call can block here for as long as the probe's limit, and callers arriving meanwhile
  // wait on the same mutex.
  answer["torch"] = torch_runtime();
  const auto driver = camera.find("driver");
  // The driver falls back to "file" even when other camera keys are set, so "configured" is what
  // tells an empty section from one that merely omits the driver.
  answer["camera"] = Json{{"driver", driver == camera.end() ? Json("file") : *driver},
                          {"configured", !camera.empty()}};
  // The active run's camera health (engine.h); null while no run is active.
  Json health = Json::object();
  if (running) {
    const Json status = engine->status();
    // The run may end between is_running and this call, so the camera block is checked before it
    // is indexed; without it health stays empty.
    if (status.contains("camera") && status["camera"].is_object()) health = status["camera"];
  }
  // Missing keys become null, so all four are present whether or not a run is active.
  for (const char* key : {"state", "since", "attempts", "last_error"})
    answer["camera"][key] = health.value(key, Json());
  answer["sinks"] = std::move(sink_types);
  answer["models"] = Json{{"ready", ready}, {"total", total}};
  answer["barcode"] = barcode::capability_report();
  answer["running"] = running;
  answer["about"] = about();
  return answer;
}

namespace detail {

Json onnx_device_from(const std::array<inspection::ProviderProbe, inspection::PROBE_SLOTS>& probes) {
  // Outside the try block below, so a failure to bind reaches the caller before any probe runs.
  ort::load();
  std::vector<std::string> collected;
  for (const auto& probe : probes) {
    if (!probe) continue;
    try {
      for (const auto& p : probe()) {
        if (!p.empty()) {
          collected.push_back(p);
          // Each probe contributes at most one provider. Later probes still run after one has
          // answered, but only the first collected entry decides the result.
          break;
        }
      }
    } catch (const std::exception& e) {
      log()->debug("a runner probe failed: {}", describe(e));
    }
  }
  std::string device = "unknown", provider;
  if (!collected.empty()) {
    provider = collected.front();
    device = "cpu";
    for (const char* gpu : {"CUDA", "Tensorrt", "Dml", "ROCM"}) {
      // rfind with position 0 can match only at the start, making this a prefix test:
      // "CUDAExecutionProvider" gives "gpu", and "CPUExecutionProvider" keeps "cpu".
      if (provider.rfind(gpu, 0) == 0) device = "gpu";
    }
  }
  const auto offered = ort::available_providers();
  // The set sorts the provider names and drops duplicates, so "build" does not depend on the order
  // ONNX Runtime lists them in.
  const std::set<std::string> build(offered.begin(), offered.end());
  return Json{{"device", device}, {"provider", provider}, {"version", ort::version()},
              {"build", Json(std::vector<std::string>(build.begin(), build.end()))}};
}

// Waits for a probe already running, since that holds the mutex throughout; the new limit applies
// from the next probe.
void reset_torch_probe(std::chrono::milliseconds limit) {
  auto& s = torch_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.row.reset();
  s.limit = limit;
}

}  // namespace detail

}  // namespace ostra::api
