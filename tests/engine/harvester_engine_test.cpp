// The engine with the GenICam camera on the fake producer and the hardware trigger: the
// camera opens straight into its trigger mode, and a frame that fails to convert is one ERROR
// result while the run goes on.
#include <gtest/gtest.h>

#include "engine/line_fixture.h"
#include "io/gentl/fake_producer.h"

namespace ostra::runtime {
namespace {

using namespace std::chrono_literals;

TEST(HarvesterEngine, PulsesAreTheTriggersAndABadFrameIsOneErrorResult) {
  // The device runs free fast until its trigger mode is set: had the camera opened before the
  // trigger was bound, free-run frames would have become triggers too.
  test::FakeProducer fake(Json{{"devices", Json::array({Json{
                                                {"fps", 1000},
                                                {"unconvertible", {7}},
                                                {"pulse_train", {{"count", 20}, {"interval_ms", test::kSanitized ? 60 : 15}, {"delay_ms", 300}}}}})}});
  test::Line line;
  line.add_product("widget", Json{{"modules", {"test_bright"}}});
  const Json io{{"camera", {{"driver", "harvester"}, {"params", {{"cti_path", test::fake_cti_path()}, {"num_buffers", 32}}}}},
                {"trigger", {{"source", "hardware"}, {"params", {{"poll_timeout_s", 0.1}}}}},
                {"sinks", Json::array({Json{{"type", "record"}}})}};
  auto engine = line.engine(io);
  engine->start("widget");
  ASSERT_TRUE(test::wait_inspected(*engine, 20, 60s)) << engine->status().dump();
  std::this_thread::sleep_for(300ms);  // nothing more comes
  const Json status = engine->status();
  EXPECT_TRUE(status["running"].get<bool>()) << status.dump();
  EXPECT_EQ(status["inspected"], 20);
  EXPECT_EQ(status["verdicts"]["ERROR"], 1);
  EXPECT_EQ(status["verdicts"]["OK"].get<int>() + status["verdicts"]["NG"].get<int>(), 19);
  engine->stop();
  const auto records = line.log->tail("widget");
  ASSERT_EQ(records.size(), 20u);
  int errors = 0;
  for (const auto& r : records) {
    if (r["verdict"] != "ERROR") continue;
    ++errors;
    EXPECT_EQ(r["module"], "camera");
    EXPECT_NE(r["details"]["error"].get<std::string>().find("payload size mismatch"), std::string::npos) << r.dump();
  }
  EXPECT_EQ(errors, 1);
  const Json c = fake.counters();
  EXPECT_EQ(c["line_pulses"], 20);
  EXPECT_EQ(c["breaches"], 0) << c["breach_log"].dump();
}

}  // namespace
}  // namespace ostra::runtime
