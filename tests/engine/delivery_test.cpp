// Results on their way to the sinks, each sink on its own lane: a PLC that hangs holds only its
// own lane, a full lane turns results away at once (undelivered, counted, named in the history),
// and the end of delivery writes every history line without waiting out the hung PLC.
#include <gtest/gtest.h>

#include <chrono>

#include "ostra/io/sink/plc_tcp.h"
#include "ostra/io/sink/record_sink.h"
#include "ostra/management/result_log.h"
#include "ostra/runtime/delivery.h"
#include "support/silent_peers.h"
#include "support/support.h"

namespace ostra::runtime {
namespace {

using Clock = std::chrono::steady_clock;

TEST(SinkDelivery, AHungPlcHoldsOnlyItsOwnLaneAndTheHistoryNamesIt) {
  test::TempDir dir;
  management::ResultLog log(dir / "artifacts");
  test::HungPeer hung;
  const double limit_s = 1.0;  // the PLC's time limit per connect or request
  auto plc = std::make_shared<io::PlcTcpSink>(
      Json{{"host", "127.0.0.1"}, {"port", hung.port()}, {"timeout_s", limit_s}});
  auto record = std::make_shared<io::RecordSink>();
  record->bind_store(std::make_unique<io::ResultLogStore<management::ResultLog>>(log));
  plc->open();
  ASSERT_TRUE(plc->connected());  // it accepts: the trouble shows only when it does not answer
  const std::string address = "127.0.0.1:" + std::to_string(hung.port());
  auto alarms = std::make_shared<AlarmBoard>();
  std::vector<long long> done;  // written by the lane that settles each result last
  std::mutex done_mutex;
  SinkDelivery delivery({plc, record}, {SinkLabel{"plc_tcp", address, false}, SinkLabel{"record", Json(), true}},
                        alarms, "widget",
                        [&](const InspectionResult& r, const cv::Mat&, const std::shared_ptr<io::FrameReceipt>&) {
                          std::lock_guard<std::mutex> lock(done_mutex);
                          done.push_back(r.frame_id.get<long long>());
                        },
                        /*depth=*/2);
  delivery.start();

  const auto posting = Clock::now();
  for (int i = 1; i <= 6; ++i) {
    InspectionResult r = InspectionResult::error("camera", "no frame");
    r.frame_id = i;
    r.inspected_at = 1.7e9 + i;
    r.elapsed_ms = 0.0;
    delivery.post(std::move(r), cv::Mat(), nullptr);
  }
  const auto posted = Clock::now() - posting;
  // One in flight, one queued: the PLC lane is full, the other four are turned away at once.
  const Json st = delivery.status();
  EXPECT_EQ(st[0]["queue_full"], 4) << st.dump();
  EXPECT_EQ(st[0]["queued"], 2) << st.dump();
  EXPECT_LT(posted, std::chrono::duration<double>(limit_s)) << "posting never waits for the PLC";

  const auto ending = Clock::now();
  delivery.finish(std::chrono::milliseconds(100));
  const auto ended = Clock::now() - ending;
  // The send in flight would take two time limits (write, reconnect, retry): not waited for.
  EXPECT_LT(ended, std::chrono::duration<double>(limit_s)) << std::chrono::duration<double>(ended).count();

  EXPECT_EQ(done, (std::vector<long long>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(delivery.failures(), 6);
  const Json after = delivery.status();
  EXPECT_EQ(after[1]["delivered"], 6) << after.dump();
  const auto lines = log.tail("widget", 10);  // newest first
  ASSERT_EQ(lines.size(), 6u);
  for (const auto& line : lines) {
    SCOPED_TRACE(line.dump());
    const long long frame = line["frame_id"].get<long long>();
    ASSERT_EQ(line["undelivered"].size(), 1u);
    EXPECT_EQ(line["undelivered"][0]["sink"], "plc_tcp");
    EXPECT_EQ(line["undelivered"][0]["address"], address);
    const std::string why = line["undelivered"][0]["error"].get<std::string>();
    const char* expected = frame == 1   ? "no answer yet when the run stopped"
                           : frame == 2 ? "the run stopped first"
                                        : "2 results were already waiting for this sink";
    EXPECT_NE(why.find(expected), std::string::npos) << why;
  }
  const Json board = alarms->snapshot();
  ASSERT_EQ(board["alarms"].size(), 1u) << board.dump();
  EXPECT_EQ(board["alarms"][0]["kind"], "sink_failing");
  EXPECT_EQ(board["alarms"][0]["sink"], (Json{{"type", "plc_tcp"}, {"address", address}}));
}

}  // namespace
}  // namespace ostra::runtime
