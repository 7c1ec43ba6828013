// The drop-folder camera behind a real `ostra serve`: files are disposed of only after their
// results, and a run stopped over HTTP with files queued leaves them for the next run.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/served.h"

namespace ostra::e2e {
namespace {

// Names come back sorted because directory iteration has no set order, so callers can compare them
// with a fixed list. The error_code overload turns a folder that does not exist into an empty
// result, not an exception. Subfolders such as _processed are left out.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DropFolderEndToEnd, AStopOverHttpLeavesTheQueuedFilesInTheFolder) {
  for (const std::string after : {"delete", "move"}) {
    SCOPED_TRACE(after);
    test::TempDir dir;
    const fs::path root = dir / "artifacts";
    const fs::path drop = dir / "drop";
    const fs::path site_file = dir / "config/site.yaml";
    test::write_file(root / "products/widget/product.json", Json{{"modules", {"anomaly"}}}.dump());
    fs::create_directories(drop);
    fs::create_directories(dir / "staging");
    for (int i = 1; i <= 8; ++i) {
      const std::string name = "f" + std::to_string(i) + ".png";
      cv::imwrite((dir / "staging" / name).string(), part_image(i, false));
      fs::rename(dir / "staging" / name, drop / name);  // each appears complete
    }
    // max_queue equals the eight files written above, so the whole folder fits in the queue before
    // the first trigger.
    const Json io{{"camera", {{"driver", "drop_folder"},
                              {"params", {{"path", drop.string()}, {"after", after}, {"ready_policy", "none"},
                                          {"poll_ms", 10}, {"max_queue", 8}}}}},
                  {"trigger", {{"source", "software"}}},
                  {"sinks", Json::array({Json{{"type", "record"}}})}};
    write_site(site_file, root, io);
    Served s({"--port", "0", "--log-level", "debug"}, server_env(site_file, dir.path()));
    ASSERT_GT(s.port(), 0) << s.output();

    const auto [sst, started] = s.call("POST", "/api/runtime/start", R"({"product_id": "widget"})");
    ASSERT_EQ(sst, 200) << started.dump() << s.output();
    // Every file read and queued before the parts come, so the count below is exact.
    ASSERT_TRUE(test::wait_until([&] {
      const std::string out = s.output();
      std::size_t n = 0;
      // Counts the matches of "queued " in the whole log so far, stepping one character past each
      // hit. The "queued frames left" message also matches, but it is waited for only after the
      // stop, so it cannot inflate this count.
      for (std::size_t at = out.find("queued "); at != std::string::npos; at = out.find("queued ", at + 1)) ++n;
      return n >= 8;
    }, std::chrono::seconds(20))) << s.output();
    trigger_and_wait(s, 1);
    trigger_and_wait(s, 2);
    const auto [stst, stopped] = s.call("POST", "/api/runtime/stop");
    ASSERT_EQ(stst, 200) << stopped.dump();
    EXPECT_EQ(stopped["status"], "stopped");

    // Two triggers consumed f1 and f2; the other six were queued but never judged, so they must
    // still be in the folder under their own names.
    EXPECT_EQ(files_in(drop), (std::vector<std::string>{"f3.png", "f4.png", "f5.png", "f6.png", "f7.png", "f8.png"}));
    // With "move" the two judged files land here. With "delete" the count is 0 whether or not the
    // subfolder exists.
    EXPECT_EQ(files_in(drop / "_processed").size(), after == "move" ? 2u : 0u);
    // The log line may arrive after the HTTP answer, so it is polled for: 8 queued less 2 judged
    // gives 6.
    ASSERT_TRUE(test::wait_until([&] { return s.output().find("6 queued frames left in the folder") != std::string::npos; },
                                 std::chrono::seconds(5)))
        << s.output();
    const auto [lst, logs] = s.call("GET", "/api/products/widget/logs?limit=100");
    ASSERT_EQ(lst, 200);
    EXPECT_EQ(logs.size(), 2u) << logs.dump();
    EXPECT_EQ(s.stop(), 0) << s.output();
  }
}

}  // namespace
}  // namespace ostra::e2e
