// The GenApi node map of a GenICam device: the input holds the device's register space (a
// 2-byte length, then that many bytes at address 0) and then its node-map XML, built through
// the GenICam plug-in as the camera builds it. Then every node the camera and the diagnosis use
// (and one more named by the input) is looked up, read, listed and written back with its own
// value, as opening and running a camera does.
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "ostra/io/camera/gentl/plugin.h"

using namespace ostra;
using namespace ostra::io::gentl;

namespace {

constexpr const char* NODES[] = {
    "PixelFormat",   "TriggerSelector", "TriggerMode",      "TriggerSource",     "TriggerActivation",
    "TriggerSoftware", "TLParamsLocked", "AcquisitionStart", "AcquisitionStop",  "AcquisitionMode",
    "Width",         "Height",          "OffsetX",          "ExposureTime",      "ExposureAuto",
    "Gain",          "AcquisitionFrameRate", "DeviceModelName", "DeviceSerialNumber", "DeviceVendorName",
};

void exercise(NodeMap& map, std::string_view name) {
  try {
    const std::optional<NodeKind> kind = map.kind(name);
    if (!kind) return;
    (void)map.access_mode(name);
    if (*kind == NodeKind::Command) {
      map.execute(name);
      return;
    }
    if (*kind == NodeKind::Enumeration) {
      (void)map.entries(name);
      (void)map.entry_values(name);
    }
    const NodeValue v = map.get(name);
    (void)to_text(v);
    map.set(name, v);
  } catch (const NodeError&) {
    // Refused or failed: the camera logs the setting it could not apply.
  }
}

// The plug-in of this build folder (the program lies in its fuzz/ folder, where the plug-in's
// own search does not look), unless the caller names another.
const GenicamPluginApi& build_plugin() {
  setenv("OSTRA_GENICAM_PLUGIN", OSTRA_FUZZ_GENICAM_PLUGIN, 0);
  return genicam_plugin();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const GenicamPluginApi& plugin = build_plugin();
  fuzz::ByteReader in(data, size);
  const std::size_t length = in.uint(2);
  const std::string extra = in.text();
  const std::string_view rest = in.rest();
  const std::size_t have = std::min(length, rest.size());
  std::vector<std::uint8_t> registers(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(have));
  const std::string xml(rest.substr(have));
  PortAccess port;
  // The device answers inside its register space only, as a GenTL port read fails outside it.
  port.read = [&registers](std::uint64_t address, void* out, std::size_t n) {
    if (address > registers.size() || n > registers.size() - address) throw std::runtime_error("outside the registers");
    if (n > 0) std::memcpy(out, registers.data() + address, n);
  };
  port.write = [&registers](std::uint64_t address, const void* in, std::size_t n) {
    if (address > registers.size() || n > registers.size() - address) throw std::runtime_error("outside the registers");
    if (n > 0) std::memcpy(registers.data() + address, in, n);
  };
  std::unique_ptr<NodeMap> map;
  try {
    map = plugin.open_node_map(xml, port);
  } catch (const NodeError&) {
    return 0;  // not a register description: the camera does not open and says why
  }
  map->set_acquisition_running(false);
  for (const char* name : NODES) exercise(*map, name);
  if (!extra.empty()) exercise(*map, extra);
  map->set_acquisition_running(true);
  exercise(*map, "PixelFormat");
  return 0;
}
