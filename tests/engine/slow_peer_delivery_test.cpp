// Delivery behind a PLC that answers slowly or not at all: the history line never waits on it
// beyond its time limit, a result too old for it is not sent and named, and what the screen and
// the history say of a PLC that accepts but does not answer is "not answering" in plain words.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ostra/io/sink/modbus_sim.h"
#include "ostra/io/sink/plc_tcp.h"
#include "ostra/io/sink/record_sink.h"
#include "ostra/management/result_log.h"
#include "ostra/runtime/delivery.h"
#include "support/silent_peers.h"
#include "support/support.h"

namespace ostra::runtime {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

InspectionResult result_of(int frame) {
  InspectionResult r = InspectionResult::error("camera", "no frame");
  r.frame_id = frame;
  r.inspected_at = 1.7e9 + frame;
  r.elapsed_ms = 0.0;
  return r;
}

// A PLC sink and a history over one result log, delivered through lanes.
struct Lanes {
  test::TempDir dir;
  management::ResultLog log{dir / "artifacts"};
  std::shared_ptr<io::PlcTcpSink> plc;
  std::string address;
  std::shared_ptr<AlarmBoard> alarms = std::make_shared<AlarmBoard>();
  std::unique_ptr<SinkDelivery> delivery;

  Lanes(int port, double timeout_s) {
    plc = std::make_shared<io::PlcTcpSink>(Json{{"host", "127.0.0.1"}, {"port", port}, {"timeout_s", timeout_s}});
    auto record = std::make_shared<io::RecordSink>();
    record->bind_store(std::make_unique<io::ResultLogStore<management::ResultLog>>(log));
    plc->open();
    address = "127.0.0.1:" + std::to_string(port);
    delivery = std::make_unique<SinkDelivery>(
        std::vector<std::shared_ptr<io::ResultSink>>{plc, record},
        std::vector<SinkLabel>{SinkLabel{"plc_tcp", address, false}, SinkLabel{"record", Json(), true}}, alarms,
        "widget", [](const InspectionResult&, const cv::Mat&, const std::shared_ptr<io::FrameReceipt>&) {});
    delivery->start();
  }
  std::size_t lines() { return log.tail("widget", 100).size(); }
  // The line of `frame`'s result; null when it has none yet.
  Json line_of(int frame) {
    for (const auto& r : log.tail("widget", 100))
      if (r["frame_id"] == frame) return r;
    return Json();
  }
};

// Each request answered 0.3 s late, so one result takes 1.2 s against a time limit of 0.5 s:
// the first result's line is written while its send still runs, the second never waits for
// its turn past the limit, and neither line waits for the PLC's whole backlog.
TEST(SlowPeerDelivery, TheHistoryWaitsForASlowPlcNoLongerThanItsTimeLimit) {
  io::ModbusServerSim sim("127.0.0.1", 0, 1);
  sim.set_request_hook([](const io::SimRequest&) {
    std::this_thread::sleep_for(300ms);
    return io::SimAction::reply;
  });
  sim.start();
  Lanes l(sim.port(), 0.5);
  const auto t0 = Clock::now();
  l.delivery->post(result_of(1), cv::Mat(), nullptr);
  l.delivery->post(result_of(2), cv::Mat(), nullptr);
  ASSERT_TRUE(test::wait_until([&] { return l.lines() == 2; }, 5s));
  const auto took = Clock::now() - t0;
  EXPECT_LT(took, 1100ms) << "the history waited " << std::chrono::duration<double>(took).count() << " s";

  const Json first = l.line_of(1), second = l.line_of(2);
  ASSERT_EQ(first["undelivered"].size(), 1u) << first.dump();
  EXPECT_NE(first["undelivered"][0]["error"].get<std::string>().find("no answer yet after 0.5 s - it may or may not"),
            std::string::npos)
      << first.dump();
  ASSERT_EQ(second["undelivered"].size(), 1u) << second.dump();
  EXPECT_NE(second["undelivered"][0]["error"].get<std::string>().find("not sent - it waited 0.5 s behind the PLC"),
            std::string::npos)
      << second.dump();
  // The first send still ends and counts as delivered; the second was never sent.
  ASSERT_TRUE(test::wait_until([&] { return l.delivery->status()[0]["delivered"] == 1; }, 5s))
      << l.delivery->status().dump();
  const Json lane = l.delivery->status()[0];
  EXPECT_EQ(lane["too_late"], 1);
  EXPECT_EQ(lane["failed"], 1);
  EXPECT_EQ(sim.get_register(102), 1);  // the sequence register: one result reached the PLC
  const Json board = l.alarms->snapshot();
  ASSERT_EQ(board["alarms"].size(), 1u) << board.dump();
  EXPECT_EQ(board["alarms"][0]["kind"], "sink_behind");
  EXPECT_EQ(board["alarms"][0]["sink"], (Json{{"type", "plc_tcp"}, {"address", l.address}}));
  l.delivery->finish(100ms);
}

// A PLC that accepts and never answers: once a send timed out, the next results fail at once,
// and their lines and the alarm say the PLC is not answering, with no internal words.
TEST(SlowPeerDelivery, APlcThatAcceptsAndDoesNotAnswerIsNotAnswering) {
  test::HungPeer hung;
  Lanes l(hung.port(), 0.2);
  ASSERT_TRUE(l.plc->connected());
  l.delivery->post(result_of(1), cv::Mat(), nullptr);
  // The send times out (a write, a reconnect, the retry): the link is down then.
  ASSERT_TRUE(test::wait_until([&] { return l.delivery->status()[0]["link"] == "down"; }, 5s));
  l.delivery->post(result_of(2), cv::Mat(), nullptr);
  ASSERT_TRUE(test::wait_until([&] { return l.lines() == 2; }, 5s));
  const Json second = l.line_of(2);
  ASSERT_EQ(second["undelivered"].size(), 1u) << second.dump();
  const std::string why = second["undelivered"][0]["error"].get<std::string>();
  EXPECT_NE(why.find(l.address + " is not answering"), std::string::npos) << why;
  EXPECT_EQ(why.find("send deferred"), std::string::npos) << why;
  EXPECT_EQ(why.find("not connected"), std::string::npos) << why;
  const Json board = l.alarms->snapshot();
  for (const auto& a : board["alarms"])
    EXPECT_EQ(a["message"].get<std::string>().find("send deferred"), std::string::npos) << a.dump();
  l.delivery->finish(100ms);
}

}  // namespace
}  // namespace ostra::runtime
