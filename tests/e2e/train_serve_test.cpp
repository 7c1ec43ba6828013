// A training running under `ostra serve` when the operator presses Ctrl+C: the server ends the
// training program's whole process group before it exits. Run from a copy of the binary in a
// temporary installation folder, whose share/ostra/data/ holds the stand-in as the training program; the
// interpreter is a small script that answers the runtime check and runs the program otherwise.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "e2e/served.h"
#include "ostra/inspection/modules/vazud/jobs.h"

namespace ostra::e2e {
namespace {

TEST(TrainingUnderServe, CtrlCEndsTheTrainingsWholeGroup) {
  test::TempDir dir;
  std::error_code ec;
  const auto space = fs::space(dir.path(), ec);
  if (ec || space.available < vazud::jobs::DISK_NEED_BYTES)
    GTEST_SKIP() << "the training check needs 3 GiB free where the training cache lies; "
                 << dir.path() << " has " << (ec ? 0 : space.available) << " bytes";

  const fs::path inst = dir / "inst";
  fs::create_directories(inst / "share/ostra/data/vazud/_train");
  fs::create_directories(inst / "bin");
  fs::copy_file(ostra_bin(), inst / "bin/ostra");
  fs::copy_file(std::string(OSTRA_TOOLS_SOURCE_DIR) + "/stand_in_child.sh", inst / "share/ostra/data/vazud/_train/vazud_train_entry");
  const fs::path python = dir / "python";
  test::write_file(python,
                   "#!/bin/sh\n"
                   "if [ \"$1\" = -c ]; then\n"
                   "  echo '{\"missing\": [], \"runtime\": \"ok\", \"cuda\": true, \"free\": 25769803776, "
                   "\"total\": 25769803776, \"name\": \"stand-in GPU\"}'\n"
                   "  exit 0\n"
                   "fi\n"
                   "exec /bin/sh \"$@\"\n");
  fs::permissions(python, fs::perms::owner_all);
  fs::create_directories(dir / "assets");

  const fs::path root = dir / "artifacts";
  test::write_file(root / "products/widget/product.json", R"({"modules": ["anomaly"]})");
  fs::create_directories(root / "products/widget/good");
  for (int i = 0; i < 16; ++i)
    cv::imwrite((root / "products/widget/good" / ("g" + std::to_string(10 + i) + ".png")).string(), part_image(i, false));
  const fs::path site = dir / "config/site.yaml";
  test::write_file(site, "site:\n  artifacts_dir: " + root.string() + "\n");

  const fs::path pids = dir / "pids";
  EnvMap env = server_env(site, dir.path());
  env["OSTRA_PYTHON"] = python.string();
  for (const char* var : {"OSTRA_VAZUD_SAM_DIR", "OSTRA_VAZUD_TEACHER", "OSTRA_VAZUD_IMAGENET", "OSTRA_VAZUD_CKPT"})
    env[var] = (dir / "assets").string();
  env["STAND_IN_SCENARIO"] = "ignore_term";
  env["STAND_IN_PIDS"] = pids.string();
  env["STAND_IN_SLEEP"] = "60";
  env["TMPDIR"] = dir.path().string();
  Served s({"--port", "0"}, env, (inst / "bin/ostra").string());
  ASSERT_GT(s.port(), 0) << s.output();

  const auto [st, job] = s.call("POST", "/api/products/widget/vazud/train", "{}");
  ASSERT_EQ(st, 200) << job.dump() << s.output();
  EXPECT_EQ(job["n_good"], 16);
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(pids); }, std::chrono::seconds(20))) << s.output();
  pid_t leader = 0, grandchild = 0;
  std::ifstream(pids) >> leader >> grandchild;
  ASSERT_GT(grandchild, 0);

  EXPECT_TRUE(s.stop(SIGINT).has_value()) << "the server did not exit" << s.output();
  EXPECT_TRUE(test::wait_until([&] { return ::kill(leader, 0) != 0 && ::kill(grandchild, 0) != 0; },
                               std::chrono::seconds(20)))
      << "a member of the training's group outlived the server";
}

}  // namespace
}  // namespace ostra::e2e
