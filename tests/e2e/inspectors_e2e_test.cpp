// The object_detect, barcode, count and color modules on the line: a real `ostra serve` child on
// loopback, the fake PLC in this process, one product per module with its own replay frames,
// ten triggers each. object_detect runs the D-FINE stand-in (a) of tools/make_test_models.py as
// the default detector file in the weights root; a product naming a detector file that is not
// there gives ERROR results while the run goes on.
#include <gtest/gtest.h>

#include "e2e/served.h"
#include "ostra/io/sink/modbus_sim.h"
#include "support/codes.h"

namespace ostra::e2e {
namespace {

constexpr int kFrames = 10;

cv::Mat solid(cv::Scalar bgr) { return cv::Mat(120, 160, CV_8UC3, bgr); }

// A light tray with `n` dark discs.
cv::Mat tray(int n) {
  cv::Mat img(120, 400, CV_8UC3, cv::Scalar::all(230));
  for (int i = 0; i < n; ++i) cv::circle(img, {40 + 70 * i, 60}, 18, cv::Scalar::all(30), cv::FILLED);
  return img;
}

cv::Mat qr(const std::string& text) {
  cv::Mat out;
  cv::cvtColor(test::make_qr(text), out, cv::COLOR_GRAY2BGR);
  return out;
}

// One product: its module entry, its good images (none: not taught) and its frames with the
// verdict each must get.
struct ProductCase {
  std::string id;
  Json module;
  std::vector<cv::Mat> good;
  std::vector<std::pair<cv::Mat, const char*>> frames;  // kFrames of them
};

std::vector<ProductCase> products() {
  const cv::Mat red = solid({10, 10, 250}), blue = solid({250, 10, 10});
  const cv::Mat paint = solid({40, 120, 200}), faded = solid({90, 150, 190});
  std::vector<ProductCase> out;
  out.push_back({"parts", {{"type", "object_detect"}, {"conf", 0.5}, {"classes", {"person"}}}, {}, {}});
  out.push_back({"labels", {{"type", "barcode"}, {"expected", {"LOT-42"}}}, {}, {}});
  out.push_back({"trays", {{"type", "count"}}, {tray(3), tray(3), tray(3)}, {}});
  out.push_back({"paint", {{"type", "color"}, {"max_delta_e", 4.0}}, {paint, paint}, {}});
  out.push_back({"nomodel", {{"type", "object_detect"}, {"model", "missing.onnx"}}, {}, {}});
  for (int f = 1; f <= kFrames; ++f) {
    const bool bad = f % 3 == 0 || f == kFrames;  // frames 3, 6, 9, 10 are defective
    out[0].frames.emplace_back(bad ? blue : red, bad ? "NG" : "OK");
    out[1].frames.emplace_back(bad ? (f % 2 ? qr("LOT-99") : solid(cv::Scalar::all(255))) : qr("LOT-42"), bad ? "NG" : "OK");
    out[2].frames.emplace_back(bad ? tray(f % 2 ? 2 : 4) : tray(3), bad ? "NG" : "OK");
    out[3].frames.emplace_back(bad ? faded : paint, bad ? "NG" : "OK");
    out[4].frames.emplace_back(red, "ERROR");
  }
  return out;
}

void write_product(const fs::path& root, const fs::path& frames_root, const ProductCase& p) {
  const fs::path dir = root / "products" / p.id, frames = frames_root / p.id;
  fs::create_directories(frames);
  for (std::size_t i = 0; i < p.frames.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "frame%02zu.png", i + 1);
    cv::imwrite((frames / name).string(), p.frames[i].first);
  }
  test::write_file(dir / "product.json",
                   Json{{"modules", {p.module}}, {"io", {{"camera", {{"params", {{"path", frames.string()}}}}}}}}.dump());
  fs::create_directories(dir / "good");
  for (std::size_t i = 0; i < p.good.size(); ++i)
    cv::imwrite((dir / "good" / ("good" + std::to_string(i) + ".png")).string(), p.good[i]);
}

TEST(InspectorsLine, FourModulesAndAMissingDetectorOnOneServer) {
  if (!test::debian_python("numpy,onnx")) GTEST_SKIP() << "needs /usr/bin/python3 with onnx (python3-onnx)";
  test::TempDir dir;
  fs::create_directories(dir / "weights/detect");
  std::string out;
  ASSERT_EQ(test::run_command(std::string("/usr/bin/python3 ") + OSTRA_TOOLS_SOURCE_DIR + "/make_test_models.py " +
                                  (dir / "weights/detect").string() + " --dfine 2>&1",
                              &out),
            0)
      << out;
  io::ModbusServerSim plc("127.0.0.1", 0, 1);
  plc.start();
  const fs::path root = dir / "artifacts", site_file = dir / "config/site.yaml";
  const std::vector<ProductCase> cases = products();
  for (const ProductCase& p : cases) write_product(root, dir / "frames", p);
  const Json io{{"camera", {{"driver", "file"}, {"params", {{"path", (dir / "frames").string()}}}}},
                {"trigger", {{"source", "software"}}},
                {"sinks", Json::array({Json{{"type", "plc_tcp"},
                                            {"params", {{"host", "127.0.0.1"}, {"port", plc.port()}, {"timeout_s", 0.5}}}},
                                       Json{{"type", "record"}}})}};
  write_site(site_file, root, io);
  EnvMap env = server_env(site_file, dir.path());
  env["OSTRA_WEIGHTS_DIR"] = (dir / "weights").string();
  Served s({"--port", "0"}, env);
  ASSERT_GT(s.port(), 0) << s.output();

  for (const ProductCase& p : cases) {
    SCOPED_TRACE("product " + p.id);
    if (!p.good.empty()) {  // object_detect and barcode learn nothing: they run untaught
      const auto [tst, taught] = s.call("POST", "/api/products/" + p.id + "/teach", "", {}, 60);
      ASSERT_EQ(tst, 200) << taught.dump() << s.output();
    }
    const auto [sst, started] = s.call("POST", "/api/runtime/start", Json{{"product_id", p.id}}.dump());
    ASSERT_EQ(sst, 200) << started.dump();
    for (int n = 1; n <= kFrames; ++n) trigger_and_wait(s, n);
    const Json status = s.call("GET", "/api/runtime/status").second;
    EXPECT_EQ(status["frames"], kFrames);
    EXPECT_EQ(status["sink_errors"], 0);
    EXPECT_EQ(s.call("POST", "/api/runtime/stop").second["status"], "stopped");

    const auto [lst, logs] = s.call("GET", "/api/products/" + p.id + "/logs?limit=100");
    ASSERT_EQ(lst, 200);
    ASSERT_EQ(logs.size(), static_cast<std::size_t>(kFrames)) << logs.dump();
    for (const Json& line : logs) {
      const int f = line["frame_id"].get<int>();
      EXPECT_EQ(line["verdict"], p.frames[static_cast<std::size_t>(f - 1)].second) << "frame " << f << ": " << line.dump();
      EXPECT_EQ(line["module"], p.module["type"]) << line.dump();
    }
    // The PLC holds the last result: verdict code, score x 1000 (clamped to 16 bits), sequence.
    const Json last = logs.at(0);
    ASSERT_EQ(last["frame_id"], kFrames);
    const std::string verdict = last["verdict"];
    EXPECT_EQ(plc.get_register(100), verdict == "OK" ? 1 : verdict == "NG" ? 2 : 3);
    EXPECT_EQ(plc.get_register(101), static_cast<int>(std::min(65535.0, last["score"].get<double>() * 1000)));
    EXPECT_EQ(plc.get_register(102), kFrames);
  }
  EXPECT_EQ(s.stop(), 0) << s.output();
}

}  // namespace
}  // namespace ostra::e2e
