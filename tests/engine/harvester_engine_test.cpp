// The engine with the GenICam camera on the fake producer and the hardware trigger: the
// camera opens straight into its trigger mode, and a frame that fails to convert is one ERROR
// result while the run goes on.
#include <gtest/gtest.h>

#include "engine/line_fixture.h"
#include "ostra/core/logging.h"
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

// Every pulse is a part: an incomplete buffer is that part's ERROR result, not a gap.
TEST(HarvesterEngine, AnIncompleteFrameInHardwareModeIsAnErrorResult) {
  test::FakeProducer fake(Json{{"devices", Json::array({Json{{"incomplete", {3}}}})}});
  test::Line line;
  line.add_product("widget", Json{{"modules", {"test_bright"}}});
  const Json io{{"camera", {{"driver", "harvester"}, {"params", {{"cti_path", test::fake_cti_path()}, {"num_buffers", 8}}}}},
                {"trigger", {{"source", "hardware"}, {"params", {{"poll_timeout_s", 0.1}}}}},
                {"sinks", Json::array({Json{{"type", "record"}}})}};
  auto engine = line.engine(io);
  engine->start("widget");
  fake.pulse(5, 30);
  ASSERT_TRUE(test::wait_inspected(*engine, 5, 30s)) << engine->status().dump();
  engine->stop();
  const auto records = line.log->tail("widget");
  ASSERT_EQ(records.size(), 5u);
  for (const auto& r : records) {
    SCOPED_TRACE(r.dump());
    if (r["frame_id"] != 3) {
      EXPECT_NE(r["verdict"], "ERROR");
      continue;
    }
    EXPECT_EQ(r["verdict"], "ERROR");
    EXPECT_EQ(r["module"], "camera");
    EXPECT_NE(r["details"]["error"].get<std::string>().find("the camera delivered an incomplete frame (1536 of 3072 bytes"),
              std::string::npos);
  }
  EXPECT_EQ(fake.counters()["breaches"], 0);
}

// The camera's state in the run status, read by the loss tests.
std::string camera_state(const RuntimeEngine& e) { return e.status()["camera"]["state"].get<std::string>(); }

std::vector<std::string> warnings(const LogCapture& logs) { return logs.messages("", spdlog::level::warn); }

// A hardware-triggered camera that is unplugged mid-run: one warning, no results for parts
// nobody saw, "lost" then "reopening" with attempts, and after the device returns "ok" and
// results again. The same when the device goes silent (a GigE camera that no longer answers)
// instead of answering the device-gone error.
TEST(HarvesterEngine, AHardwareCameraThatIsUnpluggedComesBack) {
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "device-gone error");
    test::FakeProducer fake(Json{{"devices", Json::array({Json::object()})}});
    test::Line line;
    line.add_product("widget", Json{{"modules", {"test_bright"}}});
    const Json io{{"camera", {{"driver", "harvester"}, {"params", {{"cti_path", test::fake_cti_path()}, {"num_buffers", 8}}}}},
                  {"trigger", {{"source", "hardware"}, {"params", {{"poll_timeout_s", 0.1}}}}},
                  {"sinks", Json::array({Json{{"type", "record"}}})}};
    LogCapture logs;
    auto engine = line.engine(io);
    engine->start("widget");
    fake.pulse(2, 30);
    ASSERT_TRUE(test::wait_inspected(*engine, 2, 30s)) << engine->status().dump();
    EXPECT_EQ(camera_state(*engine), "ok");

    fake.unplug(-1010, silent);
    ASSERT_TRUE(test::wait_until([&] { return camera_state(*engine) != "ok"; }, 20s)) << engine->status().dump();
    fake.pulse(3, 10);  // lost with the device: nobody saw these parts
    ASSERT_TRUE(test::wait_until([&] {
      const Json c = engine->status()["camera"];
      return c["state"] == "reopening" && c["attempts"].get<int>() >= 2;
    }, 30s)) << engine->status().dump();
    const Json lost = engine->status();
    EXPECT_EQ(lost["inspected"], 2) << "no phantom results";
    EXPECT_TRUE(lost["running"].get<bool>());
    EXPECT_FALSE(lost["camera"]["last_error"].is_null());
    const auto w = warnings(logs);
    ASSERT_EQ(w.size(), 1u) << ::testing::PrintToString(w);
    EXPECT_NE(w[0].find("camera GentlCamera lost: "), std::string::npos) << w[0];

    fake.replug();
    ASSERT_TRUE(test::wait_until([&] { return camera_state(*engine) == "ok"; }, 40s)) << engine->status().dump();
    EXPECT_EQ(engine->status()["camera"]["attempts"], 0);
    fake.pulse(2, 30);
    ASSERT_TRUE(test::wait_inspected(*engine, 4, 30s)) << engine->status().dump();
    engine->stop();
    EXPECT_EQ(engine->status()["inspected"], 4);
    EXPECT_EQ(engine->status()["verdicts"]["ERROR"], 0);
    EXPECT_EQ(warnings(logs).size(), 1u) << ::testing::PrintToString(warnings(logs));
    bool back = false;
    for (const auto& m : logs.messages("ostra.engine", spdlog::level::info))
      back = back || m.find("camera GentlCamera is back after ") != std::string::npos;
    EXPECT_TRUE(back);
    EXPECT_EQ(fake.counters()["breaches"], 0) << fake.counters()["breach_log"].dump();
  }
}

// With a software trigger a part is there at every trigger: while the camera is away each one
// gets an ERROR result that says the camera is lost.
TEST(HarvesterEngine, SoftwareTriggersWhileTheCameraIsLostGetErrorsNamingTheLoss) {
  test::FakeProducer fake(Json{{"devices", Json::array({Json::object()})}});
  test::Line line;
  line.add_product("widget", Json{{"modules", {"test_bright"}}});
  const Json io{{"camera", {{"driver", "harvester"}, {"params", {{"cti_path", test::fake_cti_path()}, {"timeout_s", 1.0}}}}},
                {"trigger", {{"source", "software"}}},
                {"sinks", Json::array({Json{{"type", "record"}}})}};
  LogCapture logs;
  auto engine = line.engine(io);
  engine->start("widget");
  engine->fire(nullptr);
  ASSERT_TRUE(test::wait_inspected(*engine, 1, 20s));
  fake.unplug();
  for (int i = 2; i <= 4; ++i) {
    engine->fire(nullptr);
    ASSERT_TRUE(test::wait_inspected(*engine, i, 20s)) << engine->status().dump();
  }
  EXPECT_NE(camera_state(*engine), "ok");
  fake.replug();
  ASSERT_TRUE(test::wait_until([&] { return camera_state(*engine) == "ok"; }, 40s)) << engine->status().dump();
  engine->fire(nullptr);
  ASSERT_TRUE(test::wait_inspected(*engine, 5, 20s));
  engine->stop();
  const auto records = line.log->tail("widget");  // newest first
  ASSERT_EQ(records.size(), 5u);
  EXPECT_NE(records[0]["verdict"], "ERROR");
  EXPECT_NE(records[4]["verdict"], "ERROR");
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(records[i].dump());
    EXPECT_EQ(records[i]["verdict"], "ERROR");
    const std::string error = records[i]["details"]["error"];
    EXPECT_TRUE(error.find("camera lost") != std::string::npos || error.find("is lost") != std::string::npos) << error;
  }
  EXPECT_EQ(warnings(logs).size(), 1u) << ::testing::PrintToString(warnings(logs));
}

// No parts for a while is a quiet camera, not a lost one; and a run stopped while the camera
// is being reopened ends promptly.
TEST(HarvesterEngine, AQuietCameraIsNeverLostAndAStopWhileReopeningIsPrompt) {
  test::FakeProducer fake(Json{{"devices", Json::array({Json::object()})}});
  test::Line line;
  line.add_product("widget", Json{{"modules", {"test_bright"}}});
  const Json io{{"camera", {{"driver", "harvester"}, {"params", {{"cti_path", test::fake_cti_path()}, {"alive_check_s", 0.2}}}}},
                {"trigger", {{"source", "hardware"}, {"params", {{"poll_timeout_s", 0.1}}}}},
                {"sinks", Json::array({Json{{"type", "record"}}})}};
  LogCapture logs;
  auto engine = line.engine(io);
  engine->start("widget");
  std::this_thread::sleep_for(2s);  // twenty wait slices and several liveness reads, no part
  EXPECT_EQ(camera_state(*engine), "ok");
  EXPECT_TRUE(warnings(logs).empty()) << ::testing::PrintToString(warnings(logs));

  fake.unplug();
  ASSERT_TRUE(test::wait_until([&] { return camera_state(*engine) == "reopening"; }, 20s)) << engine->status().dump();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(engine->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(engine->is_running());
}

}  // namespace
}  // namespace ostra::runtime
