#include "ostra/io/camera/stream_camera.h"

#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <opencv2/videoio.hpp>
#include <opencv2/videoio/registry.hpp>

#include "support/support.h"

namespace ostra::io {
namespace {

using namespace std::chrono_literals;
using ostra::test::TempDir;
namespace fs = std::filesystem;

constexpr int kFrames = 5;

// A short MJPG .avi whose frames are flat grey levels 40, 80, 120, ...
fs::path make_video(const TempDir& d) {
  const fs::path p = d / "clip.avi";
  cv::VideoWriter w(p.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, cv::Size(64, 48));
  EXPECT_TRUE(w.isOpened());
  for (int i = 0; i < kFrames; ++i) w.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(40 * (i + 1))));
  w.release();
  return p;
}

bool has_ffmpeg() { return cv::videoio_registry::hasBackend(cv::CAP_FFMPEG); }

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const CameraError& e) {
    return e.what();
  }
  return "<no CameraError>";
}

// A loopback socket that accepts connections into its backlog and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(StreamCamera, SourceChoice) {
  struct Case { Json params; StreamCamera::Source want; };
  const Case cases[] = {
      {Json{{"url", "rtsp://cam/1"}, {"device_index", 1}}, std::string("rtsp://cam/1")},
      {Json{{"url", ""}}, 0},
      {Json::object(), 0},
      {Json{{"device_index", " 2 "}}, 2},
      {Json{{"device_index", "RTSP://Cam/A"}}, std::string("RTSP://Cam/A")},
      {Json{{"device_index", -1}}, -1},
      {Json{{"device_index", 1.9}}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(StreamCamera(c.params).source(), c.want) << c.params.dump();
  for (const Json& bad : {Json("-1"), Json(""), Json(" rtsp://cam"), Json("cam")}) {
    StreamCamera cam(Json{{"device_index", bad}});
    EXPECT_EQ(error_of([&] { cam.source(); }),
              "StreamCamera: unknown source '" + bad.get<std::string>() +
                  "'. Use a device number (0, 1, ...) or an rtsp:// or http:// address.");
  }
  EXPECT_THROW(StreamCamera(Json{{"device_index", nullptr}}).source(), TypeError);
}

TEST(StreamCamera, BackendAndOpenParams) {
  EXPECT_EQ(StreamCamera(Json{{"backend", "FFMPEG"}}).api_preference(), cv::CAP_FFMPEG);
  EXPECT_EQ(StreamCamera().api_preference(), cv::CAP_ANY);
  for (const Json& bad : {Json("ffmpeg "), Json(nullptr)}) {
    StreamCamera cam(Json{{"backend", bad}});
    EXPECT_EQ(error_of([&] { cam.api_preference(); }),
              "StreamCamera: unknown backend='" + to_word(bad) +
                  "'. known: ['any', 'ffmpeg', 'dshow', 'msmf', 'v4l2', 'gstreamer']");
  }
  struct Case { Json params; std::vector<int> want; };
  const Case cases[] = {
      {Json::object(), {}},
      {Json{{"read_timeout_ms", "700"}}, {cv::CAP_PROP_READ_TIMEOUT_MSEC, 700}},
      {Json{{"read_timeout_ms", 700}, {"open_timeout_ms", 0}},
       {cv::CAP_PROP_OPEN_TIMEOUT_MSEC, 0, cv::CAP_PROP_READ_TIMEOUT_MSEC, 700}},
  };
  for (const auto& c : cases) EXPECT_EQ(StreamCamera(c.params).open_params(), c.want) << c.params.dump();
  EXPECT_THROW(StreamCamera(Json{{"open_timeout_ms", "1.5"}}).open_params(), ValueError);
}

TEST(StreamCamera, PasswordsAreMasked) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"rtsp://admin:s3cret@10.0.0.5:554/live", "rtsp://admin:***@10.0.0.5:554/live"},
      {"http://user@host/x", "http://user@host/x"},
      {"http://host/a@b", "http://host/a@b"},
      {"rtsp://a:b:c@h", "rtsp://a:***@h"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::mask_password(c.in), c.out);
  // A refused peer on loopback: the message names the stream without its password.
  int port = 0;
  {
    SilentListener finder;  // a loopback port that was free a moment ago; closed, it refuses
    port = finder.port();
  }
  StreamCamera cam(Json{{"url", "http://op:hunter2@127.0.0.1:" + std::to_string(port) + "/x.avi"},
                        {"backend", "ffmpeg"}, {"open_timeout_ms", 2000}});
  if (!has_ffmpeg()) GTEST_SKIP() << "OpenCV has no FFmpeg back end";
  const std::string msg = error_of([&] { cam.open(); });
  EXPECT_EQ(msg, "StreamCamera: failed to open 스트림 'http://op:***@127.0.0.1:" + std::to_string(port) + "/x.avi'");
}

TEST(StreamCamera, UnopenableDeviceAndClosedState) {
  StreamCamera cam(Json{{"device_index", 97}, {"backend", "v4l2"}});
  EXPECT_EQ(error_of([&] { cam.open(); }), "StreamCamera: failed to open 장치 '97'");
  EXPECT_FALSE(cam.is_open());
  EXPECT_EQ(error_of([&] { cam.grab(); }), "StreamCamera: call open() first");
  cam.close();
  cam.close();
}

TEST(StreamCamera, VideoFileGivesItsFramesThenReadFailures) {
  if (!has_ffmpeg()) GTEST_SKIP() << "OpenCV has no FFmpeg back end";
  TempDir d;
  const fs::path clip = make_video(d);
  StreamCamera cam(Json{{"url", clip.string()}, {"backend", "ffmpeg"}, {"width", 32}});
  cam.open();
  for (int i = 0; i < kFrames; ++i) {
    auto img = cam.grab();
    ASSERT_TRUE(img) << i;
    EXPECT_EQ(img->type(), CV_8UC3);
    EXPECT_EQ(img->size(), cv::Size(64, 48));  // a file takes no size setting: not a failure
    EXPECT_NEAR(cv::mean(*img)[0], 40.0 * (i + 1), 4.0) << i;
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(error_of([&] { cam.grab(); }),
              "StreamCamera: frame read failed (device disconnected or stream dropped?)");
    EXPECT_TRUE(cam.is_open());
  }
  // A failed re-open keeps the open capture; a bad setting fails the open with its own error.
  cam.params.set("buffer_size", "two");
  EXPECT_THROW(cam.open(), ValueError);
  EXPECT_TRUE(cam.is_open());
  cam.params.set("buffer_size", 1);
  cam.open();  // afresh: from the first frame
  auto first = cam.grab();
  ASSERT_TRUE(first);
  EXPECT_NEAR(cv::mean(*first)[0], 40.0, 4.0);
  cam.close();
  EXPECT_EQ(error_of([&] { cam.grab(); }), "StreamCamera: call open() first");
}

TEST(StreamCamera, NetworkStreamOverLoopbackHttp) {
  if (!has_ffmpeg()) GTEST_SKIP() << "OpenCV has no FFmpeg back end";
  TempDir d;
  const std::string body = ostra::test::read_file(make_video(d));
  httplib::Server server;
  server.Get("/clip.avi", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "video/x-msvideo");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread th([&] { server.listen_after_bind(); });
  ASSERT_TRUE(ostra::test::wait_until([&] { return server.is_running(); }, 5s));
  {
    StreamCamera cam(Json{{"device_index", "http://127.0.0.1:" + std::to_string(port) + "/clip.avi"},
                          {"backend", "ffmpeg"}, {"open_timeout_ms", 5000}, {"read_timeout_ms", 5000}});
    cam.open();
    for (int i = 0; i < kFrames; ++i) {
      auto img = cam.grab();
      ASSERT_TRUE(img) << i;
      EXPECT_NEAR(cv::mean(*img)[0], 40.0 * (i + 1), 4.0) << i;
    }
    cam.close();
  }
  server.stop();
  th.join();
}

TEST(StreamCamera, SilentPeerEndsOnTheOpenTimeout) {
  if (!has_ffmpeg()) GTEST_SKIP() << "OpenCV has no FFmpeg back end";
  SilentListener peer;
  StreamCamera cam(Json{{"url", "http://127.0.0.1:" + std::to_string(peer.port()) + "/live"},
                        {"backend", "ffmpeg"}, {"open_timeout_ms", 800}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { cam.open(); }),
            "StreamCamera: failed to open 스트림 'http://127.0.0.1:" + std::to_string(peer.port()) + "/live'");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 10s);  // far below the back end's own limit of about 30 s
}

}  // namespace
}  // namespace ostra::io
