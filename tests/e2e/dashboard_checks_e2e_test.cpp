// The dashboard's second pass in headless Chromium against a real `ostra serve`
// (tests/e2e/dashboard_checks.py does the clicking): number fields refused beside the field with
// the stored files unchanged, unsaved edits kept, lists kept fresh, Enter, keyboard and contrast;
// clicks while signed out forgotten; alarms kept by the server across a reload and a second
// window, a PLC outage traced to its results, the live view above the fold at 150 %; yield with
// drops and parts per minute over the last minute; modules without their weights marked where
// they are offered, captures that go through the replay's folder, the scores seen at teaching.
// Screenshots land in <build>/test-output/dashboard-checks/. Skipped, saying why, only when
// Chromium cannot start.
#include <gtest/gtest.h>

#include "e2e/browser_script.h"
#include "e2e/served.h"

namespace ostra::e2e {
namespace {

const fs::path OUT = fs::path(OSTRA_BINARY_DIR) / "test-output/dashboard-checks";

Browser run_checks(const std::vector<std::string>& args) {
  return run_browser_script("dashboard_checks.py", args, std::chrono::minutes(8));
}

// A site whose camera replays `frames` (four part images, the third a defect) and whose
// products are `products` ({id, product.json text}).
struct Site {
  test::TempDir dir;
  fs::path site_file = dir / "config/site.yaml";
  fs::path artifacts = dir / "artifacts";
  fs::path frames = dir / "frames";

  using Products = std::vector<std::pair<std::string, std::string>>;

  explicit Site(const Products& products) {
    fs::create_directories(frames);
    for (int f = 1; f <= 4; ++f)
      cv::imwrite((frames / ("frame" + std::to_string(f) + ".png")).string(), part_image(0, f == 3));
    for (const auto& [id, definition] : products) test::write_file(artifacts / "products" / id / "product.json", definition);
    test::write_file(site_file, "site:\n  artifacts_dir: " + artifacts.string() + "\nio:\n  camera:\n    driver: file\n" +
                                    "    params:\n      path: " + frames.string() + "\n");
  }
  std::string url(int port) const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

const char* COUNT_ONLY = R"({"modules": [{"type": "count", "expected_count": 1, "tolerance": 9}]})";

TEST(DashboardChecks, WhatIsTypedIsSavedEditsStayListsFollowAndRowsOpenByKeyboard) {
  Site site(Site::Products{{"caps", R"({"modules": [{"type": "anomaly", "threshold": 0.5}, {"type": "count", "expected_count": 1, "tolerance": 1}]})"},
             {"plain", COUNT_ONLY}});
  const fs::path good = site.dir / "good", drop = site.dir / "drop";
  fs::create_directories(good);
  fs::create_directories(drop);
  for (int i = 0; i < 4; ++i) cv::imwrite((good / ("good" + std::to_string(i) + ".png")).string(), part_image(i - 2, false));
  EnvMap env = server_env(site.site_file, site.dir.path());
  env["OSTRA_WEIGHTS_DIR"] = (site.dir / "weights").string();  // none: the weights modules are marked
  Served s({"--port", "0"}, env);
  ASSERT_GT(s.port(), 0) << s.output();
  const Browser b = run_checks({"forms", site.url(s.port()), (OUT / "forms").string(), site.artifacts.string(),
                                site.site_file.string(), good.string(), drop.string(), site.frames.string()});
  SKIP_WITHOUT_CHROMIUM(b);
  ASSERT_EQ(b.code, 0) << b.output << "\n--- server ---\n" << s.output();
  EXPECT_EQ(s.stop(), 0);
}

TEST(DashboardChecks, AClickWhileSignedOutIsForgottenNotCarriedOutAtTheNextSignIn) {
  Site site(Site::Products{{"bottle", COUNT_ONLY}});
  Served s({"--port", "0", "--token", "line-7-secret"}, server_env(site.site_file, site.dir.path()));
  ASSERT_GT(s.port(), 0) << s.output();
  const Browser b = run_checks({"signedout", site.url(s.port()), (OUT / "signedout").string(), "line-7-secret"});
  SKIP_WITHOUT_CHROMIUM(b);
  ASSERT_EQ(b.code, 0) << b.output << "\n--- server ---\n" << s.output();
  EXPECT_EQ(s.stop(), 0);
}

TEST(DashboardChecks, AlarmsKeptByTheServerAndAPlcOutageTracedToItsResults) {
  Site site(Site::Products{{"bad", R"({"modules": ["anomaly"]})"}});  // never taught: every part is ERROR
  Served s({"--port", "0"}, server_env(site.site_file, site.dir.path()));
  ASSERT_GT(s.port(), 0) << s.output();
  const Browser b = run_checks({"alarms", site.url(s.port()), (OUT / "alarms").string(), site.artifacts.string(),
                                site.frames.string(), ostra_bin()});
  SKIP_WITHOUT_CHROMIUM(b);
  ASSERT_EQ(b.code, 0) << b.output << "\n--- server ---\n" << s.output();
  EXPECT_EQ(s.stop(), 0);
}

TEST(DashboardChecks, YieldCountsDropsAndPartsPerMinuteIsTheLastMinute) {
  // Frames quick to read but slow to judge (over 9 million pixels), so a burst of triggers
  // overruns the frame queue; the small frames keep pace with 2 parts a second.
  Site site(Site::Products{{"slow", R"({"modules": [{"type": "barcode", "min_codes": 0}, {"type": "count", "expected_count": 1, "tolerance": 99}]})"},
             {"quick", COUNT_ONLY}});
  const fs::path big = site.dir / "big";
  fs::create_directories(big);
  cv::Mat large;
  cv::resize(part_image(0, true), large, cv::Size(3000, 3000), 0, 0, cv::INTER_NEAREST);
  for (int i = 0; i < 3; ++i) cv::imwrite((big / ("big" + std::to_string(i) + ".png")).string(), large);
  Served s({"--port", "0"}, server_env(site.site_file, site.dir.path()));
  ASSERT_GT(s.port(), 0) << s.output();
  const Browser b = run_checks({"figures", site.url(s.port()), (OUT / "figures").string(), big.string(), site.frames.string()});
  SKIP_WITHOUT_CHROMIUM(b);
  ASSERT_EQ(b.code, 0) << b.output << "\n--- server ---\n" << s.output();
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
}  // namespace ostra::e2e
