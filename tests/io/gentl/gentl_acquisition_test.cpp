// Frames of the GenICam camera on the fake producer while it streams: a listing beside a
// streaming camera, close waking a long fetch, a long free run, stale and late frames, the
// producer's noise on stderr, and the hardware trigger coupled to the camera. Every wait is an
// event waited for under a generous bound.
#include "ostra/io/camera/gentl/gentl_camera.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "io/gentl/fake_producer.h"
#include "ostra/core/logging.h"
#include "ostra/io/trigger/hardware.h"

namespace ostra::io::gentl {
namespace {

using namespace std::chrono_literals;
using test::FakeProducer;
using test::fake_cti_path;

Json one_device(Json fields, Json top = Json::object()) {
  top["devices"] = Json::array({std::move(fields)});
  return top;
}

Json with_fake(Json extra = Json::object()) {
  Json p{{"cti_path", fake_cti_path()}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

void expect_no_breach(FakeProducer& fake) {
  const Json c = fake.counters();
  EXPECT_EQ(c["breaches"], 0) << c["breach_log"].dump();
}

std::optional<std::int64_t> frame_id(const std::optional<Frame>& f) {
  if (!f || !f->metadata.contains("device_frame_id")) return std::nullopt;
  return f->metadata["device_frame_id"].get<std::int64_t>();
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// A listing (and its reset) while a camera streams on another thread leaves the camera
// streaming: the producer and the interface it uses stay open.
TEST(GentlStreaming, ListingBesideAStreamingCameraLeavesItStreaming) {
  FakeProducer fake(one_device({{"fps", 200}}));
  GentlCamera cam(with_fake({{"timeout_s", 2.0}}));
  cam.open();
  std::atomic<int> frames{0};
  std::atomic<bool> stop{false}, failed{false};
  std::thread grabber([&] {
    while (!stop.load()) {
      try {
        if (cam.grab_frame()) frames.fetch_add(1);
      } catch (...) {
        failed = true;
        return;
      }
    }
  });
  ASSERT_TRUE(test::wait_until([&] { return frames.load() >= 5; }, 20s));
  for (int i = 0; i < 3; ++i) {
    const Json listing = enumerate_devices(fake_cti_path());
    EXPECT_EQ(listing["devices"].size(), 1u) << listing.dump();
  }
  const int after_listing = frames.load();
  EXPECT_TRUE(test::wait_until([&] { return frames.load() >= after_listing + 10; }, 20s)) << "camera stopped";
  stop = true;
  grabber.join();
  EXPECT_FALSE(failed.load());
  cam.close();
  expect_no_breach(fake);
}

// close wakes a fetch that would wait a minute: the fetch returns no frame, and nothing says
// the device was lost.
TEST(GentlStreaming, CloseWakesALongFetch) {
  FakeProducer fake(one_device(Json::object()));
  LogCapture logs;
  GentlCamera cam(with_fake({{"timeout_s", 60.0}}));
  cam.set_trigger_mode(TriggerMode::HARDWARE);  // no pulse comes: no frame
  cam.open();
  auto pending = std::async(std::launch::async, [&] { return cam.grab_frame(); });
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout) << "the fetch did not wait";
  cam.close();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready) << "close did not wake the fetch";
  EXPECT_FALSE(pending.get().has_value());
  EXPECT_FALSE(cam.is_open());
  for (const auto& m : logs.messages()) EXPECT_EQ(m.find("frame acquisition failed"), std::string::npos) << m;
  expect_no_breach(fake);
}

TEST(GentlStreaming, ALongFreeRunKeepsDescriptorsAndMemoryFlat) {
  FakeProducer fake(one_device({{"fps", 0}, {"width", 320}, {"height", 240}}));
  GentlCamera cam(with_fake({{"timeout_s", 5.0}}));
  cam.open();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(cam.grab_frame());
  const int fds = test::open_fd_count();
  const long rss = rss_kib();
  std::set<std::int64_t> ids;
  for (int i = 0; i < 1000; ++i) {
    const auto f = cam.grab_frame();
    ASSERT_TRUE(f) << "frame " << i;
    ASSERT_EQ(f->image.size(), cv::Size(320, 240));
    ids.insert(*frame_id(f));
  }
  EXPECT_EQ(ids.size(), 1000u);
  EXPECT_EQ(test::open_fd_count(), fds);
#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer keeps freed blocks in quarantine (256 MB)
  EXPECT_LT(rss_kib() - rss, 16 * 1024) << "memory grew over 1,000 frames";
#endif
  cam.close();
  expect_no_breach(fake);
}

// In SOFTWARE mode a frame that comes too late is dropped before the next trigger fires, so
// every later frame is the one of its own trigger.
TEST(GentlStreaming, SoftwareTriggerAfterALateFrameKeepsFramesWithTheirTriggers) {
  FakeProducer fake(one_device({{"late", {3}}, {"late_ms", 400}, {"first_frame_id", 1}}));
  GentlCamera cam(with_fake({{"timeout_s", 0.15}}));
  cam.set_trigger_mode(TriggerMode::SOFTWARE);
  cam.open();
  std::vector<std::optional<std::int64_t>> got;
  for (int trigger = 1; trigger <= 6; ++trigger) {
    got.push_back(frame_id(cam.grab_frame()));
    if (trigger == 3) {
      // The late frame lands now, unasked for.
      ASSERT_TRUE(test::wait_until([&] { return fake.counters()["frames_filled"] >= 3; }, 20s));
    }
  }
  EXPECT_EQ(got, (std::vector<std::optional<std::int64_t>>{1, 2, std::nullopt, 4, 5, 6}));
  cam.close();
  expect_no_breach(fake);
}

// In SOFTWARE mode an incomplete buffer is requeued and skipped within the wait: that
// trigger's grab runs out of time (its ERROR comes from there), the next one gets its frame.
TEST(GentlStreaming, SoftwareTriggerSkipsAnIncompleteFrameWithinItsWait) {
  FakeProducer fake(one_device({{"incomplete", {2}}, {"first_frame_id", 1}}));
  LogCapture logs;
  GentlCamera cam(with_fake({{"timeout_s", 0.3}}));
  cam.set_trigger_mode(TriggerMode::SOFTWARE);
  cam.open();
  std::vector<std::optional<std::int64_t>> got;
  for (int trigger = 1; trigger <= 3; ++trigger) got.push_back(frame_id(cam.grab_frame()));
  EXPECT_EQ(got, (std::vector<std::optional<std::int64_t>>{1, std::nullopt, 3}));
  EXPECT_EQ(cam.incomplete_buffers(), 1u);
  const auto w = logs.messages("ostra.camera.harvester", spdlog::level::warn);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].rfind("incomplete frame skipped (frame id 2; 1 so far)", 0), 0u) << w[0];
  cam.close();
  expect_no_breach(fake);
}

// In CONTINUOUS mode a grab returns a frame delivered after it began, even when every buffer
// already holds an older one.
TEST(GentlStreaming, ContinuousGrabGivesAFrameNewerThanEveryQueuedOne) {
  FakeProducer fake(one_device({{"fps", 50}}));
  GentlCamera cam(with_fake({{"timeout_s", 5.0}, {"num_buffers", 4}}));
  cam.open();
  for (int round = 0; round < 3; ++round) {
    // Every buffer filled, and the device already dropping frames for want of one.
    ASSERT_TRUE(test::wait_until([&] { return fake.counters()["underruns"] > 2 * round; }, 20s));
    const Json c = fake.counters();
    const std::int64_t newest_queued = c["frames_filled"].get<std::int64_t>() + c["underruns"].get<std::int64_t>();
    const auto id = frame_id(cam.grab_frame());
    ASSERT_TRUE(id);
    EXPECT_GT(*id, newest_queued) << "round " << round;
  }
  cam.close();
  expect_no_breach(fake);
}

// The producer's "does not implement" lines never reach stderr; its other lines do.
TEST(GentlStreaming, ProducerNoiseIsFilteredOtherLinesPass) {
  FakeProducer fake(one_device(Json::object(), Json{{"chatter", true}, {"stderr_lines", {"fake: a real complaint"}}}));
  test::TempDir dir;
  const std::string captured = (dir / "stderr.txt").string();
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, 2);
  ::close(file);
  {
    GentlCamera cam(with_fake());
    cam.open();
    cam.close();
    enumerate_devices(fake_cti_path());
  }
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  const std::string text = test::read_file(captured);
  EXPECT_EQ(text.find("does not implement"), std::string::npos) << text;
  EXPECT_NE(text.find("fake: a real complaint"), std::string::npos) << text;
  expect_no_breach(fake);
}

// The hardware trigger bound to the camera: every line pulse is one trigger event and one
// frame of its own; an incomplete buffer among them is that pulse's FrameError (a part passed
// the camera, so it must get a verdict), counted, and the acquisition goes on.
TEST(GentlHardwareTrigger, EveryPulseIsOneEventAndOneFrame) {
  for (const bool with_incomplete : {false, true}) {
    Json dev = Json::object();
    if (with_incomplete) dev["incomplete"] = {20};
    FakeProducer fake(one_device(dev));
    LogCapture logs;
    GentlCamera cam(with_fake({{"num_buffers", 64}}));  // room for every pulse however slow we are
    HardwareTrigger trigger(Json{{"poll_timeout_s", 0.2}});
    trigger.bind_camera(cam);  // before open, as the engine does
    cam.open();
    EXPECT_EQ(cam.trigger_mode(), TriggerMode::HARDWARE);
    fake.pulse(50, 2);
    const std::size_t expected = with_incomplete ? 49 : 50;
    std::set<std::int64_t> ids;
    std::vector<std::string> frame_errors;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (ids.size() + frame_errors.size() < 50 && std::chrono::steady_clock::now() < deadline) {
      try {
        const auto event = trigger.wait_for_trigger();
        ASSERT_TRUE(event);
      } catch (const FrameError& e) {
        frame_errors.push_back(e.what());
        continue;
      }
      const auto id = frame_id(cam.grab_frame());
      ASSERT_TRUE(id);
      EXPECT_TRUE(ids.insert(*id).second) << "frame id " << *id << " twice";
    }
    EXPECT_EQ(ids.size(), expected);
    EXPECT_FALSE(cam.wait_frame(0.3)) << "a frame beyond the pulses";
    EXPECT_EQ(ids.count(20), with_incomplete ? 0u : 1u);
    EXPECT_EQ(cam.incomplete_buffers(), with_incomplete ? 1u : 0u);
    ASSERT_EQ(frame_errors.size(), with_incomplete ? 1u : 0u);
    if (with_incomplete)
      EXPECT_EQ(frame_errors[0].rfind("the camera delivered an incomplete frame (1536 of 3072 bytes; frame id 20)", 0), 0u)
          << frame_errors[0];
    EXPECT_TRUE(logs.messages("ostra.camera.harvester", spdlog::level::warn).empty());
    const Json c = fake.counters();
    EXPECT_EQ(c["line_pulses"], 50);
    EXPECT_EQ(c["underruns"], 0);
    trigger.close();
    cam.close();
    expect_no_breach(fake);
  }
}

}  // namespace
}  // namespace ostra::io::gentl
