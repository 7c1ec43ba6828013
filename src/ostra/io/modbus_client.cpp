#include "ostra/io/modbus_client.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <modbus/modbus.h>

#include "ostra/io/modbus_names.h"

namespace ostra::io {

namespace {

std::atomic<int> g_absent{0};

// libmodbus reports a PLC's exception answer as errno MODBUS_ENOBASE + exception code.
bool is_exception_errno(int err) {
  return err > MODBUS_ENOBASE && err <= MODBUS_ENOBASE + MODBUS_EXCEPTION_GATEWAY_TARGET;
}

std::string peer(const std::string& host, int port) { return fmt::format("{}:{}", host, port); }

// The choke point: libmodbus's errno and text, the request and the peer, as one ModbusError.
[[noreturn]] void throw_modbus(const std::string& what, int err, const std::string& where) {
  throw ModbusError(fmt::format("{} failed: {} [{}]", what, modbus_strerror(err), where), err);
}

[[noreturn]] void refuse(const std::string& message) { throw ModbusError(message, 0); }

void set_timeout(modbus_t* ctx, double seconds) {
  auto whole = static_cast<std::uint32_t>(seconds);
  auto micros = static_cast<std::uint32_t>(std::llround((seconds - whole) * 1e6));
  if (micros > 999999) {
    ++whole;
    micros = 0;
  }
  if (whole == 0 && micros == 0) micros = 1;
  modbus_set_response_timeout(ctx, whole, micros);
  modbus_set_byte_timeout(ctx, whole, micros);
}

}  // namespace

const char* modbus_library_name() { return "libmodbus"; }

bool modbus_client_available() { return g_absent.load() == 0; }

std::string ModbusResponse::text() const {
  if (!is_error()) return "ok";
  return fmt::format("exception {} ({})", exception_code,
                     modbus_strerror(MODBUS_ENOBASE + exception_code));
}

// ---- ModbusClient ---------------------------------------------------------------------------

ModbusClient::ModbusClient(std::string host, long long port, double timeout_s)
    : host_(std::move(host)) {
  if (!(std::isfinite(timeout_s) && timeout_s > 0))
    throw ValueError(fmt::format("timeout_s must be a positive number of seconds, got {}", timeout_s));
  if (port < 0 || port > 65535)
    throw ValueError(fmt::format("port must be in 0-65535, got {}", port));
  port_ = static_cast<int>(port);
  const std::string service = std::to_string(port_);
  ctx_ = modbus_new_tcp_pi(host_.c_str(), service.c_str());
  if (ctx_ == nullptr) throw_modbus("creating a Modbus TCP client", errno, peer(host_, port_));
  modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_NONE);
  set_timeout(ctx_, timeout_s);
}

ModbusClient::~ModbusClient() {
  if (ctx_ != nullptr) {
    modbus_close(ctx_);
    modbus_free(ctx_);
  }
}

ModbusClient::ModbusClient(ModbusClient&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)),
      host_(std::move(other.host_)),
      port_(other.port_),
      last_error_(std::move(other.last_error_)) {}

ModbusClient& ModbusClient::operator=(ModbusClient&& other) noexcept {
  if (this != &other) {
    if (ctx_ != nullptr) {
      modbus_close(ctx_);
      modbus_free(ctx_);
    }
    ctx_ = std::exchange(other.ctx_, nullptr);
    host_ = std::move(other.host_);
    port_ = other.port_;
    last_error_ = std::move(other.last_error_);
  }
  return *this;
}

bool ModbusClient::connect() noexcept {
  if (ctx_ == nullptr) {
    last_error_ = "no client";
    return false;
  }
  modbus_close(ctx_);  // libmodbus would overwrite (and leak) a socket that is still open
  if (modbus_connect(ctx_) == 0) {
    last_error_.clear();
    return true;
  }
  last_error_ = modbus_strerror(errno);
  modbus_close(ctx_);
  return false;
}

void ModbusClient::close() noexcept {
  if (ctx_ != nullptr) modbus_close(ctx_);
}

bool ModbusClient::is_connected() const { return ctx_ != nullptr && modbus_get_socket(ctx_) >= 0; }

void ModbusClient::prepare(const char* what, long long address, long long count,
                           const Json& unit) {
  if (address < 0 || address + count - 1 > 65535)
    refuse(fmt::format("{}({}): address outside 0-65535 [{}]", what, address, peer(host_, port_)));
  const std::string key = device_kwarg();
  if (!unit.is_object() || !unit.contains(key) || !unit[key].is_number_integer())
    refuse(fmt::format("{}({}): the unit must be given as {{'{}': <integer>}}, got {}", what,
                       address, key, unit.dump()));
  const long long id = unit[key].get<long long>();
  if (id < 0 || id > 255 || modbus_set_slave(ctx_, static_cast<int>(id)) != 0)
    refuse(fmt::format("{}({}): unit id {} is not accepted (0-247 or 255) [{}]", what, address, id,
                       peer(host_, port_)));
  if (!is_connected()) refuse(fmt::format("{}({}): not connected [{}]", what, address, peer(host_, port_)));
}

ModbusResponse ModbusClient::finish(const char* what, long long address, int rc) {
  ModbusResponse r;
  if (rc >= 0) return r;
  const int err = errno;
  if (is_exception_errno(err)) {
    r.exception_code = err - MODBUS_ENOBASE;
    return r;
  }
  throw_modbus(fmt::format("{}({})", what, address), err, peer(host_, port_));
}

ModbusResponse ModbusClient::read_coils(long long address, int count, const Json& unit) {
  if (count < 1 || count > MODBUS_MAX_READ_BITS) refuse(fmt::format("read_coils: count {} outside 1-2000", count));
  prepare("read_coils", address, count, unit);
  std::vector<std::uint8_t> bits(static_cast<std::size_t>(count));
  const int rc = modbus_read_bits(ctx_, static_cast<int>(address), count, bits.data());
  ModbusResponse r = finish("read_coils", address, rc);
  if (!r.is_error())
    for (int i = 0; i < rc; ++i) r.bits.push_back(bits[static_cast<std::size_t>(i)] != 0);
  return r;
}

ModbusResponse ModbusClient::read_holding_registers(long long address, int count, const Json& unit) {
  if (count < 1 || count > MODBUS_MAX_READ_REGISTERS)
    refuse(fmt::format("read_holding_registers: count {} outside 1-125", count));
  prepare("read_holding_registers", address, count, unit);
  std::vector<std::uint16_t> regs(static_cast<std::size_t>(count));
  const int rc = modbus_read_registers(ctx_, static_cast<int>(address), count, regs.data());
  ModbusResponse r = finish("read_holding_registers", address, rc);
  if (!r.is_error()) r.registers.assign(regs.begin(), regs.begin() + rc);
  return r;
}

ModbusResponse ModbusClient::write_register(long long address, long long value, const Json& unit) {
  if (value < 0 || value > 65535)
    refuse(fmt::format("write_register({}): value {} outside 0-65535", address, value));
  prepare("write_register", address, 1, unit);
  const int rc = modbus_write_register(ctx_, static_cast<int>(address), static_cast<std::uint16_t>(value));
  return finish("write_register", address, rc);
}

ModbusResponse ModbusClient::write_coil(long long address, bool value, const Json& unit) {
  prepare("write_coil", address, 1, unit);
  const int rc = modbus_write_bit(ctx_, static_cast<int>(address), value ? 1 : 0);
  return finish("write_coil", address, rc);
}

// ---- ModbusMapping --------------------------------------------------------------------------

ModbusMapping::ModbusMapping(int coils, int discrete_inputs, int holding_registers,
                             int input_registers) {
  for (int n : {coils, discrete_inputs, holding_registers, input_registers})
    if (n < 0 || n > 65536) throw ValueError(fmt::format("a Modbus data block holds 0-65536 entries, got {}", n));
  map_ = modbus_mapping_new(coils, discrete_inputs, holding_registers, input_registers);
  if (map_ == nullptr) throw_modbus("allocating the Modbus data store", errno, "server");
}

ModbusMapping::~ModbusMapping() {
  if (map_ != nullptr) modbus_mapping_free(map_);
}

ModbusMapping::ModbusMapping(ModbusMapping&& other) noexcept : map_(std::exchange(other.map_, nullptr)) {}

ModbusMapping& ModbusMapping::operator=(ModbusMapping&& other) noexcept {
  if (this != &other) {
    if (map_ != nullptr) modbus_mapping_free(map_);
    map_ = std::exchange(other.map_, nullptr);
  }
  return *this;
}

int ModbusMapping::coil_count() const { return map_ ? map_->nb_bits : 0; }
int ModbusMapping::register_count() const { return map_ ? map_->nb_registers : 0; }
bool ModbusMapping::coil(int address) const { return map_->tab_bits[address] != 0; }
void ModbusMapping::set_coil(int address, bool on) { map_->tab_bits[address] = on ? 1 : 0; }
std::uint16_t ModbusMapping::holding_register(int address) const { return map_->tab_registers[address]; }
void ModbusMapping::set_holding_register(int address, std::uint16_t value) {
  map_->tab_registers[address] = value;
}

// ---- ModbusResponder ------------------------------------------------------------------------

ModbusResponder::ModbusResponder() {
  ctx_ = modbus_new_tcp_pi(nullptr, "0");
  if (ctx_ == nullptr) throw_modbus("creating the Modbus server context", errno, "server");
  modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_NONE);
  // A client that stalls inside a request must not hold the serving thread for long.
  modbus_set_byte_timeout(ctx_, 0, 200000);
  modbus_set_indication_timeout(ctx_, 0, 500000);
}

ModbusResponder::~ModbusResponder() {
  if (ctx_ != nullptr) {
    modbus_set_socket(ctx_, -1);  // the sockets are the caller's
    modbus_free(ctx_);
  }
}

int ModbusResponder::receive(int fd, std::uint8_t* request) noexcept {
  modbus_set_socket(ctx_, fd);
  const int rc = modbus_receive(ctx_, request);
  modbus_set_socket(ctx_, -1);
  return rc > 0 ? rc : -1;
}

bool ModbusResponder::reply(int fd, const std::uint8_t* request, int length,
                            ModbusMapping& store) noexcept {
  modbus_set_socket(ctx_, fd);
  const int rc = modbus_reply(ctx_, request, length, store.get());
  modbus_set_socket(ctx_, -1);
  return rc >= 0;
}

bool ModbusResponder::reply_exception(int fd, const std::uint8_t* request, int code) noexcept {
  modbus_set_socket(ctx_, fd);
  const int rc = modbus_reply_exception(ctx_, request, static_cast<unsigned int>(code));
  modbus_set_socket(ctx_, -1);
  return rc >= 0;
}

namespace detail {
ScopedModbusAbsence::ScopedModbusAbsence() { g_absent.fetch_add(1); }
ScopedModbusAbsence::~ScopedModbusAbsence() { g_absent.fetch_sub(1); }
}  // namespace detail

}  // namespace ostra::io
