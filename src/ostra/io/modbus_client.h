// The system's one door to libmodbus: a Modbus TCP client (ModbusClient), the data store of a
// served unit (ModbusMapping) and the server-side framing of one connection (ModbusResponder).
// Each owns its C handle (move-only, copying deleted); every libmodbus error becomes a
// ModbusError at one choke point in the .cpp, with libmodbus's own text and the peer.
// None of the types is synchronised: one object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ostra/core/errors.h"
#include "ostra/core/json.h"

typedef struct _modbus modbus_t;
typedef struct _modbus_mapping_t modbus_mapping_t;

namespace ostra::io {

// A Modbus request that could not be carried out: refused before it went out (an address
// outside 0-65535, an unusable unit id, no connection), or failed on the way (time limit,
// broken connection, a garbled reply). `code` is libmodbus's errno value, 0 when the request
// was refused before it reached libmodbus.
class ModbusError : public RuntimeError {
 public:
  ModbusError(const std::string& message, int code) : RuntimeError(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// The name of the Modbus library, as operator messages give it ("libmodbus").
const char* modbus_library_name();

// Whether a Modbus TCP client can be used in this process. Always true in a normal build
// (libmodbus is linked); tests switch it off with detail::ScopedModbusAbsence to reach the
// simulation paths of the sink and the coil trigger.
bool modbus_client_available();

// The answer of a request that reached the PLC. A normal answer carries the registers or bits
// read (a write answers with none); an exception answer carries the Modbus exception code and
// its text form.
struct ModbusResponse {
  int exception_code = 0;  // 0 for a normal answer
  std::vector<std::uint16_t> registers;
  std::vector<bool> bits;

  bool is_error() const { return exception_code != 0; }
  // "exception 2 (Illegal data address)" for an exception answer, "ok" otherwise.
  std::string text() const;
};

// A Modbus TCP client of one PLC. Creation resolves nothing and connects nowhere.
// libmodbus's own error recovery is off (it would retry forever while a PLC is down): every
// connect attempt and every request blocks for at most `timeout_s`.
// Requests name their unit with the map that unit() of modbus_names gives; libmodbus sets the
// unit per connection, so each request sets it afresh before it goes out.
class ModbusClient {
 public:
  // Throws ValueError when `timeout_s` is not a positive finite number or `port` is outside
  // 0-65535; ModbusError when libmodbus cannot make the context.
  ModbusClient(std::string host, long long port, double timeout_s);
  ~ModbusClient();
  ModbusClient(ModbusClient&& other) noexcept;
  ModbusClient& operator=(ModbusClient&& other) noexcept;
  ModbusClient(const ModbusClient&) = delete;
  ModbusClient& operator=(const ModbusClient&) = delete;

  // Opens the TCP connection (closing an earlier one first). Returns whether it stands; the
  // reason of a failure is last_error(). Never throws.
  bool connect() noexcept;
  // Closes the connection; safe when none is open. Never throws.
  void close() noexcept;
  bool is_connected() const;
  // libmodbus's text for the last failed connect ("Connection refused").
  const std::string& last_error() const { return last_error_; }

  const std::string& host() const { return host_; }
  int port() const { return port_; }

  // Read Coils (01), Read Holding Registers (03), Write Single Register (06), Write Single
  // Coil (05). Return the answer, an exception answer included (check is_error()). Throw
  // ModbusError when the request was refused before it went out or failed on the way:
  // an address (or address + count - 1) outside 0-65535 - libmodbus would silently cut it to
  // 16 bits and write elsewhere -, a register value outside 0-65535, a count outside 1-2000
  // (bits) or 1-125 (registers), a unit map without an integer 0-255 under device_kwarg(),
  // no connection, time limit, broken connection.
  ModbusResponse read_coils(long long address, int count, const Json& unit);
  ModbusResponse read_holding_registers(long long address, int count, const Json& unit);
  ModbusResponse write_register(long long address, long long value, const Json& unit);
  ModbusResponse write_coil(long long address, bool value, const Json& unit);

 private:
  void prepare(const char* what, long long address, long long count, const Json& unit);
  ModbusResponse finish(const char* what, long long address, int rc);

  modbus_t* ctx_ = nullptr;  // owned
  std::string host_;
  int port_ = 0;
  std::string last_error_;
};

// The data store of one served unit: coils, discrete inputs, holding registers and input
// registers, each block addressed from 0. Throws ModbusError when it cannot be allocated,
// ValueError for a negative or too large block size.
class ModbusMapping {
 public:
  ModbusMapping(int coils, int discrete_inputs, int holding_registers, int input_registers);
  ~ModbusMapping();
  ModbusMapping(ModbusMapping&& other) noexcept;
  ModbusMapping& operator=(ModbusMapping&& other) noexcept;
  ModbusMapping(const ModbusMapping&) = delete;
  ModbusMapping& operator=(const ModbusMapping&) = delete;

  int coil_count() const;
  int register_count() const;
  // Plain accessors; the caller checks the address against the counts.
  bool coil(int address) const;
  void set_coil(int address, bool on);
  std::uint16_t holding_register(int address) const;
  void set_holding_register(int address, std::uint16_t value);

  modbus_mapping_t* get() { return map_; }

 private:
  modbus_mapping_t* map_ = nullptr;  // owned
};

// The server-side framing of Modbus TCP for connections whose sockets the caller owns (the
// fake PLC): reads one request from a socket and answers it from a ModbusMapping.
class ModbusResponder {
 public:
  static constexpr int kMaxRequest = 260;  // MODBUS_TCP_MAX_ADU_LENGTH
  // The exception answer for a unit that this server does not serve.
  static constexpr int kGatewayTargetFailed = 11;  // MODBUS_EXCEPTION_GATEWAY_TARGET

  ModbusResponder();  // throws ModbusError when libmodbus cannot make the context
  ~ModbusResponder();
  ModbusResponder(const ModbusResponder&) = delete;
  ModbusResponder& operator=(const ModbusResponder&) = delete;

  // Reads one whole request from the readable socket `fd` into `request` (at least kMaxRequest
  // bytes). Returns its length, or -1 when the peer closed the connection or sent garbage
  // (the caller drops the connection). Never throws.
  int receive(int fd, std::uint8_t* request) noexcept;
  // Answers `request` on `fd` from `store`; an address outside the store gets the exception
  // answer "illegal data address". Returns false when the answer could not be sent.
  bool reply(int fd, const std::uint8_t* request, int length, ModbusMapping& store) noexcept;
  // Answers `request` with the Modbus exception `code`. Returns false when it could not be sent.
  bool reply_exception(int fd, const std::uint8_t* request, int code) noexcept;

 private:
  modbus_t* ctx_ = nullptr;  // owned; its socket is always the caller's (never closed here)
};

namespace detail {
// While one exists, modbus_client_available() answers false (tests of the simulation paths).
// Not for concurrent use with code that asks modbus_client_available() on other threads.
class ScopedModbusAbsence {
 public:
  ScopedModbusAbsence();
  ~ScopedModbusAbsence();
  ScopedModbusAbsence(const ScopedModbusAbsence&) = delete;
  ScopedModbusAbsence& operator=(const ScopedModbusAbsence&) = delete;
};
}  // namespace detail

}  // namespace ostra::io
