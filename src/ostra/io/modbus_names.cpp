/*
 * Builds unit maps whose single key comes from device_kwarg(), and turns block sizes into a store
 * that is moved, never copied, into a single-unit server context.
 */
#include "ostra/io/modbus_names.h"

#include <utility>

namespace ostra::io {

std::string device_kwarg() { return "slave"; }

Json unit(const Json& unit_id) {
  Json m = Json::object();
  m[device_kwarg()] = unit_id;
  return m;
}

ModbusMapping device_context(const DataBlocks& blocks) {
  return ModbusMapping(blocks.coils, blocks.discrete_inputs, blocks.holding_registers,
                       blocks.input_registers);
}

ServerContext server_context(ModbusMapping store) { return ServerContext{std::move(store), true}; }

}  // namespace ostra::io
