// PlcTcpSink: hands every inspection result to the line's PLC over Modbus TCP, as up to four
// holding registers (verdict, score, sequence, product hash), plus an optional heartbeat
// register and a read-only link probe.
// open / send / close run on the run-loop thread; write_heartbeat may come from another thread
// (it shares the one connection with send under a lock, so the two never interleave);
// test_connection and restore_link use connections of their own and may run on any thread at
// any time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostra/io/modbus_client.h"
#include "ostra/io/sink/base.h"

namespace ostra::io {

inline constexpr long long U16_MAX = 65535;

// The register value of each verdict: OK 1, NG 2, ERROR 3.
int verdict_code(Verdict v);

// The product register's value: CRC-32 (IEEE 802.3, zlib's crc32 from 0) of the UTF-8 text,
// masked to 16 bits. "abc" gives 16834, the empty text 0.
std::uint16_t product_hash(const std::string& text);

// Settings, each read where it is used (a changed value takes effect at its next use):
//   host "127.0.0.1", port 502, unit_id 1, timeout_s 1.0 (per connect attempt or request),
//   strict_open false (truthiness: a non-empty text is true), score_scale 1000,
//   verdict_register 100, score_register 101, seq_register 102, product_register 103,
//   heartbeat_register off. A register set to null is off (left out); 0 is a valid address.
// Every register is written by its own Write Single Register request, always in the order
// verdict, score, sequence, product.
class PlcTcpSink : public ResultSink {
 public:
  explicit PlcTcpSink(Json params = nullptr);
  ~PlcTcpSink() override;

  std::string name() const override { return "PlcTcpSink"; }

  // Without a Modbus client: simulation mode (every send only logs), a warning, no error.
  // Otherwise makes a new client and tries once to connect; an unreachable PLC is a warning
  // ("... -> starting disconnected (will reconnect on send)") unless `strict_open` is true:
  // then SinkError "PlcTcpSink: cannot connect to <host>:<port>".
  // Throws ValueError / TypeError for a `port` or `timeout_s` that does not convert.
  void open() override;

  // Advances the sequence counter first (65535 is followed by 0), then writes the registers.
  // The link down: one reconnect, else SinkError "... (send deferred)" (the result is dropped,
  // nothing is queued). A failed write: one reconnect and one retry of the whole list with the
  // same values; SinkError when that fails too ("PlcTcpSink: reconnect failed <host>:<port>"
  // or "PlcTcpSink: write failed: <error>", the error nested as the cause).
  // Throws ValueError / TypeError, not SinkError, for `score_scale`, a register address, or
  // (when a new client is needed) `port` / `timeout_s` that does not convert.
  // In simulation mode logs "[modbus-sim] reg[100]=1 reg[101]=500 ..." and never throws SinkError.
  void send(const InspectionResult& result, const SinkContext& context) override;

  // As send, except with the link down: no reconnect, the result fails at once with the
  // "... (send deferred)" SinkError (the sequence counter still advances). For a caller that
  // leaves reconnecting to restore_link on another thread, so that a dead link costs each
  // result one look at the link flag instead of a connect timeout.
  void send_on_link(const InspectionResult& result, const SinkContext& context);

  // A heartbeat value due now, or nullopt; asked between two register writes of a send.
  using BeatDue = std::function<std::optional<long long>()>;
  // As send (`reconnect_when_down` true) or send_on_link (false), and before each register
  // write after the first asks `beat_due` (may be empty) whether a heartbeat is due: a due
  // value is written into `heartbeat_register` there and then (when that register is on), so a
  // send whose writes each take long never holds the heartbeat back more than one write. The
  // result's own registers keep their order. `beat_due` runs under the link lock: it must not
  // call back into this sink.
  void send_with_beats(const InspectionResult& result, const SinkContext& context, bool reconnect_when_down,
                       const BeatDue& beat_due);

  // Reconnects without holding up send: makes a new client, connects it and proves the PLC
  // answers with one read of a holding register (the verdict register, or 0 when it is off;
  // an exception answer proves it too), all without the link lock, then makes it the sink's
  // connection unless the link came up meanwhile or close ran since the call began.
  // Returns whether the link is up afterwards; false in simulation mode. Never throws for the
  // link; ValueError / TypeError for a setting that does not convert.
  bool restore_link();

  // Drops the client (errors while closing are swallowed) and lowers the link flag. Keeps the
  // sequence counter. Safe to repeat; a later send reconnects with a new client. Never throws.
  void close() override;

  // The probe record {host, port, unit_id, connected, responding, ok, simulated, read_value,
  // message} (in this order): reads one holding register (the verdict register, or 0 when it
  // is off or 0) over a connection of its own, writes nothing, and leaves the sink's own
  // connection and link flag alone. Reports every failure of the link or the PLC in the
  // record; throws ValueError / TypeError only for a setting that does not convert.
  Json test_connection() override;

  // Writes `value` (converted to an integer, truncated, masked to 16 bits: 70000 -> 4464,
  // -1 -> 65535) into `heartbeat_register`. Does nothing when that register is off, in
  // simulation mode, with the link down or without a client. A failed write is swallowed and
  // lowers the link flag, so the next send reconnects first; an exception answer is ignored.
  // Throws ValueError / TypeError only for a `heartbeat_register` that does not convert.
  void write_heartbeat(const Json& value);

  // Settings as converted now (ValueError / TypeError when they do not convert).
  std::string host() const;
  long long port() const;
  long long unit_id() const;
  // A register address: the setting (or `fallback` when absent); nullopt when it is null.
  std::optional<long long> reg(const std::string& key, std::optional<long long> fallback) const;

  // The (address, value) pairs one send writes, in write order, with `seq` as the sequence
  // value. Reads `product_id` only while the product register is on.
  std::vector<std::pair<long long, long long>> build_writes(const InspectionResult& result,
                                                            const SinkContext& context,
                                                            long long seq) const;

  // The link flag and the simulation switch, as they stand (status displays, tests).
  bool connected() const;
  bool simulated() const;

 private:
  std::unique_ptr<ModbusClient> make_client() const;
  // The members below these helpers' names require link_mutex_.
  bool try_connect();
  bool reconnect();
  void write_all(const std::vector<std::pair<long long, long long>>& writes, const BeatDue& beat_due);
  std::string peer() const;

  // Guarded by link_mutex_: the one connection that send and write_heartbeat share.
  mutable std::mutex link_mutex_;
  std::unique_ptr<ModbusClient> client_;
  bool connected_ = false;  // Invariant: connected_ implies client_
  bool modbus_ok_ = true;
  long long seq_ = 0;
  unsigned long long closes_ = 0;  // close calls so far: a restore_link begun before one is void
};

}  // namespace ostra::io
