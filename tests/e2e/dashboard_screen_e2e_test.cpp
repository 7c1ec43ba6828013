// The Run screen in headless Chromium against a real `ostra serve` (tests/e2e/dashboard_screen.py
// does the looking): signed out it shows no live figure while the line runs on, and a changed
// token is asked for as such; triggers that found no run are counted, shown and alarmed until a
// start; an alarm from before a restart is checked again by the new run's frames; the viewer,
// the put-back note and the view at 200 % zoom. Screenshots land in
// <build>/test-output/dashboard-screen/. Skipped, saying why, only when Chromium cannot start.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "e2e/browser_script.h"
#include "e2e/served.h"

namespace ostra::e2e {
namespace {

const fs::path OUT = fs::path(OSTRA_BINARY_DIR) / "test-output/dashboard-screen";

Browser run_screen(const std::vector<std::string>& args, const std::function<void(const std::string&)>& on_line = {}) {
  return run_browser_script("dashboard_screen.py", args, std::chrono::minutes(6), on_line);
}

// A product "bottle" judged by counting blobs (quick, nothing to teach) from four replay frames
// on the software trigger.
struct Site {
  test::TempDir dir;
  fs::path site_file = dir / "config/site.yaml";
  fs::path frames = dir / "frames";

  Site() {
    fs::create_directories(frames);
    for (int f = 1; f <= 4; ++f)
      cv::imwrite((frames / ("frame" + std::to_string(f) + ".png")).string(), part_image(0, f == 3));
    test::write_file(dir / "artifacts/products/bottle/product.json",
                     R"({"modules": [{"type": "count", "expected_count": 1, "tolerance": 9}]})");
    test::write_file(site_file, "site:\n  artifacts_dir: " + (dir / "artifacts").string() +
                                    "\nio:\n  camera:\n    driver: file\n    params:\n      path: " +
                                    frames.string() + "\n");
  }
  std::string url(int port) const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

// Drives one scripted server restart: `script` prints `when` and the server is stopped (at once
// with `stop_first`, else the line is a plain restart) and started again on the same port with
// `args`. Bounded: the script's own limit ends it all.
class Restarts {
 public:
  Restarts(const EnvMap& env, std::vector<std::string> args) : env_(env) {
    s_ = std::make_unique<Served>(std::move(args), env_);
    port_ = s_->port();
  }
  ~Restarts() {
    release();
    if (hand_.joinable()) hand_.join();
  }
  int port() const { return port_; }
  Served& server() { return *s_; }
  std::string log() const { return log_; }

  // On `stop_line` the server stops; on `start_line` it starts again with `args`.
  void on(const std::string& stop_line, const std::string& start_line, std::vector<std::string> args) {
    stop_line_ = stop_line;
    start_line_ = start_line;
    hand_ = std::thread([this, args] {
      test::wait_until([&] { return stop_.load(); }, std::chrono::minutes(5));
      if (!stop_) return;
      s_->stop();
      log_ = s_->output();
      test::wait_until([&] { return start_.load(); }, std::chrono::minutes(2));
      if (!start_ || released_) return;
      std::vector<std::string> again = args;
      again.insert(again.begin(), {"--port", std::to_string(port_)});
      for (int i = 0; i < 20; ++i) {  // the port may linger a moment after the old server
        s_ = std::make_unique<Served>(again, env_);
        if (s_->port() == port_) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
  }
  void line(const std::string& l) {
    if (l == stop_line_) stop_ = true;
    if (l == start_line_) stop_ = start_ = true;
  }
  // The script ended: nothing more is waited for.
  void release() {
    released_ = true;
    stop_ = start_ = true;
  }
  void join() {
    release();
    if (hand_.joinable()) hand_.join();
  }

 private:
  EnvMap env_;
  std::unique_ptr<Served> s_;
  int port_ = 0;
  std::string stop_line_, start_line_, log_;
  std::atomic<bool> stop_{false}, start_{false}, released_{false};
  std::thread hand_;
};

TEST(DashboardScreen, SignedOutShowsNoLiveFigureAndAChangedTokenIsAskedForAsSuch) {
  Site site;
  Restarts r(server_env(site.site_file, site.dir.path()), {"--port", "0", "--token", "line-7-secret"});
  ASSERT_GT(r.port(), 0) << r.server().output();
  r.on("RESTART-NEW-TOKEN", "RESTART-NEW-TOKEN", {"--token", "line-8-secret"});
  const Browser b = run_screen({"signedout", site.url(r.port()), (OUT / "signedout").string(), "line-7-secret",
                                "line-8-secret"},
                               [&](const std::string& l) { r.line(l); });
  r.join();
  SKIP_WITHOUT_CHROMIUM(b);
  ASSERT_EQ(b.code, 0) << b.output << "\n--- first server ---\n" << r.log() << "\n--- last ---\n" << r.server().output();
  EXPECT_TRUE(fs::exists(OUT / "signedout/signed-out-live.png"));
}

TEST(DashboardScreen, TriggersWithNoRunAreCountedShownAndAlarmedUntilAStart) {
  Site site;
  Served s({"--port", "0"}, server_env(site.site_file, site.dir.path()));
  ASSERT_GT(s.port(), 0) << s.output();
  const Browser b = run_screen({"norun", site.url(s.port()), (OUT / "norun").string()});
  SKIP_WITHOUT_CHROMIUM(b);
  ASSERT_EQ(b.code, 0) << b.output << "\n--- server ---\n" << s.output();
  EXPECT_TRUE(fs::exists(OUT / "norun/zoom-200.png"));
  EXPECT_EQ(s.stop(), 0);
}

TEST(DashboardScreen, AnAlarmFromBeforeARestartIsCheckedByTheNewRunsFrames) {
  Site site;
  Restarts r(server_env(site.site_file, site.dir.path()), {"--port", "0"});
  ASSERT_GT(r.port(), 0) << r.server().output();
  r.on("STOP-NOW", "RESTART-NOW", {});
  const Browser b = run_screen({"restart", site.url(r.port()), (OUT / "restart").string(), site.frames.string()},
                               [&](const std::string& l) { r.line(l); });
  r.join();
  SKIP_WITHOUT_CHROMIUM(b);
  ASSERT_EQ(b.code, 0) << b.output << "\n--- first server ---\n" << r.log() << "\n--- last ---\n" << r.server().output();
}

}  // namespace
}  // namespace ostra::e2e
