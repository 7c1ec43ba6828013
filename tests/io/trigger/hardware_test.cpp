// The hardware trigger: binding copies the line settings into the camera's unset keys before it
// switches the camera to HARDWARE, and a frame arriving at the camera is the trigger.
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "ostra/io/camera/base.h"
#include "ostra/io/trigger/hardware.h"
#include "ostra/io/trigger/software.h"
#include "ostra/io/trigger_factory.h"

namespace ostra::io {
namespace {

// A stand-in for the GenICam camera (no trigger-capable camera exists on a test machine): it
// records each set_trigger_mode together with the line settings it would apply at that moment,
// and delivers the frames queued with push().
class LineCamera : public TriggerCoupledCamera {
 public:
  using TriggerCoupledCamera::TriggerCoupledCamera;
  std::string name() const override { return "LineCamera"; }
  void open() override { opened_ = true; }
  void close() override {
    opened_ = false;
    clear_pending();
  }
  void set_trigger_mode(TriggerMode mode) override {
    modes.push_back(mode);
    applied_line = params.get("trigger_line", "Line0");
    applied_activation = params.get("trigger_activation", "RisingEdge");
  }
  void push(int tag) {
    std::lock_guard lock(mutex_);
    frames_.push_back(Frame{cv::Mat(2, 2, CV_8UC3, cv::Scalar(tag, tag, tag)), Json::object()});
  }

  std::vector<TriggerMode> modes;
  Json applied_line, applied_activation;

 protected:
  std::optional<Frame> receive(double timeout_s) override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    do {
      {
        std::lock_guard lock(mutex_);
        if (!frames_.empty()) {
          Frame f = frames_.front();
          frames_.pop_front();
          return f;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::deque<Frame> frames_;
};

TEST(HardwareTrigger, BindingCopiesOnlyUnsetKeysThenSwitchesMode) {
  struct Case {
    const char* name;
    Json trigger_params, camera_params, want_line, want_activation;
  } cases[] = {
      {"empty trigger params", Json::object(), Json::object(), "Line0", "RisingEdge"},
      {"camera keeps its own line", {{"line", "Line2"}, {"activation", "FallingEdge"}},
       {{"trigger_line", "Line1"}}, "Line1", "FallingEdge"},
      {"activation alone", {{"activation", "FallingEdge"}}, Json::object(), "Line0", "FallingEdge"},
      {"null line is present", {{"line", nullptr}}, Json::object(), nullptr, "RisingEdge"},
      {"camera's null wins", {{"line", "Line3"}}, {{"trigger_line", nullptr}}, nullptr, "RisingEdge"},
  };
  for (const Case& c : cases) {
    LineCamera cam(c.camera_params);
    HardwareTrigger t(c.trigger_params);
    t.bind_camera(cam);
    ASSERT_EQ(cam.modes, std::vector<TriggerMode>{TriggerMode::HARDWARE}) << c.name;
    EXPECT_EQ(cam.applied_line, c.want_line) << c.name;
    EXPECT_EQ(cam.applied_activation, c.want_activation) << c.name;
  }
  LineCamera untouched;
  HardwareTrigger().bind_camera(untouched);
  EXPECT_EQ(untouched.params.snapshot(), Json::object());
}

// A camera without a trigger mode fails the switch; the camera stays bound and the copied
// entries stay in its params.
TEST(HardwareTrigger, CameraWithoutTriggerModeFailsAfterCopying) {
  class PlainCamera : public TriggerCoupledCamera {
   public:
    using TriggerCoupledCamera::TriggerCoupledCamera;
    std::string name() const override { return "PlainCamera"; }
    void open() override {}
    void close() override {}

   protected:
    std::optional<Frame> receive(double) override { return std::nullopt; }
  } cam;
  HardwareTrigger t(Json{{"line", "Line1"}});
  EXPECT_THROW(t.bind_camera(cam), CameraError);
  EXPECT_EQ(cam.params.get("trigger_line"), Json("Line1"));
}

// A frame arriving is the trigger; the frame stays for the run loop's grab.
TEST(HardwareTrigger, FrameArrivalIsTheTriggerAndStopEndsTheWait) {
  LineCamera cam;
  auto t = build_trigger(Json{{"source", "hardware"}, {"params", {{"poll_timeout_s", 0.05}}}});
  auto* hw = dynamic_cast<HardwareTrigger*>(t.get());
  ASSERT_NE(hw, nullptr);
  hw->bind_camera(cam);
  cam.open();
  cam.push(7);
  auto ev = t->wait_for_trigger();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->metadata, Json::object());
  auto img = cam.grab();
  ASSERT_TRUE(img);
  EXPECT_EQ(img->at<cv::Vec3b>(0, 0)[0], 7);

  std::optional<TriggerEvent> got = TriggerEvent{};
  std::thread waiter([&] { got = t->wait_for_trigger(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto t0 = std::chrono::steady_clock::now();
  t->stop();
  waiter.join();
  EXPECT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
}

TEST(HardwareTrigger, WaitWithoutCameraIsATriggerError) {
  HardwareTrigger t;
  EXPECT_THROW(t.wait_for_trigger(), TriggerError);
}

TEST(TriggerFactory, BuildsEachSourceAndRefusesOthers) {
  EXPECT_NE(dynamic_cast<SoftwareTrigger*>(build_trigger(Json{{"source", "software"}}).get()), nullptr);
  auto coil = build_trigger(Json{{"source", "coil_trigger"}, {"params", {{"coil", 4}}}});
  EXPECT_EQ(coil->params.get("coil"), Json(4));
  try {
    build_trigger(Json{{"source", "laser"}});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "unknown trigger source 'laser' (known: software, coil_trigger, hardware)");
  }
  EXPECT_THROW(build_trigger(Json{{"params", Json::object()}}), ValueError);
  EXPECT_THROW(build_trigger(Json{{"source", "software"}, {"params", Json::array()}}), ValueError);
}

}  // namespace
}  // namespace ostra::io
