// The GenICam camera where no device is involved: a closed camera, the failures of an opening
// before any device is reached, the device listing's reasons, and the time-out test. The
// camera on a producer is tested in gentl_camera_fake_test.cpp.
#include "ostra/io/camera/gentl/gentl_camera.h"

#include <gtest/gtest.h>

#include "ostra/core/logging.h"
#include "ostra/io/camera/gentl/consumer.h"
#include "ostra/io/camera/gentl/plugin.h"
#include "support/support.h"

namespace ostra::io::gentl {
namespace {

using test::ScopedEnv;
using test::TempDir;

TEST(GentlTimeout, ByTypeNameOrText) {
  struct Case {
    const char* type;
    const char* text;
    bool timeout;
  };
  const Case cases[] = {
      {"TimeoutException", "EventGetData: (GC_ERR_TIMEOUT)", true},
      {"TIMEOUTError", "x", true},
      {"GenTLException", "wait TimeOut reached", true},
      {"GenTLException", "the read Timed Out", true},
      {"GenTLException", "device removed", false},
      {"TimedOutError", "device removed", false},  // "timed out" counts only in the text
  };
  for (const auto& c : cases) EXPECT_EQ(detail::is_timeout(c.type, c.text), c.timeout) << c.type << " / " << c.text;
  EXPECT_EQ(detail::error_type_name(GenTLError(-1011, "EventGetData", "")), "TimeoutException");
  EXPECT_EQ(detail::error_type_name(GenTLError(-1005, "IFOpenDevice", "")), "AccessDeniedException");
  EXPECT_EQ(detail::error_type_name(ValueError("x")), "ostra::ValueError");
}

// A camera that never opened: nothing reaches a consumer, and every node or frame call says
// what to do.
TEST(GentlCameraClosed, CallsThatNeedTheCameraSayOpenFirst) {
  GentlCamera cam(Json{{"serial", "123"}});
  EXPECT_EQ(cam.name(), "GentlCamera");
  EXPECT_FALSE(cam.is_open());
  EXPECT_EQ(cam.trigger_mode(), TriggerMode::CONTINUOUS);
  EXPECT_EQ(cam.privilege(), std::nullopt);
  EXPECT_EQ(cam.device_info(), Json::object());
  EXPECT_EQ(cam.node_pixel_format(), std::nullopt);
  const std::string first = "GentlCamera: call open() first";
  EXPECT_EQ(test::error_text([&] { cam.grab_frame(); }), first);
  EXPECT_EQ(test::error_text([&] { cam.wait_frame(0.01); }), first);
  EXPECT_EQ(test::error_text([&] { cam.set_node("Width", 640); }), first);  // also without `required`
  EXPECT_EQ(test::error_text([&] { cam.execute_node("TriggerSoftware"); }), first);
  EXPECT_EQ(test::error_text([&] { cam.node_map(); }), first);
  // A mode set while closed is only remembered.
  cam.set_trigger_mode(TriggerMode::SOFTWARE);
  EXPECT_EQ(cam.trigger_mode(), TriggerMode::SOFTWARE);
  cam.close();
  cam.close();
  EXPECT_FALSE(cam.is_open());
  EXPECT_EQ(cam.trigger_mode(), TriggerMode::SOFTWARE);
}

// Failures of an opening before a device is reached, each with its message, and the camera
// left closed.
TEST(GentlCameraOpen, FailsBeforeAnyDeviceWithTheCause) {
  TempDir dir;
  test::write_file(dir / "empty/readme.txt", "no producers here");
  for (const char* name : {"a.cti", "b.cti", "c.cti"}) test::write_file(dir / "broken" / name, "not a library");
  ScopedEnv no_env("GENICAM_GENTL64_PATH", std::nullopt);

  {
    // The plug-in is looked for first, before any producer.
    ScopedEnv plugin("OSTRA_GENICAM_PLUGIN", (dir / "empty").string());
    GentlCamera cam(Json{{"cti_path", (dir / "broken").string()}});
    const std::string text = test::error_text([&] { cam.open(); });
    EXPECT_EQ(text, plugin_missing_reason() + " (to work without a camera, set camera.driver to file or drop_folder)");
    EXPECT_FALSE(cam.is_open());
  }
  {
    GentlCamera cam(Json{{"cti_path", (dir / "empty").string()}});
    EXPECT_EQ(test::error_text([&] { cam.open(); }),
              "no GenTL producer (.cti) found. Install the camera vendor SDK (runtime), or point "
              "camera.params.cti_path at it. Diagnose: GET /io/cameras");
  }
  {
    LogCapture logs;
    GentlCamera cam(Json{{"cti_path", (dir / "broken").string()}});
    EXPECT_EQ(test::error_text([&] { cam.open(); }), "none of the 3 producers could be opened (32/64-bit mismatch?)");
    int skipped = 0;
    for (const auto& m : logs.messages("ostra.camera.harvester", spdlog::level::warn))
      skipped += m.rfind("producer registration failed (skipped) " + (dir / "broken").string(), 0) == 0;
    EXPECT_EQ(skipped, 3);
    EXPECT_FALSE(cam.is_open());
    cam.close();
  }
}

TEST(GentlListing, ReasonsWhenNoDeviceCanBeListed) {
  TempDir dir;
  test::write_file(dir / "empty/readme.txt", "no producers here");
  test::write_file(dir / "broken/a.cti", "not a library");
  ScopedEnv no_env("GENICAM_GENTL64_PATH", std::nullopt);
  {
    ScopedEnv plugin("OSTRA_GENICAM_PLUGIN", (dir / "empty").string());
    EXPECT_EQ(enumerate_devices((dir / "broken").string()),
              (Json{{"devices", Json::array()}, {"available", false}, {"reason", plugin_missing_reason()}}));
  }
  EXPECT_EQ(enumerate_devices((dir / "empty").string()),
            (Json{{"devices", Json::array()},
                  {"available", false},
                  {"reason", "no GenTL producer (.cti) found - install the camera vendor SDK"}}));
  // A producer that will not register: the device list is still updated, and is empty.
  LogCapture logs;
  EXPECT_EQ(enumerate_devices((dir / "broken").string()),
            (Json{{"devices", Json::array()},
                  {"available", true},
                  {"reason", "producers loaded but no camera detected - check power, cabling and subnet"}}));
  const auto debug = logs.messages("ostra.camera.harvester", spdlog::level::debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].rfind("프로듀서 등록 실패(열거): " + (dir / "broken/a.cti").string(), 0), 0u) << debug[0];
}

}  // namespace
}  // namespace ostra::io::gentl
