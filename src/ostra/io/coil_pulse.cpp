#include "ostra/io/coil_pulse.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "ostra/io/modbus_client.h"
#include "ostra/io/modbus_names.h"

namespace ostra::io {

namespace {
constexpr double kTimeoutS = 2.0;

CoilPulseResult refused(const ModbusResponse& answer) {
  return {CoilPulseStatus::refused, "the PLC refused the write: " + answer.text()};
}
}  // namespace

CoilPulseResult coil_pulse(const std::string& host, long long port, long long unit_id,
                           long long coil, long long hold_ms) {
  if (!modbus_client_available())
    return {CoilPulseStatus::no_library,
            std::string(modbus_library_name()) +
                " is not installed - no Modbus TCP client to pulse a coil with"};
  if (hold_ms < 0)
    return {CoilPulseStatus::bad_hold, fmt::format("--hold-ms must be 0 or more, not {}", hold_ms)};

  ModbusClient client(host, port, kTimeoutS);  // its destructor closes on a throw
  if (!client.connect())
    return {CoilPulseStatus::unreachable, fmt::format("cannot reach the PLC at {}:{}", host, port)};
  const Json who = unit(unit_id);
  const ModbusResponse on = client.write_coil(coil, true, who);
  if (on.is_error()) {
    client.close();
    return refused(on);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
  const ModbusResponse off = client.write_coil(coil, false, who);
  client.close();
  if (off.is_error()) return refused(off);
  return {CoilPulseStatus::ok, fmt::format("pulsed coil {} on {}:{} for {}ms", coil, host, port, hold_ms)};
}

}  // namespace ostra::io
