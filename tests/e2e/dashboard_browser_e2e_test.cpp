// The dashboard in headless Chromium against a real `ostra serve` and a fake PLC on loopback:
// an operator's whole line (tests/e2e/dashboard_browser.py does the clicking), and the token
// prompt. Screenshots land in <build>/test-output/dashboard/. Skipped, saying why, only when
// Chromium cannot start here.
#include <gtest/gtest.h>

#include "e2e/browser_script.h"
#include "e2e/served.h"
#include "ostra/io/sink/modbus_sim.h"

namespace ostra::e2e {
namespace {

const fs::path OUT = fs::path(OSTRA_BINARY_DIR) / "test-output/dashboard";

Browser run_browser(const std::vector<std::string>& args) {
  return run_browser_script("dashboard_browser.py", args, std::chrono::minutes(6));
}

TEST(DashboardBrowser, AnOperatorRunsTheLineFromThePage) {
  test::TempDir dir;
  const fs::path site_file = dir / "config/site.yaml";
  const fs::path frames = dir / "frames", good = dir / "good";
  fs::create_directories(frames);
  fs::create_directories(good);
  for (int i = 0; i < 10; ++i) cv::imwrite((good / ("sample" + std::to_string(i) + ".png")).string(), part_image(i - 4, false));
  for (int f = 1; f <= 8; ++f)
    cv::imwrite((frames / ("frame" + std::to_string(f) + ".png")).string(), part_image(f % 4 - 2, f == 3 || f == 6));
  io::ModbusServerSim plc("127.0.0.1", 0, 1);
  plc.start();
  test::write_file(site_file, "site:\n  artifacts_dir: " + (dir / "artifacts").string() + "\n");
  Served s({"--port", "0"}, server_env(site_file, dir.path()));
  ASSERT_GT(s.port(), 0) << s.output();

  const Browser b = run_browser({"line", "http://127.0.0.1:" + std::to_string(s.port()) + "/", (OUT / "line").string(),
                                 frames.string(), good.string(), std::to_string(plc.port())});
  SKIP_WITHOUT_CHROMIUM(b);
  ASSERT_EQ(b.code, 0) << b.output << "\n--- server ---\n" << s.output();
  EXPECT_EQ(plc.get_register(100), 1);  // frame 8 is a good part: OK
  EXPECT_EQ(plc.get_register(102), 8);  // the eighth result
  for (const char* shot : {"products.png", "io.png", "run.png"}) EXPECT_TRUE(fs::exists(OUT / "line" / shot)) << shot;
  // The I/O screen saved the camera and the output into the site file.
  const std::string site = test::read_file(site_file);
  EXPECT_NE(site.find(frames.string()), std::string::npos) << site;
  EXPECT_NE(site.find("plc_tcp"), std::string::npos) << site;
  EXPECT_FALSE(fs::exists(dir / "artifacts/products/bottle/logs/results.jsonl"));  // cleared
  EXPECT_TRUE(fs::exists(dir / "artifacts/products/bottle-copy/product.json"));    // imported
  EXPECT_EQ(s.stop(), 0);
}

TEST(DashboardBrowser, WithATokenThePageAsksForItBeforeAnyData) {
  test::TempDir dir;
  const fs::path site_file = dir / "config/site.yaml";
  test::write_file(dir / "artifacts/products/bottle/product.json", R"({"modules": ["anomaly"]})");
  test::write_file(site_file, "site:\n  artifacts_dir: " + (dir / "artifacts").string() + "\n");
  Served s({"--port", "0", "--token", "line-7-secret"}, server_env(site_file, dir.path()));
  ASSERT_GT(s.port(), 0) << s.output();

  const Browser b = run_browser({"token", "http://127.0.0.1:" + std::to_string(s.port()) + "/",
                                 (OUT / "token").string(), "line-7-secret"});
  SKIP_WITHOUT_CHROMIUM(b);
  ASSERT_EQ(b.code, 0) << b.output << "\n--- server ---\n" << s.output();
  EXPECT_TRUE(fs::exists(OUT / "token/token.png"));
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
}  // namespace ostra::e2e
