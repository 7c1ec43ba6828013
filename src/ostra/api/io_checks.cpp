#include "ostra/api/io_checks.h"

#include <arpa/inet.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>

#include "ostra/io/camera_settings.h"
#include "ostra/schemas/settings_schema.h"

namespace ostra::api {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void refuse(const std::string& key, const std::string& message) {
  throw SettingError("io", key, key + ": " + message);
}

const Json& params_of(const Json& entry) {
  static const Json none = Json::object();
  if (!entry.is_object()) return none;
  const auto it = entry.find("params");
  return it != entry.end() && it->is_object() ? *it : none;
}

bool decimal_digits(const std::string& s) {
  return !s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string::npos;
}

// A whole number written in decimal: an integer, or a text of decimal digits. A real is
// refused even without a fraction, so 1e3 or 0x1F6 typed somewhere never pass as a port.
std::optional<double> whole(const Json& v) {
  if (v.is_number_integer()) return v.get<double>();
  if (v.is_string() && decimal_digits(v.get_ref<const std::string&>()))
    return static_cast<double>(std::stoll(v.get<std::string>()));
  return std::nullopt;
}

// A present, non-null value of `params[key]` must be a whole number in [low, high].
void check_range(const Json& params, const std::string& where, const char* key, long long low, long long high,
                 const char* what) {
  const auto it = params.find(key);
  if (it == params.end() || it->is_null()) return;
  const auto n = whole(*it);
  if (!n || *n < static_cast<double>(low) || *n > static_cast<double>(high))
    refuse(where + "." + key, std::string(what) + " must be a whole number from " + std::to_string(low) + " to " +
                                  std::to_string(high) + ", not " + it->dump());
}

void check_host(const Json& params, const std::string& where) {
  const auto it = params.find("host");
  if (it == params.end() || it->is_null()) return;
  if (!it->is_string() || !is_host(it->get<std::string>()))
    refuse(where + ".host", "'" + (it->is_string() ? it->get<std::string>() : it->dump()) +
                                "' is not a host name or address - give the PLC's IP address, e.g. 192.168.0.10");
}

// Forms the drivers take beside their schema's type: the stream camera's device given as a
// digit text or a stream address, a single suffix for the drop folder's `extensions`.
bool also_taken(const std::string& driver, const std::string& key, const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (driver == "opencv" && key == "device_index") {
    if (decimal_digits(s)) return true;
    for (const char* scheme : {"rtsp://", "rtsps://", "http://", "https://", "rtmp://", "udp://", "tcp://"}) {
      std::string head = s.substr(0, std::string(scheme).size());
      for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (head == scheme) return true;
    }
    return false;
  }
  return driver == "drop_folder" && key == "extensions";
}

// Every camera setting against its driver's published schema: a key the driver does not read
// would be ignored without a word, a bad value would fail every part at run time.
void check_camera_params(const std::string& driver, const Json& params) {
  const Json& schema = io::camera_settings_schema(driver);
  if (schema.is_null()) return;  // an unknown driver is refused when the camera is built
  for (const auto& [key, value] : params.items()) {
    const Json* spec = nullptr;
    for (const Json& s : schema)
      if (s["name"] == key) spec = &s;
    const std::string where = "camera.params." + key;
    if (spec == nullptr) {
      std::string known;
      for (const Json& s : schema) known += (known.empty() ? "" : ", ") + s["name"].get<std::string>();
      refuse(where, "the " + driver + " camera has no setting '" + key + "' (its settings: " + known + ")");
    }
    if (value.is_null() || also_taken(driver, key, value)) continue;
    std::string what = setting_fault(value, *spec);
    // A whole number is typed in decimal digits only: 1e3 and 2.0 are not taken as counts.
    if (what.empty() && (*spec)["type"] == "integer" && !value.is_number_integer()) what = setting_fault(Json(), *spec);
    if (!what.empty()) refuse(where, "must be " + what + ", not " + value.dump());
  }
}

void check_camera(const Json& camera) {
  if (!camera.is_object()) return;
  const std::string driver = camera.value("driver", std::string("file"));
  const Json& params = params_of(camera);
  if (driver == "file" || driver == "drop_folder") {
    const auto it = params.find("path");
    const std::string path = it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
    if (path.find_first_not_of(" \t") == std::string::npos)
      refuse("camera.params.path", "the " + driver + " camera needs the folder it reads images from");
    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
      // The installed service cannot see these folders at all (its unit's ProtectHome=yes).
      const bool hidden_from_service = path.rfind("/home/", 0) == 0 || path.rfind("/root/", 0) == 0 ||
                                       path.rfind("/run/user/", 0) == 0 || path == "/home" || path == "/root";
      refuse("camera.params.path", "the folder '" + path + "' does not exist - create it or fix the path" +
                                       (hidden_from_service ? " (the ostra service cannot see /home, /root or /run/user: "
                                                              "keep camera folders elsewhere, e.g. under /var/lib/ostra)"
                                                            : ""));
    }
  }
  check_camera_params(driver, params);
  // Beside the params: the run start refuses anything else.
  check_range(camera, "camera", "lost_after_errors", 1, 1000000, "the camera errors in a row that mean it is lost");
}

void check_trigger(const Json& trigger) {
  if (!trigger.is_object() || trigger.value("source", std::string()) != "coil_trigger") return;
  const Json& params = params_of(trigger);
  check_host(params, "trigger.params");
  check_range(params, "trigger.params", "port", 1, 65535, "the port");
  check_range(params, "trigger.params", "coil", 0, 65535, "the coil");
  check_range(params, "trigger.params", "bit", 0, 65535, "the coil");
  check_range(params, "trigger.params", "unit_id", 0, 255, "the unit id");
  check_range(params, "trigger.params", "poll_ms", 1, 600000, "the poll interval (ms)");
}

void check_sink(const Json& sink, std::size_t index) {
  if (!sink.is_object() || sink.value("type", std::string()) != "plc_tcp") return;
  const std::string where = "sinks[" + std::to_string(index) + "].params";
  const Json& params = params_of(sink);
  check_host(params, where);
  check_range(params, where, "port", 1, 65535, "the port");
  check_range(params, where, "unit_id", 0, 255, "the unit id");
  for (const char* reg : {"verdict_register", "score_register", "seq_register", "product_register"})
    check_range(params, where, reg, 0, 65535, "a register");
  check_range(params, where, "heartbeat_register", 0, 65535, "the heartbeat register (empty: no heartbeat)");
}

}  // namespace

bool is_host(const std::string& host) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1) return true;
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (start <= host.size()) {
    const std::size_t dot = host.find('.', start);
    const std::string label = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char ch : label) {
      const auto c = static_cast<unsigned char>(ch);
      if (!((std::isalnum(c) && c < 0x80) || ch == '-' || ch == '_')) return false;
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // All digits and dots is an IPv4 address or nothing ("999.1.1.1", "1.2.3").
  return host.find_first_not_of("0123456789.") != std::string::npos;
}

void check_io_values(const Json& io) {
  if (!io.is_object()) return;
  if (io.contains("camera")) check_camera(io["camera"]);
  if (io.contains("trigger")) check_trigger(io["trigger"]);
  if (io.contains("sinks") && io["sinks"].is_array())
    for (std::size_t i = 0; i < io["sinks"].size(); ++i) check_sink(io["sinks"][i], i);
}

}  // namespace ostra::api
