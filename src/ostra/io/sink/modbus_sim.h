// ModbusServerSim: a fake PLC, a Modbus TCP server on libmodbus's server side, so that the PLC
// sink, the link probe and the coil trigger can run end to end without hardware (the tests'
// peer and the engine of `ostra io fake-plc`). It serves several clients at once from one
// background thread, answers only its own unit id (an exception answer otherwise), and holds
// 10000 coils, discrete inputs, holding registers and input registers, all 0 at start.
// Every public call is safe from any thread while it serves.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ostra/io/modbus_names.h"

namespace ostra::io {

// One request as the server read it, before it is answered.
struct SimRequest {
  int function_code = 0;
  int address = 0;   // the request's first address
  int unit_id = 0;   // the unit the request names
  long long index = 0;  // 1 for the first request the server read, then one more per request
};

// What the server does with a request: answer it, or drop the client's connection unanswered.
enum class SimAction { reply, drop };

class ModbusServerSim {
 public:
  static constexpr int kBlockSize = 10000;

  // Called on the serving thread before each request is answered; it may change the store
  // (set_coil / set_register) or sleep (a late answer; every client waits meanwhile).
  // An exception it throws is logged and the request is answered.
  using RequestHook = std::function<SimAction(const SimRequest&)>;

  // No I/O. `port` 0 asks the system for a free port (port() tells which after start).
  explicit ModbusServerSim(std::string host = "127.0.0.1", long long port = 5020, long long unit_id = 1);
  ~ModbusServerSim();  // stops
  ModbusServerSim(const ModbusServerSim&) = delete;
  ModbusServerSim& operator=(const ModbusServerSim&) = delete;

  // Begins serving on host and port in the background and returns this simulator.
  // Throws RuntimeError saying why when it cannot (port taken, unknown host, port outside
  // 0-65535, already started).
  ModbusServerSim& start();

  // Stops serving and closes every connection; returns promptly (within one answer in
  // progress). Safe to call twice and before start. Never throws.
  void stop();

  const std::string& host() const { return host_; }
  int port() const { return port_.load(); }
  int unit_id() const { return static_cast<int>(unit_id_); }

  // The holding register / coil at `address`, or nullopt outside the store.
  std::optional<int> get_register(long long address) const;
  std::optional<bool> get_coil(long long address) const;
  // Sets one holding register / coil. Throws ValueError outside the store or for a register
  // value outside 0-65535.
  void set_register(long long address, long long value);
  void set_coil(long long address, bool on);

  // Installs the request hook; call before start.
  void set_request_hook(RequestHook hook);

 private:
  void serve() noexcept;

  const std::string host_;
  const long long requested_port_;
  const long long unit_id_;
  std::atomic<int> port_{0};

  mutable std::mutex store_mutex_;
  ServerContext context_;  // context_.store guarded by store_mutex_

  RequestHook hook_;  // set before start, then read by the serving thread only
  std::thread thread_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};  // a pipe: stop() writes, the serving thread's poll wakes
  std::mutex life_mutex_;       // serialises start and stop
};

}  // namespace ostra::io
