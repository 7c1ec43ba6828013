#include "ostra/io/camera/replay_camera.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "ostra/io/camera/drop_folder.h"
#include "ostra/io/capture.h"
#include "support/support.h"

namespace ostra::io {
namespace {

using ostra::test::TempDir;
using ostra::test::write_file;
namespace fs = std::filesystem;

// A 4x3 image whose first pixel carries `tag`, so a test can tell which file a frame came from.
void write_tagged(const fs::path& p, int tag) {
  cv::Mat img(3, 4, CV_8UC3, cv::Scalar(0, 0, 0));
  img.at<cv::Vec3b>(0, 0) = cv::Vec3b(static_cast<uchar>(tag), 0, 0);
  ASSERT_TRUE(cv::imwrite(p.string(), img));
}

int tag_of(const std::optional<cv::Mat>& m) {
  EXPECT_TRUE(m.has_value());
  return m ? m->at<cv::Vec3b>(0, 0)[0] : -1;
}

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const CameraError& e) {
    return e.what();
  }
  return "<no CameraError>";
}

TEST(ReplayCamera, OrdersByBytesKeepsOnlyImageSuffixesAndLoops) {
  TempDir d;
  write_tagged(d / "b.png", 2);
  write_tagged(d / "A.JPG", 1);  // JPEG is lossy: tags far apart
  write_tagged(d / "d.Tiff", 4);
  write_file(d / "notes.txt", "x");
  write_file(d / ".png", "hidden");
  fs::create_directory(d / "set.png");
  ReplayCamera cam(Json{{"path", d.path().string()}});
  cam.open();
  std::vector<std::string> names;
  for (const auto& f : cam.files()) names.push_back(f.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"A.JPG", "b.png", "d.Tiff", "set.png"}));
  EXPECT_NEAR(tag_of(cam.grab()), 1, 3);
  EXPECT_EQ(tag_of(cam.grab()), 2);
  EXPECT_EQ(tag_of(cam.grab()), 4);
  const std::string msg = message_of([&] { cam.grab(); });
  EXPECT_EQ(msg.rfind("ReplayCamera: read failed: " + (d / "set.png").string() + " (", 0), 0u) << msg;
  EXPECT_NEAR(tag_of(cam.grab()), 1, 3);  // looped back to the first file
}

TEST(ReplayCamera, NumbersAreNotNaturallyOrdered) {
  TempDir d;
  write_tagged(d / "img2.png", 2);
  write_tagged(d / "img10.png", 10);
  ReplayCamera cam(Json{{"path", d.path().string()}});
  cam.open();
  EXPECT_EQ(tag_of(cam.grab()), 10);
  EXPECT_EQ(tag_of(cam.grab()), 2);
}

TEST(ReplayCamera, ExhaustionWithoutLoopAndReopen) {
  TempDir d;
  write_tagged(d / "1.png", 1);
  write_tagged(d / "2.png", 2);
  ReplayCamera cam(Json{{"path", d.path().string()}, {"loop", false}});
  cam.open();
  EXPECT_EQ(tag_of(cam.grab()), 1);
  EXPECT_EQ(tag_of(cam.grab()), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(message_of([&] { cam.grab(); }), "ReplayCamera: ran out of images (loop=False)");
  }
  cam.params.set("loop", "yes");  // read at every grab
  EXPECT_EQ(tag_of(cam.grab()), 1);
  cam.params.set("loop", 0);
  cam.close();
  cam.open();
  EXPECT_EQ(tag_of(cam.grab()), 1);
}

TEST(ReplayCamera, CorruptFilesFailTheirOwnGrabOnly) {
  TempDir d;
  write_tagged(d / "a.png", 1);
  write_file(d / "b.png", "this is text, not an image");
  write_file(d / "c.png", "");
  write_tagged(d / "d.png", 4);
  ReplayCamera cam(Json{{"path", d.path().string()}});
  cam.open();
  EXPECT_EQ(tag_of(cam.grab()), 1);
  EXPECT_EQ(message_of([&] { cam.grab(); }),
            "ReplayCamera: decode failed (corrupt or unsupported format?): " + (d / "b.png").string());
  EXPECT_EQ(message_of([&] { cam.grab(); }).rfind("ReplayCamera: read failed: " + (d / "c.png").string(), 0), 0u);
  EXPECT_EQ(tag_of(cam.grab()), 4);
}

TEST(ReplayCamera, GreyAndSixteenBitBecomeEightBitBgr) {
  TempDir d;
  cv::Mat grey(5, 6, CV_8UC1, cv::Scalar(77));
  ASSERT_TRUE(cv::imwrite((d / "a.png").string(), grey));
  cv::Mat deep(5, 6, CV_16UC1, cv::Scalar(65535));
  ASSERT_TRUE(cv::imwrite((d / "b.tif").string(), deep));
  cv::Mat rgba(5, 6, CV_8UC4, cv::Scalar(1, 2, 3, 4));
  ASSERT_TRUE(cv::imwrite((d / "c.png").string(), rgba));
  ReplayCamera cam(Json{{"path", d.path().string()}});
  cam.open();
  for (int i = 0; i < 3; ++i) {
    auto m = cam.grab();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type(), CV_8UC3) << i;
    EXPECT_EQ(m->size(), cv::Size(6, 5));
  }
}

TEST(ReplayCamera, OpenFailuresAndClosedState) {
  TempDir d;
  write_file(d / "plain.png", "x");
  fs::create_directory(d / "empty");
  fs::create_directory(d / "texts");
  write_file(d / "texts" / "a.txt", "x");
  struct Case { Json params; std::string message; };
  const Case cases[] = {
      {Json::object(), "ReplayCamera: 'path' parameter is required"},
      {Json{{"path", ""}}, "ReplayCamera: 'path' parameter is required"},
      {Json{{"path", nullptr}}, "ReplayCamera: 'path' parameter is required"},
      {Json{{"path", (d / "plain.png").string()}}, "ReplayCamera: folder not found: " + (d / "plain.png").string()},
      {Json{{"path", (d / "nope").string()}}, "ReplayCamera: folder not found: " + (d / "nope").string()},
      {Json{{"path", (d / "empty").string()}}, "ReplayCamera: no images in " + (d / "empty").string()},
      {Json{{"path", (d / "texts").string()}}, "ReplayCamera: no images in " + (d / "texts").string()},
  };
  for (const auto& c : cases) {
    ReplayCamera cam(c.params);
    EXPECT_EQ(message_of([&] { cam.open(); }), c.message);
    EXPECT_FALSE(cam.is_open());
  }
  ReplayCamera cam(Json{{"path", d.path().string()}});
  EXPECT_EQ(message_of([&] { cam.grab(); }), "ReplayCamera: call open() first");
  cam.close();
  cam.close();
  EXPECT_EQ(message_of([&] { cam.grab(); }), "ReplayCamera: call open() first");
}

TEST(ReplayCamera, FailedReopenKeepsTheOpenList) {
  TempDir d;
  write_tagged(d / "a.png", 1);
  write_tagged(d / "b.png", 2);
  fs::create_directory(d / "empty");
  ReplayCamera cam(Json{{"path", d.path().string()}});
  cam.open();
  EXPECT_EQ(tag_of(cam.grab()), 1);
  cam.params.set("path", (d / "empty").string());
  EXPECT_EQ(message_of([&] { cam.open(); }), "ReplayCamera: no images in " + (d / "empty").string());
  EXPECT_TRUE(cam.is_open());
  EXPECT_EQ(tag_of(cam.grab()), 2);
}

TEST(ReplayCamera, ResumesAfterAFileNameWhateverTheFolderHoldsNow) {
  TempDir d;
  write_tagged(d / "a.png", 1);
  write_tagged(d / "c.png", 3);
  ReplayCamera cam(Json{{"path", d.path().string()}, {"loop", false}});
  EXPECT_EQ(message_of([&] { cam.resume_after("a.png"); }), "ReplayCamera: call open() first");
  cam.open();
  cam.resume_after("b.png");  // gone meanwhile: the next name after it
  EXPECT_EQ(tag_of(cam.grab()), 3);
  EXPECT_EQ(cam.last_name(), "c.png");
  cam.resume_after("c.png");  // the last: nothing after it
  EXPECT_EQ(message_of([&] { cam.grab(); }), "ReplayCamera: ran out of images (loop=False)");
  cam.close();
  EXPECT_EQ(cam.last_name(), "c.png");
  cam.open();
  EXPECT_EQ(cam.last_name(), "");
}

// One capture as the server's route makes it: a camera built afresh from the set-up.
std::string capture(CaptureSequence& captures, const Json& setup) {
  ReplayCamera cam(setup);
  try {
    const auto frame = captures.capture(cam, setup);
    return frame ? std::to_string(frame->image.at<cv::Vec3b>(0, 0)[0]) : "none";
  } catch (const CameraError& e) {
    return e.what();
  }
}

TEST(CaptureSequence, CapturesOfOneFolderReplayGoThroughItsFilesAndAnotherSetUpStartsOver) {
  TempDir d;
  write_tagged(d / "a.png", 10);
  write_tagged(d / "b.png", 20);
  write_tagged(d / "c.png", 30);
  const Json looping{{"path", d.path().string()}};
  const Json once{{"path", d.path().string()}, {"loop", false}};
  CaptureSequence captures;
  const auto expect = [&](const Json& setup, const std::vector<std::string>& shown) {
    for (const std::string& want : shown) EXPECT_EQ(capture(captures, setup), want) << setup.dump();
  };
  expect(looping, {"10", "20", "30", "10"});  // wraps as a run's replay does
  expect(once, {"10", "20"});                 // another set-up starts at the first file
  expect(looping, {"10"});                    // and so does coming back

  // The folder is listed at every capture: the next file by name, whatever came or went.
  fs::remove(d / "b.png");
  write_tagged(d / "ab.png", 15);
  expect(looping, {"15", "30"});

  // A file that cannot be read is reported once and passed over; a folder that runs out (loop
  // false) is reported and the next capture starts over.
  write_file(d / "d.png", "not a picture");
  expect(looping, {"ReplayCamera: decode failed (corrupt or unsupported format?): " + (d / "d.png").string(), "10"});
  expect(once, {"10", "15", "30"});
  EXPECT_NE(capture(captures, once).find("decode failed"), std::string::npos);
  expect(once, {"ReplayCamera: ran out of images (loop=False)", "10"});

  // A capture from any other camera starts the replay over too.
  expect(looping, {"10"});
  TempDir empty;
  const Json drop{{"path", empty.path().string()}, {"timeout_s", 0.05}};
  DropFolderCamera other(drop);
  EXPECT_FALSE(captures.capture(other, drop).has_value());
  expect(looping, {"10"});
}

TEST(CameraDriver, OnlyTriggerCapableCamerasTakeATriggerMode) {
  ReplayCamera cam;
  EXPECT_EQ(message_of([&] { cam.set_trigger_mode(TriggerMode::HARDWARE); })
                .rfind("ReplayCamera: this camera has no trigger mode", 0),
            0u);
  EXPECT_THROW(ReplayCamera(Json("path")), TypeError);
}

}  // namespace
}  // namespace ostra::io
