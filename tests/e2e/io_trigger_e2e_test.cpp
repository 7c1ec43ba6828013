// `ostra io trigger` against a real `ostra serve` running a product on the software trigger:
// the default route reaches the server's trigger, and one more inspection lands in the history.
#include <gtest/gtest.h>

#include "e2e/served.h"

namespace ostra::e2e {
namespace {

// The product is taught and started over HTTP, then the command runs as a process of its own
// against the same server. The temporary folder is new, so the history starts empty and a single
// line proves the single trigger.
TEST(IoTriggerEndToEnd, OneTriggerIsOneMoreHistoryLine) {
  test::TempDir dir;
  const fs::path root = dir / "artifacts";
  write_bottle(root);
  fs::create_directories(dir / "frames");
  cv::imwrite((dir / "frames/frame01.png").string(), part_image(0, false));
  const Json io{{"camera", {{"driver", "file"}, {"params", {{"path", (dir / "frames").string()}}}}},
                {"trigger", {{"source", "software"}}},
                {"sinks", Json::array({Json{{"type", "record"}}})}};
  const fs::path site_file = dir / "config/site.yaml";
  write_site(site_file, root, io);

  Served s({"--port", "0"}, server_env(site_file, dir.path()));
  ASSERT_GT(s.port(), 0) << s.output();
  ASSERT_EQ(s.call("POST", "/api/products/bottle/teach", "", {}, 120).first, 200) << s.output();
  ASSERT_EQ(s.call("POST", "/api/runtime/start", R"({"product_id": "bottle"})").first, 200) << s.output();

  const std::string url = "http://127.0.0.1:" + std::to_string(s.port());
  std::string out;
  // OSTRA_TOKEN is unset so that a token in the developer's shell does not reach the command; this
  // server is started without one. The error stream is folded into the output, so a stray warning
  // would also break the exact comparison below.
  ASSERT_EQ(test::run_command("env -u OSTRA_TOKEN " + ostra_bin() + " io trigger --url " + url +
                                  " --meta batch=A7 --meta count=3 --meta ok=true 2>&1",
                              &out),
            0)
      << out;
  EXPECT_EQ(out, "[ok] triggered  " + url + "/runtime/trigger\n");
  // The history is polled because the command may return before the result is written.
  EXPECT_TRUE(test::wait_until(
      [&] { return s.call("GET", "/api/products/bottle/logs?limit=10").second.size() == 1; },
      std::chrono::seconds(20)))
      << s.call("GET", "/api/products/bottle/logs?limit=10").second.dump();
  EXPECT_EQ(s.stop(), 0) << s.output();
}

}  // namespace
}  // namespace ostra::e2e
