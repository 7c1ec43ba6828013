// CoilTrigger: fires once per edge of one PLC coil, read over Modbus TCP every poll period.
// A lost link never ends the run: an unreachable PLC at open is only logged, every failed read
// leads to a reconnect and a back-off inside the wait, and the wait goes on until an edge or a
// stop. open / wait_for_trigger / close run on the run-loop thread (close may also come from
// another thread: the client is handed over under a lock); stop() from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ostra/io/modbus_client.h"
#include "ostra/io/trigger/base.h"

namespace ostra::io {

// Settings, each read where it is used (a changed value takes effect at its next use):
//   host "127.0.0.1", port 502, unit_id 1, timeout_s 1.0 (per connect attempt or request),
//   coil (default: the value of `bit`, default 0), poll_ms 20 (floor 1 ms),
//   edge "rising" | "falling" (lower-cased; any other word never fires).
// Event metadata: {"coil": <address>, "edge": <word>}.
class CoilTrigger : public TriggerSource {
 public:
  explicit CoilTrigger(Json params = nullptr);
  ~CoilTrigger() override;

  // Settings as converted now. Throw ValueError / TypeError for a value that does not convert.
  std::string host() const;
  long long port() const;
  long long unit_id() const;
  long long coil() const;  // `coil` when present (a null one fails), else `bit`, else 0
  double poll_s() const;   // poll_ms / 1000, at least 0.001
  std::string edge() const;

  // Makes a new client and tries to connect once; an unreachable PLC is a warning
  // ("CoilTrigger: cannot connect to <host>:<port> - will retry while polling"), not an error.
  // Forgets the last coil level, so the first good read afterwards never fires.
  // Throws TriggerError "libmodbus is not installed, so CoilTrigger cannot be used" without a
  // Modbus client; ValueError / TypeError for a `port` or `timeout_s` that does not convert.
  void open() override;

  // Polls the coil until the configured edge is seen (its event) or the trigger is stopped
  // (nullopt). A failed read (no client, link down, time limit, exception answer, an address
  // or unit id that does not convert) reconnects and backs off max(poll_s, 0.2 s); the level
  // of the last good read is kept across it. Throws ValueError / TypeError for a `poll_ms`,
  // `port` or `timeout_s` that does not convert (when it is read).
  std::optional<TriggerEvent> wait_for_trigger() override;

  // Drops the client (errors while closing are swallowed); keeps the last level. Safe twice,
  // also before open. Never throws.
  void close() override;

 protected:
  // One read of the coil: its level, or nullopt for any failure (logged at debug level for a
  // failed request). Never closes or drops the client.
  std::optional<bool> read_bit();

 private:
  std::unique_ptr<ModbusClient> make_client() const;
  bool try_connect();  // requires client_mutex_
  bool reconnect();

  // Guarded by client_mutex_ (close may come from another thread than the waits).
  std::mutex client_mutex_;
  std::unique_ptr<ModbusClient> client_;
  // Only touched by the waiting thread (and open).
  std::optional<bool> prev_;
};

}  // namespace ostra::io
