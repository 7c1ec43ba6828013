// A preview running under `ostra serve` when the operator presses Ctrl+C: the server ends the
// preview's whole process group before it exits. Run from a copy of the binary in a temporary
// installation folder, whose share/ostra/data/ holds the stand-in as the preview program.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "e2e/served.h"

namespace ostra::e2e {
namespace {

TEST(PreviewUnderServe, CtrlCEndsThePreviewsWholeGroup) {
  test::TempDir dir;
  const fs::path inst = dir / "inst";
  fs::create_directories(inst / "share/ostra/data/vazud/_train/logic");
  fs::create_directories(inst / "bin");
  fs::copy_file(ostra_bin(), inst / "bin/ostra");
  fs::copy_file(std::string(OSTRA_TOOLS_SOURCE_DIR) + "/stand_in_child.sh",
                inst / "share/ostra/data/vazud/_train/logic/preview_segmentation");

  const fs::path root = dir / "artifacts";
  test::write_file(root / "products/widget/product.json", R"({"modules": ["anomaly"]})");
  fs::create_directories(root / "products/widget/good");
  cv::imwrite((root / "products/widget/good/g.png").string(), part_image(0, false));
  const fs::path site = dir / "config/site.yaml";
  test::write_file(site, "site:\n  artifacts_dir: " + root.string() + "\n");

  const fs::path pids = dir / "pids";
  EnvMap env = server_env(site, dir.path());
  env["OSTRA_PYTHON"] = "/bin/sh";
  env["STAND_IN_SCENARIO"] = "ignore_term";
  env["STAND_IN_PIDS"] = pids.string();
  env["STAND_IN_SLEEP"] = "60";
  Served s({"--port", "0"}, env, (inst / "bin/ostra").string());
  ASSERT_GT(s.port(), 0) << s.output();

  const auto [st, job] = s.call("POST", "/api/products/widget/vazud/preview", R"({"prompt": "scratch"})");
  ASSERT_EQ(st, 200) << job.dump() << s.output();
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(pids); }, std::chrono::seconds(20))) << s.output();
  pid_t leader = 0, grandchild = 0;
  std::ifstream(pids) >> leader >> grandchild;
  ASSERT_GT(grandchild, 0);

  EXPECT_TRUE(s.stop(SIGINT).has_value()) << "the server did not exit" << s.output();
  EXPECT_TRUE(test::wait_until([&] { return ::kill(leader, 0) != 0 && ::kill(grandchild, 0) != 0; },
                               std::chrono::seconds(20)))
      << "a member of the preview's group outlived the server";
}

}  // namespace
}  // namespace ostra::e2e
