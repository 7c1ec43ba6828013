// The PLC register sink against a fake PLC on loopback: the register map and its order, the
// counter, clamping, the link's failure paths, the probe and the heartbeat.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "io/sink/plc_fixture.h"
#include "support/silent_peers.h"
#include "ostra/core/logging.h"
#include "ostra/io/modbus_client.h"
#include "ostra/io/modbus_names.h"
#include "ostra/io/sink/plc_tcp.h"

namespace ostra::io {
namespace {

using test::closed_port;
using test::RecordingPlc;
using Writes = std::vector<std::pair<long long, long long>>;

constexpr int kWrite = 6;  // Write Single Register

Json params_for(int port, Json extra = Json::object()) {
  Json p = {{"host", "127.0.0.1"}, {"port", port}, {"timeout_s", 0.5}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

InspectionResult result(Verdict v, double score) {
  InspectionResult r;
  r.verdict = v;
  r.score = score;
  return r;
}

SinkContext ctx(Json product_id) { return SinkContext{std::move(product_id), std::nullopt}; }

std::vector<int> written_addresses(RecordingPlc& plc) {
  std::vector<int> out;
  for (auto [fc, addr] : plc.seen())
    if (fc == kWrite) out.push_back(addr);
  return out;
}

TEST(PlcTcpSink, FirstSendWritesDefaultMapInOrder) {
  RecordingPlc plc;
  PlcTcpSink sink(params_for(plc.port()));
  sink.open();
  ASSERT_TRUE(sink.connected());
  sink.send(result(Verdict::OK, 0.5), ctx("abc"));
  EXPECT_EQ(written_addresses(plc), (std::vector<int>{100, 101, 102, 103}));
  EXPECT_EQ(plc.sim().get_register(100), 1);
  EXPECT_EQ(plc.sim().get_register(101), 500);
  EXPECT_EQ(plc.sim().get_register(102), 1);
  EXPECT_EQ(plc.sim().get_register(103), 16834);
  sink.close();
}

// Write order is fixed by register role, not by address; null turns a register off, 0 is valid.
TEST(PlcTcpSink, OrderFollowsRolesAndNullTurnsRegisterOff) {
  RecordingPlc plc;
  PlcTcpSink sink(params_for(plc.port(), {{"verdict_register", 9}, {"score_register", 0},
                                           {"seq_register", "3"}, {"product_register", nullptr}}));
  sink.open();
  sink.send(result(Verdict::NG, 0.001), ctx("abc"));
  EXPECT_EQ(written_addresses(plc), (std::vector<int>{9, 0, 3}));
  EXPECT_EQ(plc.sim().get_register(9), 2);
  EXPECT_EQ(plc.sim().get_register(0), 1);
}

TEST(PlcTcpSink, BuildWritesClampsTruncatesAndHashes) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double score;
    long long expected;
  } cases[] = {{0.5, 500},       {0.1234, 123},   {65.5359, 65535}, {65.536, 65535}, {1e9, 65535},
               {-0.001, 0},      {-inf, 0},       {inf, 65535},     {std::nan(""), 0}, {0.0, 0}};
  PlcTcpSink sink;
  for (const Case& c : cases) {
    const Writes w = sink.build_writes(result(Verdict::OK, c.score), ctx("x"), 7);
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[1], std::make_pair(101LL, c.expected)) << "score " << c.score;
  }
  // Product hash: CRC-32 of the text form, low 16 bits; an absent id hashes the empty text.
  EXPECT_EQ(sink.build_writes(result(Verdict::OK, 0), ctx("abc"), 1)[3].second, 16834);
  EXPECT_EQ(sink.build_writes(result(Verdict::OK, 0), SinkContext{}, 1)[3].second, 0);
  EXPECT_EQ(sink.build_writes(result(Verdict::OK, 0), ctx(42), 1)[3].second, product_hash("42"));
  EXPECT_EQ(sink.build_writes(result(Verdict::ERROR, 0), ctx("x"), 1)[0].second, 3);
  // Scale applies before the clamp.
  PlcTcpSink scaled(Json{{"score_scale", "10"}});
  EXPECT_EQ(scaled.build_writes(result(Verdict::OK, 12.39), ctx("x"), 1)[1].second, 123);
}

TEST(PlcTcpSink, SimulationModeLogsWhatItWouldWrite) {
  detail::ScopedModbusAbsence absent;
  LogCapture cap;
  PlcTcpSink sink;
  sink.open();
  EXPECT_TRUE(sink.simulated());
  sink.send(result(Verdict::OK, 0.5), ctx("abc"));
  const auto warn = cap.messages("ostra.sink.modbus", spdlog::level::warn);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0], "libmodbus is not installed -> PlcTcpSink runs in simulation mode (log only)");
  const auto info = cap.messages("ostra.sink.modbus", spdlog::level::info);
  EXPECT_EQ(info.back(), "[modbus-sim] reg[100]=1 reg[101]=500 reg[102]=1 reg[103]=16834");

  PlcTcpSink none(Json{{"verdict_register", nullptr}, {"score_register", nullptr},
                       {"seq_register", nullptr}, {"product_register", nullptr}});
  none.open();
  none.send(result(Verdict::NG, 1), ctx("abc"));
  EXPECT_EQ(cap.messages("ostra.sink.modbus", spdlog::level::info).back(), "[modbus-sim] ");
}

// The counter advances on every call (simulation, failed sends included) and wraps
// 65535 -> 0 -> 1.
TEST(PlcTcpSink, SequenceWrapsAfter65535) {
  RecordingPlc plc;
  PlcTcpSink sink(params_for(plc.port(), {{"verdict_register", nullptr}, {"score_register", nullptr},
                                           {"product_register", nullptr}}));
  {
    detail::ScopedModbusAbsence absent;
    set_log_level(spdlog::level::warn);  // 65k simulation lines would only be noise
    sink.open();
    for (int i = 0; i < 65533; ++i) sink.send(result(Verdict::OK, 0), ctx("p"));
    set_log_level(spdlog::level::info);
  }
  // The 65534th send fails (no PLC behind the port yet) and still counts.
  sink.params.set("port", closed_port());
  sink.open();
  EXPECT_THROW(sink.send(result(Verdict::OK, 0), ctx("p")), SinkError);
  sink.params.set("port", plc.port());
  const int expected[] = {65535, 0, 1};
  for (int want : expected) {
    sink.send(result(Verdict::OK, 0), ctx("p"));
    EXPECT_EQ(plc.sim().get_register(102), want);
  }
}

TEST(PlcTcpSink, StrictOpenOnUnreachablePlcRaises) {
  const int port = closed_port();
  for (Json strict : {Json(true), Json("no"), Json(1)}) {
    PlcTcpSink sink(params_for(port, {{"strict_open", strict}}));
    try {
      sink.open();
      FAIL() << "open should raise for strict_open " << strict.dump();
    } catch (const SinkError& e) {
      EXPECT_EQ(std::string(e.what()), "PlcTcpSink: cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    EXPECT_FALSE(sink.connected());
  }
}

// Not strict: open warns and returns; a send with the link down makes one reconnect and is
// dropped; once the PLC is up, the next send reconnects and delivers its own values.
TEST(PlcTcpSink, DeferredSendThenRecovery) {
  const int port = closed_port();
  LogCapture cap;
  PlcTcpSink sink(params_for(port, {{"strict_open", ""}}));
  sink.open();
  const auto warn = cap.messages("ostra.sink.modbus", spdlog::level::warn);
  ASSERT_EQ(warn.size(), 1u);
  const std::string where = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(warn[0], "PlcTcpSink: cannot connect to " + where +
                         " -> starting disconnected (will reconnect on send)");
  try {
    sink.send(result(Verdict::NG, 0.2), ctx("abc"));
    FAIL() << "send should raise";
  } catch (const SinkError& e) {
    EXPECT_EQ(std::string(e.what()), "PlcTcpSink: not connected to " + where + " (send deferred)");
  }

  RecordingPlc plc(1, port);
  sink.send(result(Verdict::NG, 0.25), ctx("abc"));
  EXPECT_TRUE(sink.connected());
  EXPECT_EQ(plc.sim().get_register(100), 2);
  EXPECT_EQ(plc.sim().get_register(101), 250);
  EXPECT_EQ(plc.sim().get_register(102), 2);  // the dropped send used 1
}

// A write that fails once: one reconnect, then the whole list again from the verdict on with
// the same sequence number.
TEST(PlcTcpSink, FailedWriteReconnectsAndRewritesEverything) {
  RecordingPlc plc;
  PlcTcpSink sink(params_for(plc.port()));
  sink.open();
  plc.set_fault([](const SimRequest& r) { return r.index == 2 ? SimAction::drop : SimAction::reply; });
  LogCapture cap;
  sink.send(result(Verdict::OK, 0.5), ctx("abc"));
  EXPECT_EQ(written_addresses(plc), (std::vector<int>{100, 101, 100, 101, 102, 103}));
  EXPECT_EQ(plc.sim().get_register(102), 1);
  const auto warn = cap.messages("ostra.sink.modbus", spdlog::level::warn);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].rfind("Modbus write failed (write_register(101)", 0), 0u) << warn[0];
  EXPECT_NE(warn[0].find(") -> reconnecting"), std::string::npos);
}

// An address libmodbus would silently cut to 16 bits is refused at the client, and the send
// fails as any failed write does.
TEST(PlcTcpSink, AddressBeyond16BitsFailsTheSend) {
  RecordingPlc plc;
  PlcTcpSink sink(params_for(plc.port(), {{"verdict_register", 70000}}));
  sink.open();
  try {
    sink.send(result(Verdict::OK, 0.5), ctx("abc"));
    FAIL() << "send should raise";
  } catch (const SinkError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("PlcTcpSink: write failed: write_register(70000): address outside 0-65535", 0), 0u)
        << e.what();
  }
  EXPECT_EQ(plc.sim().get_register(4464), 0);  // the address 70000 & 0xFFFF stays untouched
  EXPECT_TRUE(written_addresses(plc).empty());
}

TEST(PlcTcpSink, ExceptionAnswerOnRetryGivesWriteFailed) {
  RecordingPlc plc;
  PlcTcpSink sink(params_for(plc.port(), {{"verdict_register", 20000}}));  // beyond the fake PLC's store
  sink.open();
  try {
    sink.send(result(Verdict::OK, 0.5), ctx("abc"));
    FAIL() << "send should raise";
  } catch (const SinkError& e) {
    EXPECT_EQ(std::string(e.what()),
              "PlcTcpSink: write failed: write_register(20000) returned an error: exception 2 (Illegal data address)");
    EXPECT_EQ(describe(e), e.what());  // what the engine logs names the cause once
  }
  EXPECT_TRUE(sink.connected());  // the reconnect worked; the flag stays up after a failed retry
}

TEST(PlcTcpSink, BadSettingsRaiseValueNotSinkError) {
  PlcTcpSink sink(Json{{"score_scale", "abc"}});
  EXPECT_THROW(sink.send(result(Verdict::OK, 0.5), ctx("abc")), ValueError);
  PlcTcpSink bad_reg(Json{{"verdict_register", "1.5"}});
  EXPECT_THROW(bad_reg.send(result(Verdict::OK, 0.5), ctx("abc")), ValueError);
  PlcTcpSink bad_port(Json{{"port", "x"}});
  EXPECT_THROW(bad_port.open(), ValueError);
}

TEST(PlcTcpSink, CloseTwiceThenSendReconnects) {
  RecordingPlc plc;
  PlcTcpSink sink(params_for(plc.port()));
  sink.open();
  sink.close();
  sink.close();
  EXPECT_FALSE(sink.connected());
  sink.send(result(Verdict::OK, 0.5), ctx("abc"));
  EXPECT_TRUE(sink.connected());
  EXPECT_EQ(plc.sim().get_register(102), 1);
}

// ---- probe ----------------------------------------------------------------------------------

TEST(PlcTcpProbe, GoodLinkReadsVerdictRegisterAndWritesNothing) {
  RecordingPlc plc;
  plc.sim().set_register(100, 42);
  PlcTcpSink sink(params_for(plc.port()));
  const Json rec = sink.test_connection();
  const std::string where = "127.0.0.1:" + std::to_string(plc.port());
  EXPECT_EQ(rec.dump(), Json({{"host", "127.0.0.1"}, {"port", plc.port()}, {"unit_id", 1},
                              {"connected", true}, {"responding", true}, {"ok", true},
                              {"simulated", false}, {"read_value", 42},
                              {"message", "connected and responding - " + where + " (unit 1)"}})
                            .dump());
  EXPECT_EQ(plc.seen(), (std::vector<std::pair<int, int>>{{3, 100}}));
  EXPECT_FALSE(sink.connected());
}

TEST(PlcTcpProbe, VerdictRegisterOffOrZeroReadsAddressZero) {
  RecordingPlc plc;
  for (Json reg : {Json(nullptr), Json(0)}) {
    plc.clear();
    PlcTcpSink sink(params_for(plc.port(), {{"verdict_register", reg}}));
    EXPECT_TRUE(sink.test_connection()["ok"].get<bool>());
    EXPECT_EQ(plc.seen(), (std::vector<std::pair<int, int>>{{3, 0}}));
  }
}

TEST(PlcTcpProbe, WrongUnitIdGetsExceptionAnswer) {
  RecordingPlc plc(1);
  PlcTcpSink sink(params_for(plc.port(), {{"unit_id", 5}}));
  const Json rec = sink.test_connection();
  EXPECT_TRUE(rec["connected"].get<bool>());
  EXPECT_FALSE(rec["responding"].get<bool>());
  EXPECT_FALSE(rec["ok"].get<bool>());
  EXPECT_TRUE(rec["read_value"].is_null());
  const std::string msg = rec["message"];
  EXPECT_EQ(msg.rfind("연결됨 — 그러나 슬레이브 응답 오류(unit 5): exception 11", 0), 0u) << msg;
  EXPECT_NE(msg.find(" (unit_id·레지스터 주소 확인)"), std::string::npos) << msg;
}

TEST(PlcTcpProbe, FailuresAreReportedNotRaised) {
  const int port = closed_port();
  PlcTcpSink down(params_for(port));
  const Json rec = down.test_connection();
  EXPECT_FALSE(rec["connected"].get<bool>());
  EXPECT_EQ(rec["message"], "cannot reach 127.0.0.1:" + std::to_string(port) +
                                " - check the IP, the port, the firewall, and that the PLC is powered on");

  RecordingPlc plc;
  plc.set_fault([](const SimRequest&) { return SimAction::drop; });
  PlcTcpSink silent(params_for(plc.port()));
  const Json rec2 = silent.test_connection();
  EXPECT_TRUE(rec2["connected"].get<bool>());
  EXPECT_FALSE(rec2["ok"].get<bool>());
  const std::string msg = rec2["message"];
  const std::string head = "연결됨(127.0.0.1:" + std::to_string(plc.port()) + ") — 그러나 Modbus 읽기 응답 없음: ";
  EXPECT_EQ(msg.rfind(head, 0), 0u) << msg;

  detail::ScopedModbusAbsence absent;
  const Json rec3 = PlcTcpSink().test_connection();
  EXPECT_TRUE(rec3["simulated"].get<bool>());
  EXPECT_EQ(rec3["message"], "libmodbus is not installed - cannot test the connection (simulation mode)");
  EXPECT_EQ(rec3["port"], 502);
}

// ---- heartbeat ------------------------------------------------------------------------------

TEST(PlcTcpHeartbeat, ValuesAreMaskedTo16Bits) {
  RecordingPlc plc;
  PlcTcpSink sink(params_for(plc.port(), {{"heartbeat_register", 0}}));
  sink.open();
  const std::pair<Json, int> cases[] = {{70000, 4464}, {65536, 0}, {-1, 65535}, {3.9, 3}, {"12", 12}};
  for (const auto& [value, expected] : cases) {
    sink.write_heartbeat(value);
    EXPECT_EQ(plc.sim().get_register(0), expected) << value.dump();
  }
  EXPECT_TRUE(sink.connected());
}

TEST(PlcTcpHeartbeat, NoRequestWhenOffClosedOrDown) {
  RecordingPlc plc;
  PlcTcpSink off(params_for(plc.port()));
  off.open();
  off.write_heartbeat(1);
  PlcTcpSink before_open(params_for(plc.port(), {{"heartbeat_register", 5}}));
  before_open.write_heartbeat(1);
  before_open.open();
  before_open.close();
  before_open.write_heartbeat(1);
  EXPECT_TRUE(written_addresses(plc).empty());
}

TEST(PlcTcpHeartbeat, FailedWriteLowersLinkFlagAndNextSendReconnects) {
  auto plc = std::make_unique<RecordingPlc>();
  const int port = plc->port();
  PlcTcpSink sink(params_for(port, {{"heartbeat_register", 7}}));
  sink.open();
  plc->sim().set_register(7, 0);
  plc->set_fault([](const SimRequest&) { return SimAction::drop; });
  sink.write_heartbeat(5);  // never raises
  EXPECT_FALSE(sink.connected());
  plc->set_fault(nullptr);
  sink.send(result(Verdict::OK, 0.1), ctx("abc"));
  EXPECT_TRUE(sink.connected());
  EXPECT_EQ(plc->sim().get_register(100), 1);
  // An exception answer leaves the flag up.
  sink.params.set("heartbeat_register", 20000);
  sink.write_heartbeat(1);
  EXPECT_TRUE(sink.connected());
}

// The link kept by another thread: with the link down, send_on_link never reconnects (the
// result fails at once, deferred, and still takes its sequence number); restore_link makes the
// connection only to a PLC that answers a read, and a connection that only accepts is refused.
TEST(PlcTcpSink, SendOnLinkFailsAtOnceAndRestoreLinkWantsAnAnswer) {
  RecordingPlc plc;
  PlcTcpSink sink(params_for(plc.port()));
  sink.open();
  sink.close();  // the PLC is there, but the link is down
  try {
    sink.send_on_link(result(Verdict::OK, 0.5), ctx("abc"));
    FAIL() << "a send on a down link must fail";
  } catch (const SinkError& e) {
    EXPECT_EQ(std::string(e.what()), "PlcTcpSink: not connected to 127.0.0.1:" + std::to_string(plc.port()) +
                                         " (send deferred)");
  }
  EXPECT_TRUE(plc.seen().empty()) << "no connection, no request";
  EXPECT_FALSE(sink.connected());

  ASSERT_TRUE(sink.restore_link());
  EXPECT_TRUE(sink.connected());
  EXPECT_EQ(plc.seen(), (std::vector<std::pair<int, int>>{{3, 100}}));  // one read of the verdict register
  EXPECT_TRUE(sink.restore_link()) << "an up link stays as it is";
  sink.send_on_link(result(Verdict::NG, 0.5), ctx("abc"));
  EXPECT_EQ(plc.sim().get_register(102), 2);  // the deferred result took number 1
  EXPECT_EQ(plc.sim().get_register(100), 2);

  // A PLC answering the check with an exception answer (another unit) still answers.
  PlcTcpSink wrong_unit(params_for(plc.port(), {{"unit_id", 9}}));
  EXPECT_TRUE(wrong_unit.restore_link());

  for (const bool hung : {true, false}) {
    SCOPED_TRACE(hung ? "accepts, never answers" : "refuses");
    std::optional<ostra::test::HungPeer> peer;
    if (hung) peer.emplace();
    PlcTcpSink dead(params_for(hung ? peer->port() : closed_port(), {{"timeout_s", 0.2}}));
    EXPECT_FALSE(dead.restore_link());
    EXPECT_FALSE(dead.connected());
    EXPECT_THROW(dead.send_on_link(result(Verdict::OK, 0.5), ctx("abc")), SinkError);
  }
  // Simulation mode has no link to restore.
  detail::ScopedModbusAbsence absent;
  PlcTcpSink simulated;
  simulated.open();
  EXPECT_FALSE(simulated.restore_link());
}

}  // namespace
}  // namespace ostra::io
