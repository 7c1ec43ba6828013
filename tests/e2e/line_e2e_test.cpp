// The inspection line end to end: a real `ostra serve` child on loopback, the fake PLC in this
// process, a product taught from generated good images, a replay camera, triggers over HTTP.
#include <gtest/gtest.h>

#include <set>

#include "e2e/served.h"
#include "ostra/io/sink/modbus_sim.h"

namespace ostra::e2e {
namespace {

constexpr int kFrames = 20;
const std::set<int> kDefective = {3, 7, 12, 16, 19};  // frame ids (1-based) that carry a defect

// A line: product "bottle" with its good images, 20 replay frames, a site file whose sinks are
// the PLC at `plc_port` and the history.
struct LineSetup {
  test::TempDir dir;
  fs::path root = dir / "artifacts";
  fs::path frames = dir / "frames";
  fs::path site_file = dir / "config/site.yaml";

  LineSetup(const Json& modules, int plc_port) {
    write_bottle(root, modules);
    fs::create_directories(frames);
    for (int f = 1; f <= kFrames; ++f) {
      char name[32];
      std::snprintf(name, sizeof name, "frame%02d.png", f);
      cv::imwrite((frames / name).string(), part_image(f % 8 - 3, kDefective.count(f) > 0, 20 + 3 * f));
    }
    const Json io{{"camera", {{"driver", "file"}, {"params", {{"path", frames.string()}}}}},
                  {"trigger", {{"source", "software"}}},
                  {"sinks", Json::array({Json{{"type", "plc_tcp"},
                                              {"params", {{"host", "127.0.0.1"}, {"port", plc_port}, {"timeout_s", 0.5}}}},
                                         Json{{"type", "record"}}})}};
    write_site(site_file, root, io);
  }
};

// Checks the 20 history lines: defective frames NG with a stored JPEG, the others OK.
void expect_history(Served& s, const fs::path& root) {
  const auto [st, logs] = s.call("GET", "/api/products/bottle/logs?limit=100");
  ASSERT_EQ(st, 200);
  ASSERT_EQ(logs.size(), static_cast<std::size_t>(kFrames)) << logs.dump();
  for (const auto& r : logs) {
    const int f = r["frame_id"].get<int>();
    SCOPED_TRACE("frame " + std::to_string(f) + ": " + r.dump());
    EXPECT_EQ(r["verdict"], kDefective.count(f) ? "NG" : "OK");
    if (kDefective.count(f)) {
      ASSERT_TRUE(r.contains("image"));
      const fs::path img = root / "products/bottle/logs" / r["image"].get<std::string>();
      EXPECT_EQ(img.extension(), ".jpg");
      EXPECT_FALSE(cv::imread(img.string()).empty());
    } else {
      EXPECT_FALSE(r.contains("image"));
    }
  }
}

// The PLC holds the newest result: verdict code, score x 1000 (clamped to 16 bits), sequence.
void expect_plc_holds_last(io::ModbusServerSim& plc, Served& s) {
  const Json last = s.call("GET", "/api/products/bottle/logs?limit=1").second.at(0);
  EXPECT_EQ(plc.get_register(100), last["verdict"] == "OK" ? 1 : 2);
  EXPECT_EQ(plc.get_register(101), static_cast<int>(std::min(65535.0, last["score"].get<double>() * 1000)));
  EXPECT_EQ(plc.get_register(102), kFrames);
}

void run_line(const Json& modules, bool plc_outage, const EnvMap& extra_env = {}) {
  io::ModbusServerSim plc("127.0.0.1", 0, 1);
  plc.start();
  const int plc_port = plc.port();
  LineSetup line(modules, plc_port);
  EnvMap env = server_env(line.site_file, line.dir.path());
  for (const auto& [k, v] : extra_env) env[k] = v;
  Served s({"--port", "0"}, env);
  ASSERT_GT(s.port(), 0) << s.output();

  const auto [tst, taught] = s.call("POST", "/api/products/bottle/teach", "", {}, 120);
  ASSERT_EQ(tst, 200) << taught.dump() << s.output();
  EXPECT_EQ(taught["good_images"], 10);
  const auto [sst, started] = s.call("POST", "/api/runtime/start", R"({"product_id": "bottle"})");
  ASSERT_EQ(sst, 200) << started.dump();

  std::unique_ptr<io::ModbusServerSim> revived;
  for (int n = 1; n <= kFrames; ++n) {
    if (plc_outage && n == 9) plc.stop();  // the PLC goes away half-way ...
    if (plc_outage && n == 15) {           // ... and comes back on the same port
      revived = std::make_unique<io::ModbusServerSim>("127.0.0.1", plc_port, 1);
      revived->start();
    }
    trigger_and_wait(s, n);
  }
  const Json status = s.call("GET", "/api/runtime/status").second;
  EXPECT_EQ(status["frames"], kFrames);
  EXPECT_EQ(status["dropped"], 0);
  EXPECT_EQ(status["verdicts"], (Json{{"OK", kFrames - 5}, {"NG", 5}, {"ERROR", 0}}));
  EXPECT_EQ(status["sink_errors"], plc_outage ? 6 : 0);  // frames 9-14 missed the PLC, nothing else
  expect_history(s, line.root);
  expect_plc_holds_last(plc_outage ? *revived : plc, s);

  EXPECT_EQ(s.call("POST", "/api/runtime/stop").second["status"], "stopped");
  EXPECT_EQ(s.stop(), 0) << s.output();  // SIGTERM ends the server cleanly
}

TEST(LineEndToEnd, AnomalyModuleJudgesEveryTriggerAndTellsThePlc) { run_line(Json::array({"anomaly"}), false); }

TEST(LineEndToEnd, PlcOutageLosesNoHistoryAndThePlcRecovers) { run_line(Json::array({"anomaly"}), true); }

TEST(LineEndToEnd, PatchCoreOnAGeneratedBackbone) {
  if (!test::debian_python("numpy,onnx")) GTEST_SKIP() << "needs /usr/bin/python3 with onnx (python3-onnx)";
  test::TempDir weights;
  fs::create_directories(weights / "patchcore");
  std::string out;
  ASSERT_EQ(test::run_command(std::string("/usr/bin/python3 ") + OSTRA_TOOLS_SOURCE_DIR + "/make_test_models.py " +
                                  (weights / "patchcore").string() + " 2>&1",
                              &out),
            0)
      << out;
  run_line(Json::array({Json{{"type", "patchcore"}}}), false, {{"OSTRA_WEIGHTS_DIR", weights.path().string()}});
}

}  // namespace
}  // namespace ostra::e2e
