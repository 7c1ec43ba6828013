// One coil pulse on a PLC over Modbus TCP: switch a coil on, hold it, switch it off. This fakes
// the digital-input edge that the coil trigger polls for; `ostra io coil-pulse` and the
// dashboard's "Toggle coil (test)" both run it. Safe on any thread (each call has its own client).
#pragma once

#include <string>

namespace ostra::io {

// How a pulse ended. Everything but `ok` means nothing more is sent to the PLC.
enum class CoilPulseStatus {
  ok,           // both writes answered normally
  no_library,   // no Modbus TCP client in this process: nothing tried
  bad_hold,     // a negative hold time: refused before connecting
  unreachable,  // the connection did not come up: nothing written
  refused,      // the PLC gave an exception answer to the on or the off write
};

struct CoilPulseResult {
  CoilPulseStatus status = CoilPulseStatus::ok;
  // The operator line without its prefix, as the command prints it:
  //   ok          "pulsed coil 0 on 127.0.0.1:502 for 200ms"
  //   no_library  "libmodbus is not installed - no Modbus TCP client to pulse a coil with"
  //   bad_hold    "--hold-ms must be 0 or more, not -5"
  //   unreachable "cannot reach the PLC at 127.0.0.1:502"
  //   refused     "the PLC refused the write: exception 11 (Target device failed to respond)"
  std::string message;

  bool ok() const { return status == CoilPulseStatus::ok; }
};

// Connects to `host`:`port` (2.0 s limit for the connect and for each answer), writes coil
// `coil` on (Write Single Coil, unit id `unit_id` on both writes), waits `hold_ms`
// milliseconds (0: the off write follows at once), writes it off. The client is closed on
// every way out, before this returns or throws. A refused on write sends no off write; a
// refused off write can leave the coil on (the message says the write was refused).
// Throws ValueError for a port outside 0-65535 (before connecting); ModbusError when a write
// cannot be carried out (a coil outside 0-65535, a unit id outside 0-255, the connection lost
// mid-pulse, no answer within the limit) - the coil can then stay on.
CoilPulseResult coil_pulse(const std::string& host, long long port, long long unit_id,
                           long long coil, long long hold_ms);

}  // namespace ostra::io
