#include "ostra/io/factory.h"

#include <gtest/gtest.h>

#include "ostra/io/camera/drop_folder.h"
#include "ostra/io/camera/replay_camera.h"
#include "ostra/io/camera/stream_camera.h"

namespace ostra::io {
namespace {

TEST(BuildCamera, DriverKeysGiveUnopenedCamerasWithTheirParams) {
  struct Case { Json config; std::string name; };
  const Case cases[] = {
      {Json{{"camera", {{"driver", "file"}, {"params", {{"path", "/x"}}}}}}, "ReplayCamera"},
      {Json{{"camera", {{"driver", "opencv"}, {"params", {{"path", "/x"}}}}}}, "StreamCamera"},
      {Json{{"camera", {{"driver", "drop_folder"}, {"params", {{"path", "/x"}}}}}}, "DropFolderCamera"},
      // Built without a producer, a device or the GenICam plug-in: those are open()'s.
      {Json{{"camera", {{"driver", "harvester"}, {"params", {{"path", "/x"}}}}}}, "GentlCamera"},
  };
  for (const auto& c : cases) {
    auto cam = build_camera(c.config);
    ASSERT_TRUE(cam);
    EXPECT_EQ(cam->name(), c.name);
    EXPECT_FALSE(cam->is_open());
    EXPECT_EQ(cam->params.snapshot(), (Json{{"path", "/x"}}));
  }
  for (const Json& bare : {Json::object(), Json{{"camera", nullptr}}, Json{{"camera", {{"params", nullptr}}}}}) {
    auto cam = build_camera(bare);
    EXPECT_EQ(cam->name(), "ReplayCamera") << bare.dump();
    EXPECT_EQ(cam->params.snapshot(), Json::object());
  }
}

TEST(BuildCamera, Refusals) {
  try {
    build_camera(Json{{"camera", {{"driver", "usb"}}}});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "unknown camera driver 'usb'. known: 'harvester', 'file', 'opencv', 'drop_folder'");
  }
  EXPECT_THROW(build_camera(Json{{"camera", {{"driver", "file"}, {"params", "path=/x"}}}}), ValueError);
  EXPECT_THROW(build_camera(Json{{"camera", "file"}}), ValueError);
  EXPECT_THROW(build_camera(Json::array()), ValueError);
}

}  // namespace
}  // namespace ostra::io
