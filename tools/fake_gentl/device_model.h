// The register space of one fake camera, behind the fake producer's port: a small node map
// written here (little-endian registers, features chosen by the scenario) or Aravis's fake
// camera (its own XML and big-endian registers). Test-only. Not thread-safe: the producer calls
// it under its one lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake_gentl {

using Json = nlohmann::ordered_json;

// What a register write set off on the device.
struct WriteEffects {
  bool acquisition_start = false;
  bool acquisition_stop = false;
  bool software_trigger = false;
};

// One port access answered with an error: the GenTL code and the producer's text.
struct PortError {
  std::int32_t code;
  std::string text;
  bool breach;  // a rule of the interface broken by the consumer
};

class DeviceModel {
 public:
  virtual ~DeviceModel() = default;

  // The node-map URL of the port ("Local:...;<hex address>;<hex length>").
  virtual std::string url() const = 0;
  virtual std::uint64_t xml_address() const = 0;
  virtual std::uint64_t xml_size() const = 0;

  virtual std::optional<PortError> read(std::uint64_t address, void* data, std::size_t size) = 0;
  // `log` receives the write-log entry ({"node", "address", "value"}) of an accepted write.
  virtual std::optional<PortError> write(std::uint64_t address, const void* data, std::size_t size,
                                         WriteEffects& effects, Json& log) = 0;

  // The state frames are made from.
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  virtual std::uint32_t pixel_format() const = 0;  // PFNC code
  virtual bool trigger_on() const = 0;
  virtual std::string trigger_source() const = 0;  // "Software", "Line0", ...
};

// The scenario's "node_map" value of a device: "small" (default; options in the device's
// "small_map" object) or "arv_fake". Throws std::runtime_error for anything else.
std::unique_ptr<DeviceModel> make_model(const Json& device);

// PFNC code of a pixel-format name of the fake's table, or nullopt.
std::optional<std::uint32_t> pfnc_code(const std::string& name);

// Bits one pixel occupies in a buffer of `code` (PFNC bits 16-23).
inline unsigned pixel_bits(std::uint32_t code) { return (code >> 16) & 0xFF; }

}  // namespace fake_gentl
