/*
 * Turns each inspection result into a list of (address, value) pairs and writes them one by one
 * over a single Modbus connection. send and send_on_link both go through send_with_beats, which
 * numbers the result, builds the list, and after a failed write reconnects once and repeats the
 * list. link_mutex_ guards the client, the link flag and the sequence counter, so write_heartbeat
 * waits while a send is running. restore_link and test_connection do their network work on clients
 * of their own, outside that lock.
 */
#include "ostra/io/sink/plc_tcp.h"

#include <cassert>
#include <cmath>
#include <exception>

#include <fmt/format.h>
#include <zlib.h>

#include "ostra/core/logging.h"
#include "ostra/io/modbus_names.h"

namespace ostra::io {

namespace {
std::shared_ptr<spdlog::logger> log() {
  static const auto logger = get_logger("ostra.sink.modbus");
  return logger;
}
}  // namespace

int verdict_code(Verdict v) {
  switch (v) {
    case Verdict::OK: return 1;
    case Verdict::NG: return 2;
    case Verdict::ERROR: return 3;
  }
  return 3;  // a verdict the table does not hold
}

std::uint16_t product_hash(const std::string& text) {
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  return static_cast<std::uint16_t>(crc & 0xFFFF);
}

PlcTcpSink::PlcTcpSink(Json params) : ResultSink(std::move(params)) {}

PlcTcpSink::~PlcTcpSink() { close(); }

std::string PlcTcpSink::host() const { return params.get_text("host", "127.0.0.1"); }
long long PlcTcpSink::port() const { return params.get_int("port", 502); }
long long PlcTcpSink::unit_id() const { return params.get_int("unit_id", 1); }
std::string PlcTcpSink::peer() const { return fmt::format("{}:{}", host(), port()); }

// Absent and null differ: with score_register missing, the fallback 101 applies, while an explicit
// null yields nullopt and build_writes leaves the score out.
std::optional<long long> PlcTcpSink::reg(const std::string& key,
                                         std::optional<long long> fallback) const {
  const std::optional<Json> v = params.get(key);
  if (!v) return fallback;
  if (v->is_null()) return std::nullopt;
  return to_int(*v, key);
}

bool PlcTcpSink::connected() const {
  std::lock_guard lock(link_mutex_);
  return connected_;
}

bool PlcTcpSink::simulated() const {
  std::lock_guard lock(link_mutex_);
  return !modbus_ok_;
}

std::unique_ptr<ModbusClient> PlcTcpSink::make_client() const {
  if (!modbus_client_available())
    throw RuntimeError(std::string(modbus_library_name()) + " is not installed - no Modbus TCP client");
  // Settings are read again for each new client, so a changed host or port applies from the next
  // reconnect, not to the connection in use.
  return std::make_unique<ModbusClient>(host(), port(), params.get_float("timeout_s", 1.0));
}

bool PlcTcpSink::try_connect() {
  if (!client_) return false;
  return client_->connect();
}

bool PlcTcpSink::reconnect() {
  if (!modbus_ok_) return false;
  if (client_) client_->close();
  client_.reset();
  client_ = make_client();
  connected_ = try_connect();
  return connected_;
}

void PlcTcpSink::open() {
  std::lock_guard lock(link_mutex_);
  if (!modbus_client_available()) {
    log()->warn("{} is not installed -> PlcTcpSink runs in simulation mode (log only)",
                modbus_library_name());
    modbus_ok_ = false;
    connected_ = false;
    return;
  }
  modbus_ok_ = true;
  // Made before the old client is closed, so a setting that does not convert throws with the
  // existing connection untouched.
  auto fresh = make_client();
  if (client_) client_->close();
  client_ = std::move(fresh);
  connected_ = try_connect();
  if (connected_) return;
  const std::string msg = "PlcTcpSink: cannot connect to " + peer();
  // The unconnected client stays in client_ after this throw; connected_ is false, so a later send
  // still tries to reconnect.
  if (truthy(params.get("strict_open", false))) throw SinkError(msg);
  log()->warn("{} -> starting disconnected (will reconnect on send)", msg);
}

std::vector<std::pair<long long, long long>> PlcTcpSink::build_writes(
    const InspectionResult& result, const SinkContext& context, long long seq) const {
  const double scale = params.get_float("score_scale", 1000.0);
  const double p = result.score * scale;
  // Clamped to the register range before the cast, because converting a double outside the
  // integer's range is undefined. With scale 1000, a score of 0.5 gives 500, 0.0125 gives 12, 70
  // gives 65535 instead of 70000, and -0.2 gives 0.
  double c = U16_MAX < p ? static_cast<double>(U16_MAX) : p;
  c = c > 0 ? c : 0.0;  // NaN fails both comparisons and ends here as 0
  const long long score_value = static_cast<long long>(std::trunc(c));
  const long long code = verdict_code(result.verdict);

  const auto verdict_addr = reg("verdict_register", 100);
  const auto score_addr = reg("score_register", 101);
  const auto seq_addr = reg("seq_register", 102);
  const auto product_addr = reg("product_register", 103);

  std::vector<std::pair<long long, long long>> writes;
  if (verdict_addr) writes.emplace_back(*verdict_addr, code);
  if (score_addr) writes.emplace_back(*score_addr, score_value);
  if (seq_addr) writes.emplace_back(*seq_addr, seq);
  if (product_addr) {
    const std::string pid = context.product_id ? to_text(*context.product_id) : std::string();
    writes.emplace_back(*product_addr, product_hash(pid));
  }
  return writes;
}

// Stops at the first failure, with the registers before it already written. An exception answer
// becomes a SinkError, so the caller treats it like a lost link: it reconnects and writes the list
// again from the start.
void PlcTcpSink::write_all(const std::vector<std::pair<long long, long long>>& writes, const BeatDue& beat_due) {
  assert(!connected_ || client_);
  if (!client_) throw SinkError("PlcTcpSink: no client");
  // Looked up only when there is a beat_due, so a plain send never reads heartbeat_register.
  const std::optional<long long> heartbeat = beat_due ? reg("heartbeat_register", std::nullopt) : std::nullopt;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const auto& [address, value] = writes[i];
    if (heartbeat && i > 0) {
      // An exception answer to the beat is ignored, as in write_heartbeat; a lost link throws.
      if (const auto beat = beat_due()) client_->write_register(*heartbeat, *beat & U16_MAX, unit(unit_id()));
    }
    const ModbusResponse r = client_->write_register(address, value, unit(unit_id()));
    if (r.is_error())
      throw SinkError(fmt::format("write_register({}) returned an error: {}", address, r.text()));
  }
}

void PlcTcpSink::send(const InspectionResult& result, const SinkContext& context) {
  send_with_beats(result, context, true, {});
}

void PlcTcpSink::send_on_link(const InspectionResult& result, const SinkContext& context) {
  send_with_beats(result, context, false, {});
}

void PlcTcpSink::send_with_beats(const InspectionResult& result, const SinkContext& context, bool reconnect_when_down,
                                 const BeatDue& beat_due) {
  std::lock_guard lock(link_mutex_);
  seq_ = (seq_ + 1) & U16_MAX;  // first, so every call advances the counter
  // Built before the link is looked at and outside the try blocks, so a setting that does not
  // convert throws as itself. A retry reuses this list, so it repeats the same sequence number
  // instead of skipping one.
  const auto writes = build_writes(result, context, seq_);

  if (!modbus_ok_) {
    std::string line = "[modbus-sim] ";
    for (std::size_t i = 0; i < writes.size(); ++i)
      line += fmt::format("{}reg[{}]={}", i ? " " : "", writes[i].first, writes[i].second);
    log()->info("{}", line);
    return;
  }

  // reconnect runs only with the link down and the flag true; send_on_link passes false and fails
  // here without touching the network.
  if (!connected_ && !(reconnect_when_down && reconnect()))
    throw SinkError("PlcTcpSink: not connected to " + peer() + " (send deferred)");

  try {
    write_all(writes, beat_due);
    return;
  } catch (const std::exception& e) {
    log()->warn("Modbus write failed ({}) -> reconnecting", e.what());
    // Lowered before reconnect, which empties client_ and may then throw; a true flag left behind
    // would break the rule that connected_ implies client_.
    connected_ = false;
    if (!reconnect()) std::throw_with_nested(SinkError("PlcTcpSink: reconnect failed " + peer()));
  }
  try {
    write_all(writes, beat_due);
  } catch (const std::exception& e) {
    std::throw_with_nested(SinkError(std::string("PlcTcpSink: write failed: ") + e.what()));
  }
}

bool PlcTcpSink::restore_link() {
  // Remembers the close counter: if it is 3 here and close runs during the connect, it is 4 at the
  // end and the fresh client is discarded.
  unsigned long long closes = 0;
  {
    std::lock_guard lock(link_mutex_);
    if (!modbus_ok_) return false;
    if (connected_) return true;
    closes = closes_;
  }
  const std::optional<long long> verdict = reg("verdict_register", 100);
  const long long at = verdict && *verdict != 0 ? *verdict : 0;
  const Json who = unit(unit_id());
  // Connected and tested without the lock, so sends and heartbeats are not held up by a slow or
  // dead PLC.
  auto fresh = make_client();
  if (!fresh->connect()) return false;
  try {
    fresh->read_holding_registers(at, 1, who);  // any answer will do: the PLC listens
  } catch (const std::exception& e) {
    log()->debug("Modbus link check of {} failed: {}", peer(), e.what());
    return false;
  }
  std::lock_guard lock(link_mutex_);
  // A send may have reconnected in the meantime; its client is kept and the fresh one is dropped.
  if (connected_) return true;
  if (closes != closes_) return false;  // closed meanwhile: the caller is done with the link
  if (client_) client_->close();
  client_ = std::move(fresh);
  connected_ = true;
  return true;
}

void PlcTcpSink::close() {
  std::lock_guard lock(link_mutex_);
  // Counted even with no client, so a restore_link still connecting cannot bring the link back
  // after this call.
  ++closes_;
  if (client_) {
    client_->close();
    client_.reset();
  }
  connected_ = false;
}

void PlcTcpSink::write_heartbeat(const Json& value) {
  const std::optional<long long> address = reg("heartbeat_register", std::nullopt);
  std::lock_guard lock(link_mutex_);
  if (!address || !modbus_ok_ || !connected_ || !client_) return;
  try {
    const long long v = to_int(value) & U16_MAX;
    client_->write_register(*address, v, unit(unit_id()));  // an exception answer is ignored
  } catch (...) {
    // Only the flag drops; the client object stays in place until it is replaced or closed.
    connected_ = false;
  }
}

Json PlcTcpSink::test_connection() {
  // The fields get their failure values first, so the early returns below still hand back a
  // complete record.
  Json rec = Json::object();
  rec["host"] = host();
  rec["port"] = port();
  rec["unit_id"] = unit_id();
  rec["connected"] = false;
  rec["responding"] = false;
  rec["ok"] = false;
  rec["simulated"] = false;
  rec["read_value"] = nullptr;
  rec["message"] = "";
  const std::string hp = fmt::format("{}:{}", rec["host"].get<std::string>(), rec["port"].get<long long>());

  if (!modbus_client_available()) {
    rec["simulated"] = true;
    rec["message"] = std::string(modbus_library_name()) +
                     " is not installed - cannot test the connection (simulation mode)";
    return rec;
  }

  // Its own client: the sink's connection and link flag are never touched. The unique_ptr
  // closes it on every way out, a conversion error of verdict_register included.
  const std::unique_ptr<ModbusClient> probe = make_client();
  if (!probe->connect()) {
    rec["message"] = "cannot reach " + hp +
                     " - check the IP, the port, the firewall, and that the PLC is powered on";
    return rec;
  }
  rec["connected"] = true;
  std::optional<long long> address = reg("verdict_register", 100);
  const long long at = address && *address != 0 ? *address : 0;

  ModbusResponse r;
  try {
    r = probe->read_holding_registers(at, 1, unit(unit_id()));
  } catch (const std::exception& e) {
    rec["message"] = "연결됨(" + hp + ") — 그러나 Modbus 읽기 응답 없음: " + e.what();
    return rec;
  }
  // The PLC was reached but refused the read, so connected stays true while responding and ok stay
  // false.
  if (r.is_error()) {
    rec["message"] = fmt::format("연결됨 — 그러나 슬레이브 응답 오류(unit {}): {} (unit_id·레지스터 주소 확인)",
                                 rec["unit_id"].get<long long>(), r.text());
    return rec;
  }
  rec["responding"] = true;
  rec["ok"] = true;
  // An answer without registers leaves read_value null, though ok is already true.
  if (!r.registers.empty()) rec["read_value"] = r.registers.front();
  rec["message"] = fmt::format("connected and responding - {} (unit {})", hp, rec["unit_id"].get<long long>());
  return rec;
}

}  // namespace ostra::io
