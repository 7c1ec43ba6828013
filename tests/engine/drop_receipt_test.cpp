// A drop-folder file is the only copy of a part's picture: it goes (deleted or moved) only once
// the part's history line is written. When the history cannot be written, the files stay for
// the next run and the history's alarm says why, while the run status goes on counting.
#include <gtest/gtest.h>

#include "engine/line_fixture.h"

namespace ostra::runtime {
namespace {

namespace fs = std::filesystem;

TEST(DropReceipt, AFileStaysInTheFolderWhenItsHistoryLineCouldNotBeWritten) {
  test::Line line;
  const fs::path drop = line.dir / "drop";
  test::write_frames(line.dir / "staging", {10, 250});
  fs::create_directories(drop);
  for (const char* name : {"img00.png", "img01.png"}) fs::rename(line.dir / "staging" / name, drop / name);
  line.add_product("widget", Json{{"modules", {"test_bright"}}});
  // The history folder cannot be made: a file stands where it belongs.
  test::write_file(line.root / "products/widget/logs", "not a folder");
  Json io = line.site_io();
  io["camera"] = {{"driver", "drop_folder"},
                  {"params", {{"path", drop.string()}, {"after", "delete"}, {"ready_policy", "none"}, {"poll_ms", 10}}}};
  auto engine = line.engine(io);
  engine->start("widget");
  engine->fire(nullptr);
  engine->fire(nullptr);
  ASSERT_TRUE(test::wait_inspected(*engine, 2)) << engine->status().dump();
  const Json st = engine->status();
  EXPECT_EQ(st["inspected"], 2);
  EXPECT_EQ(st["deliveries"][0]["failed"], 2) << st.dump();
  bool alarmed = false;
  for (const auto& a : st["alarms"])
    if (a["kind"] == "sink_failing" && a["sink"]["type"] == "record")
      alarmed = a["message"].get<std::string>().starts_with("the history (record) did not record 2 results");
  EXPECT_TRUE(alarmed) << st["alarms"].dump();
  engine->stop();
  EXPECT_TRUE(fs::exists(drop / "img00.png"));
  EXPECT_TRUE(fs::exists(drop / "img01.png"));
}

}  // namespace
}  // namespace ostra::runtime
