// A line with a GenICam camera end to end: a real `ostra serve` child with the camera on the
// fake GenTL producer and the hardware trigger; the producer's counters come from the file its
// scenario names, since the producer lives in the server process.
#include <gtest/gtest.h>

#include "e2e/served.h"
#include "io/gentl/fake_producer.h"

namespace ostra::e2e {
namespace {

// One number drives the scenario's pulse train and the checks on frames, history lines and the
// producer's counters, so they change together.
constexpr int kPulses = 20;

// A missing file gives an empty object, and text that does not parse gives a discarded value
// instead of throwing. Neither contains a key, so a wait on contains() simply polls again.
Json counters_of(const fs::path& file) {
  if (!fs::exists(file)) return Json::object();
  return Json::parse(test::read_file(file), nullptr, false);
}

TEST(HarvesterEndToEnd, HardwarePulsesAreInspectedAndTheListingLeavesTheRunAlone) {
  test::TempDir dir;
  const fs::path root = dir / "artifacts";
  const fs::path counters = dir / "counters.json";
  const fs::path scenario = dir / "scenario.json";
  // The scenario must be on disk before the server starts, as the child gets only its path,
  // through the environment. LINE1 gets the pulse train and SPARE is there only to be listed.
  // Pulses are 30 ms apart, or 150 ms in a sanitized build, which runs slower.
  test::write_file(scenario,
                   Json{{"counters_file", counters.string()},
                        {"devices", Json::array({Json{{"serial", "LINE1"}, {"fps", 0},
                                                      {"pulse_train", {{"count", kPulses}, {"interval_ms", test::kSanitized ? 150 : 30}, {"delay_ms", 300}}}},
                                                 Json{{"serial", "SPARE"}}})}}
                       .dump());
  // Good parts look like the fake's frames: its ramp, lit a little differently.
  const fs::path good = root / "products/part/good";
  fs::create_directories(good);
  // Adding i % 3 gives three brightness levels over the eight images. The ramp peaks at 63 + 47 =
  // 110, so with the offset it reaches 112 at most and neither the mask nor the cast wraps a
  // value.
  for (int i = 0; i < 8; ++i) {
    cv::Mat grey(48, 64, CV_8UC1);
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) grey.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(((x + y) & 255) + i % 3);
    cv::Mat bgr;
    cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
    cv::imwrite((good / ("good" + std::to_string(i) + ".png")).string(), bgr);
  }
  test::write_file(root / "products/part/product.json", Json{{"modules", {"anomaly"}}}.dump());
  const Json io{{"camera", {{"driver", "harvester"}, {"params", {{"cti_path", test::fake_cti_path()}, {"serial", "LINE1"},
                                                                 {"num_buffers", 32}}}}},
                {"trigger", {{"source", "hardware"}, {"params", {{"poll_timeout_s", 0.1}}}}},
                {"sinks", Json::array({Json{{"type", "record"}}})}};
  const fs::path site_file = dir / "config/site.yaml";
  write_site(site_file, root, io);

  EnvMap env = server_env(site_file, dir.path());
  env["OSTRA_FAKE_GENTL_SCENARIO"] = scenario.string();
  // GenTL's standard search path is dropped so that producers installed on the test machine cannot
  // add devices to the listing; the fake is named by cti_path.
  env.erase("GENICAM_GENTL64_PATH");
  Served s({"--port", "0", "--token", "line-secret"}, env);
  ASSERT_GT(s.port(), 0) << s.output();
  const httplib::Headers auth = {{"Authorization", "Bearer line-secret"}};
  EXPECT_EQ(s.call("GET", "/api/io/cameras", "", {{"Authorization", "Bearer wrong"}}).first, 401);

  // Before the run: both devices of the fake are listed.
  const auto [lst, listing] = s.call("GET", "/api/io/cameras", "", auth);
  ASSERT_EQ(lst, 200) << listing.dump();
  // The summary's count is 1 while two devices are listed below: the site file configures a single
  // camera.
  EXPECT_EQ(listing["summary"]["count"], 1);
  EXPECT_EQ(listing["devices"]["available"], true) << listing.dump();
  ASSERT_EQ(listing["devices"]["devices"].size(), 2u) << listing.dump();
  EXPECT_EQ(listing["devices"]["devices"][0]["serial_number"], "LINE1");

  ASSERT_EQ(s.call("POST", "/api/products/part/teach", "", auth, 120).first, 200) << s.output();
  const auto [sst, started] = s.call("POST", "/api/runtime/start", R"({"product_id": "part"})", auth);
  ASSERT_EQ(sst, 200) << started.dump() << s.output();
  // No trigger is sent over HTTP: the count rises from the scenario's pulses alone. Nothing stops
  // the run once it reaches 20, so it is still active for the listing below.
  ASSERT_TRUE(test::wait_until(
      [&] { return s.call("GET", "/api/runtime/status", "", auth).second["inspected"] == kPulses; },
      std::chrono::seconds(60)))
      << s.call("GET", "/api/runtime/status", "", auth).second.dump() << s.output();

  // During the run the listing answers without asking the producer for its devices.
  ASSERT_TRUE(test::wait_until([&] { return counters_of(counters).contains("updates"); }, std::chrono::seconds(10)));
  // Taken after all the pulses are inspected and just before the listing, so that a change in
  // either update counter would point to the listing itself.
  const Json before = counters_of(counters);
  // This request leaves out the /api prefix used above, so the listing is checked under both
  // paths.
  const auto [dst, during] = s.call("GET", "/io/cameras", "", auth);
  ASSERT_EQ(dst, 200);
  EXPECT_EQ(during["devices"]["devices"], Json::array());
  EXPECT_NE(during["devices"]["reason"].get<std::string>().find("a run is active"), std::string::npos);
  EXPECT_EQ(counters_of(counters)["updates"], before["updates"]);
  EXPECT_EQ(counters_of(counters)["device_updates"], before["device_updates"]);

  const Json status = s.call("GET", "/api/runtime/status", "", auth).second;
  EXPECT_EQ(status["frames"], kPulses);
  // Only ERROR is pinned to 0; how the frames split between OK and NG is not checked here.
  EXPECT_EQ(status["verdicts"]["ERROR"], 0) << status.dump();
  EXPECT_EQ(s.call("POST", "/api/runtime/stop", "", auth).second["status"], "stopped");
  const auto [hst, history] = s.call("GET", "/api/products/part/logs?limit=100", "", auth);
  ASSERT_EQ(hst, 200);
  EXPECT_EQ(history.size(), static_cast<std::size_t>(kPulses));
  EXPECT_EQ(s.stop(), 0) << s.output();
  // Read after the server has exited, so the producer in that process can no longer change the
  // file. Pulses and delivered frames both equal 20: each pulse gave one frame.
  const Json last = counters_of(counters);
  EXPECT_EQ(last["line_pulses"], kPulses);
  EXPECT_EQ(last["frames_delivered"], kPulses);
  EXPECT_EQ(last["breaches"], 0) << last.dump();
}

}  // namespace
}  // namespace ostra::e2e
