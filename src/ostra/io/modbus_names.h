// The one place that says how a Modbus request names its unit (the Modbus unit identifier,
// configured as `unit_id`), and the two builders of a served unit's data store.
// Every request of the PLC sink, the probe, the heartbeat, the coil trigger and the coil-pulse
// command takes its unit argument from unit(). All functions are safe on any thread.
#pragma once

#include <string>

#include "ostra/core/json.h"
#include "ostra/io/modbus_client.h"

namespace ostra::io {

// The name under which this process's Modbus client takes the unit id: "slave" or
// "device_id". The build links one Modbus library (libmodbus, which sets the unit per
// connection with modbus_set_slave), so the name is fixed when the program is built:
// "slave". Never throws.
std::string device_kwarg();

// A new map of exactly one entry, device_kwarg() -> `unit_id`, passed through unchanged (no
// conversion, no range check: a text "7" stays the text "7", and the request that gets it
// then fails with a clear ModbusError). ModbusClient's requests take this map.
// Throws nothing of its own.
Json unit(const Json& unit_id);

// The blocks of one unit's data store, by name (each block is addressed from 0).
struct DataBlocks {
  int coils = 0;
  int discrete_inputs = 0;
  int holding_registers = 0;
  int input_registers = 0;
};

// A new per-unit data store holding the named blocks (all entries 0 / off).
// Throws ValueError for a block size outside 0-65536, ModbusError when it cannot be allocated.
ModbusMapping device_context(const DataBlocks& blocks);

// The context of a server that answers for a single unit: one store, `single` true.
struct ServerContext {
  ModbusMapping store;
  bool single = true;
};

// A server context in single-unit mode that takes over `store`.
ServerContext server_context(ModbusMapping store);

}  // namespace ostra::io
