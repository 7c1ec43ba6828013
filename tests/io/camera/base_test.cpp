#include "ostra/io/camera/base.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ostra/io/camera/push.h"
#include "support/support.h"

namespace ostra::io {
namespace {

cv::Mat tagged(int tag) { return cv::Mat(2, 2, CV_8UC3, cv::Scalar::all(tag)); }
int tag_of(const cv::Mat& m) { return m.at<cv::Vec3b>(0, 0)[0]; }

// No GenICam camera exists in this area: a scripted receive hook stands in for it.
class ScriptedCamera : public TriggerCoupledCamera {
 public:
  using TriggerCoupledCamera::TriggerCoupledCamera;
  std::string name() const override { return "ScriptedCamera"; }
  void open() override { opened_ = true; }
  void close() override {
    clear_pending();
    opened_ = false;
  }
  std::deque<std::optional<int>> script;  // what each receive call yields
  std::vector<double> waits;              // the limits receive was called with

 protected:
  std::optional<Frame> receive(double timeout_s) override {
    waits.push_back(timeout_s);
    if (!opened_) throw CameraError("ScriptedCamera: call open() first");
    std::optional<int> next;
    if (!script.empty()) {
      next = script.front();
      script.pop_front();
    }
    if (!next) return std::nullopt;
    return Frame{tagged(*next), Json{{"n", *next}}};
  }
};

TEST(TriggerCoupledCamera, TheFrameThatEndedAWaitIsTheOneGrabbed) {
  ScriptedCamera cam;
  cam.open();
  cam.script = {std::nullopt, 7, 8};
  EXPECT_FALSE(cam.wait_frame(0.5));  // a slice without a frame is not a fault
  EXPECT_TRUE(cam.wait_frame(0.5));
  EXPECT_TRUE(cam.wait_frame(0.5));   // already holds one: no second receive
  auto f = cam.grab_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(tag_of(f->image), 7);
  EXPECT_EQ(f->metadata, (Json{{"n", 7}}));
  EXPECT_EQ(cam.waits, (std::vector<double>{0.5, 0.5}));
  // Without a kept frame, grab waits the camera's own timeout_s.
  EXPECT_EQ(tag_of(*cam.grab()), 8);
  cam.params.set("timeout_s", "0.25");
  EXPECT_FALSE(cam.grab());
  EXPECT_EQ(cam.waits, (std::vector<double>{0.5, 0.5, 5.0, 0.25}));
  // close forgets a kept frame.
  cam.script = {9};
  EXPECT_TRUE(cam.wait_frame(0.1));
  cam.close();
  EXPECT_THROW(cam.grab(), CameraError);
}

// Records the order of the hooks and emits what the test queues.
class RecordingPushCamera : public PushCamera {
 public:
  using PushCamera::PushCamera;
  ~RecordingPushCamera() override { close(); }
  std::string name() const override { return "RecordingPushCamera"; }

  bool fail_prepare = false;
  int to_emit = 0;
  std::atomic<int> emitted{0};
  std::atomic<bool> stopped_when_released{false};
  std::mutex mutex;
  std::vector<std::string> events;

 protected:
  void prepare() override {
    note("prepare");
    if (fail_prepare) throw std::runtime_error("no folder");
  }
  void receive_loop() override {
    note("loop");
    for (int i = 0; i < to_emit && !rx_stop.is_set(); ++i) {
      if (emit(tagged(i), Json{{"i", i}})) ++emitted;
    }
    while (!rx_stop.wait(1.0)) {
    }
    note("loop end");
  }
  void release() override {
    stopped_when_released = rx_stop.is_set();
    note("release");
  }

 private:
  void note(const std::string& e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
  }
};

TEST(PushCamera, HookOrderAndAFailedPrepare) {
  RecordingPushCamera bad;
  bad.fail_prepare = true;
  EXPECT_THROW(bad.open(), std::runtime_error);
  EXPECT_FALSE(bad.is_open());
  EXPECT_EQ(bad.events, (std::vector<std::string>{"prepare"}));  // no thread ran
  EXPECT_THROW(bad.grab(), CameraError);

  RecordingPushCamera cam(Json{{"timeout_s", 0.05}});
  cam.open();
  EXPECT_EQ(cam.max_queue(), 4u);
  EXPECT_FALSE(cam.grab());
  cam.close();
  cam.close();
  EXPECT_EQ(cam.events, (std::vector<std::string>{"prepare", "loop", "loop end", "release"}));
  EXPECT_TRUE(cam.stopped_when_released);
  EXPECT_THROW(RecordingPushCamera(Json{{"max_queue", 0}}).open(), CameraError);
}

TEST(PushCamera, AFullQueueHoldsTheSenderInsteadOfDropping) {
  RecordingPushCamera cam(Json{{"max_queue", 2}, {"timeout_s", 2.0}});
  cam.to_emit = 6;
  cam.open();
  ASSERT_TRUE(ostra::test::wait_until([&] { return cam.emitted.load() == 2; }));
  for (int i = 0; i < 6; ++i) {
    auto f = cam.grab_frame();
    ASSERT_TRUE(f) << i;
    EXPECT_EQ(f->metadata["i"], i);
  }
  cam.close();
  EXPECT_EQ(cam.emitted.load(), 6);
}

}  // namespace
}  // namespace ostra::io

namespace ostra::io {
namespace {

namespace fs = std::filesystem;

// What the shared file reader does with each kind of entry; a FIFO without a writer is refused
// at once instead of blocking the camera thread in open.
TEST(ReadFileBytes, TakesRegularFilesAndRefusesTheRestWithoutBlocking) {
  test::TempDir d;
  test::write_file(d / "a.png", "abc");
  fs::create_symlink(d / "a.png", d / "link.png");
  ASSERT_EQ(::mkfifo((d / "fifo.png").c_str(), 0600), 0);
  fs::create_symlink(d / "fifo.png", d / "fifo-link.png");
  fs::create_directory(d / "dir.png");

  EXPECT_EQ(detail::read_file_bytes(d / "a.png"), "abc");
  EXPECT_EQ(detail::read_file_bytes(d / "link.png"), "abc");  // a link to a file is a file
  for (const char* name : {"fifo.png", "fifo-link.png"}) {
    std::string what;
    EXPECT_TRUE(test::returns_despite_fifo([&] {
      try {
        detail::read_file_bytes(d / name);
      } catch (const detail::NotARegularFile& e) {
        what = e.what();
      }
    }, d / "fifo.png")) << name;
    EXPECT_EQ(what, "not a regular file") << name;
  }
  try {
    detail::read_file_bytes(d / "dir.png");
    ADD_FAILURE() << "a folder must not read";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::is_a_directory);
  }
}

}  // namespace
}  // namespace ostra::io
