// The dashboard through an operator's shift in headless Chromium against a real `ostra serve`
// (tests/e2e/dashboard_operator.py does the clicking): results that say why, settings forms
// and I/O values refused with their key, messages beside their buttons at 1366 x 768, alarms and
// the live view, two windows in step, a server restart (alarms kept, then a changed token, Sign
// out), the token's Sign in state and a second tab. Screenshots land in <build>/test-output/dashboard-operator/. Skipped, saying why, only
// when Chromium cannot start here.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "e2e/browser_script.h"
#include "e2e/served.h"

namespace ostra::e2e {
namespace {

const fs::path OUT = fs::path(OSTRA_BINARY_DIR) / "test-output/dashboard-operator";

// Runs the operator script with `args`, bounded; `on_line` sees each line as it comes.
Browser run_operator(const std::vector<std::string>& args, const std::function<void(const std::string&)>& on_line = {}) {
  return run_browser_script("dashboard_operator.py", args, std::chrono::minutes(8), on_line);
}

struct Site {
  test::TempDir dir;
  fs::path site_file = dir / "config/site.yaml";
  fs::path frames = dir / "frames";

  explicit Site(const std::string& io = "") {
    fs::create_directories(frames);
    for (int f = 1; f <= 4; ++f)
      cv::imwrite((frames / ("frame" + std::to_string(f) + ".png")).string(), part_image(0, f == 3));
    test::write_file(site_file, "site:\n  artifacts_dir: " + (dir / "artifacts").string() + "\n" + io);
  }
  std::string url(int port) const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
  std::string camera_io() const {
    return "io:\n  camera:\n    driver: file\n    params:\n      path: " + frames.string() + "\n";
  }
};

TEST(DashboardOperator, AShiftOfRefusalsReasonsAlarmsAndTheLiveView) {
  Site site;
  const fs::path bad_zip = site.dir / "damaged.zip";
  test::write_file(bad_zip, "PK\x03\x04 this is no bundle");
  // Frames quick to read (plain PNG) but slow to judge (blob counting, and the history's JPEG
  // of each ERROR result over 9 million pixels), so a burst of triggers overruns the frame queue.
  const fs::path big = site.dir / "big";
  fs::create_directories(big);
  cv::Mat large;
  cv::resize(part_image(0, true), large, cv::Size(3000, 3000), 0, 0, cv::INTER_NEAREST);
  for (int i = 0; i < 3; ++i) cv::imwrite((big / ("big" + std::to_string(i) + ".png")).string(), large);
  Served s({"--port", "0"}, server_env(site.site_file, site.dir.path()));
  ASSERT_GT(s.port(), 0) << s.output();
  const Browser b = run_operator({"shift", site.url(s.port()), (OUT / "shift").string(), site.frames.string(),
                                  bad_zip.string(), big.string()});
  SKIP_WITHOUT_CHROMIUM(b);
  ASSERT_EQ(b.code, 0) << b.output << "\n--- server ---\n" << s.output();
  for (const char* shot : {"run-alarm-1366.png", "run-alarm-800.png", "products-refusals.png"})
    EXPECT_TRUE(fs::exists(OUT / "shift" / shot)) << shot;
  EXPECT_EQ(s.stop(), 0);
}

TEST(DashboardOperator, TwoWindowsShowTheSameRunWithinASecond) {
  Site site;
  test::write_file(site.dir / "artifacts/products/bottle/product.json",
                   R"({"modules": [{"type": "count", "expected_count": 1, "tolerance": 9}]})");
  test::write_file(site.site_file, test::read_file(site.site_file) + site.camera_io());
  Served s({"--port", "0"}, server_env(site.site_file, site.dir.path()));
  ASSERT_GT(s.port(), 0) << s.output();
  const Browser b = run_operator({"windows", site.url(s.port()), (OUT / "windows").string()});
  SKIP_WITHOUT_CHROMIUM(b);
  ASSERT_EQ(b.code, 0) << b.output << "\n--- server ---\n" << s.output();
  EXPECT_EQ(s.stop(), 0);
}

TEST(DashboardOperator, AServerRestartIsExplainedKeepsItsAlarmsAndAChangedTokenAsksToSignIn) {
  Site site;
  test::write_file(site.dir / "artifacts/products/bottle/product.json",
                   R"({"modules": [{"type": "count", "expected_count": 1, "tolerance": 9}]})");
  test::write_file(site.site_file, test::read_file(site.site_file) + site.camera_io());
  const EnvMap env = server_env(site.site_file, site.dir.path());
  auto s = std::make_unique<Served>(std::vector<std::string>{"--port", "0"}, env);
  const int port = s->port();
  ASSERT_GT(port, 0) << s->output();
  std::atomic<bool> stop_now{false}, restart_now{false}, token_now{false};
  std::thread server_hand;
  std::string server_log;
  // Started again on the same port; the port may linger a moment after the old server.
  const auto start_again = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", std::to_string(port)});
    for (int i = 0; i < 20; ++i) {
      s = std::make_unique<Served>(args, env);
      if (s->port() == port) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  };
  // The script says when; the server is stopped and started again meanwhile, the last time
  // with a token.
  server_hand = std::thread([&] {
    test::wait_until([&] { return stop_now.load(); }, std::chrono::minutes(4));
    if (!stop_now) return;
    s->stop();
    server_log = s->output();
    test::wait_until([&] { return restart_now.load(); }, std::chrono::minutes(2));
    if (!restart_now) return;
    start_again({});
    test::wait_until([&] { return token_now.load(); }, std::chrono::minutes(4));
    if (!token_now) return;
    s->stop();
    server_log += "\n--- second ---\n" + s->output();
    start_again({"--token", "line-7-secret"});
  });
  const Browser b = run_operator({"restart", site.url(port), (OUT / "restart").string(), site.frames.string(),
                                  "line-7-secret"},
                                 [&](const std::string& line) {
                                   if (line == "STOP-NOW") stop_now = true;
                                   if (line == "RESTART-NOW") restart_now = true;
                                   if (line == "RESTART-WITH-TOKEN") token_now = true;
                                 });
  stop_now = true;
  restart_now = true;
  token_now = true;
  server_hand.join();
  SKIP_WITHOUT_CHROMIUM(b);
  ASSERT_EQ(b.code, 0) << b.output << "\n--- first server ---\n" << server_log << "\n--- last ---\n" << s->output();
  for (const char* shot : {"restarted.png", "token-changed.png", "signed-out.png"})
    EXPECT_TRUE(fs::exists(OUT / "restart" / shot)) << shot;
}

TEST(DashboardOperator, EscOnTheTokenPromptLeavesASignInStateAndANewTabNeedsNoToken) {
  Site site;
  test::write_file(site.dir / "artifacts/products/bottle/product.json", R"({"modules": ["anomaly"]})");
  Served s({"--port", "0", "--token", "line-7-secret"}, server_env(site.site_file, site.dir.path()));
  ASSERT_GT(s.port(), 0) << s.output();
  const Browser b = run_operator({"token", site.url(s.port()), (OUT / "token").string(), "line-7-secret"});
  SKIP_WITHOUT_CHROMIUM(b);
  ASSERT_EQ(b.code, 0) << b.output << "\n--- server ---\n" << s.output();
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
}  // namespace ostra::e2e
