/*
 * Runs DropFolderCamera on real temporary folders and checks which files become frames, in what
 * order, how often, and what happens to each file afterwards. A test image carries a number in its
 * first pixel, so a grabbed frame can be matched to the file it came from. The settings go in as
 * JSON with fast polling, and some tests change them on the open camera through its params. A
 * plain grab leaves the file where it is; only a delivered receipt lets the camera move or delete
 * it. The camera reads on a thread of its own, so tests wait on the folder's content or on
 * captured log lines before they check.
 */
#include "ostra/io/camera/drop_folder.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <opencv2/imgcodecs.hpp>

#include "ostra/core/logging.h"
#include "support/support.h"

namespace ostra::io {
namespace {

using namespace std::chrono_literals;
using ostra::test::read_file;
using ostra::test::TempDir;
using ostra::test::wait_until;
using ostra::test::write_file;
namespace fs = std::filesystem;

// PNG bytes of a small image that carries `tag` (0..65535) in its first pixel.
std::string png_bytes(int tag, int w = 8, int h = 6) {
  cv::Mat img(h, w, CV_8UC3, cv::Scalar(10, 20, 30));
  // The low byte goes into channel 0 and the high byte into channel 1: tag 999 (0x03E7) is stored
  // as 231 and 3. PNG is lossless, so both bytes come back unchanged after decoding; a JPEG would
  // not guarantee that.
  img.at<cv::Vec3b>(0, 0) = cv::Vec3b(static_cast<uchar>(tag & 0xff), static_cast<uchar>(tag >> 8), 7);
  std::vector<uchar> buf;
  cv::imencode(".png", img, buf);
  return {buf.begin(), buf.end()};
}

// Puts the two bytes of png_bytes together again: 231 | (3 << 8) gives 999.
int tag_of(const cv::Mat& m) {
  const auto px = m.at<cv::Vec3b>(0, 0);
  return px[0] | (px[1] << 8);
}

// Sorted, because a directory listing has no fixed order. A folder that does not exist gives an
// empty list instead of an exception, since the error code ends the iteration at once; checks on
// "_processed" count on that when the folder was never made. Subfolders are left out, so
// "_processed" does not count among the files of the watched folder.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Quick polling and short grab waits keep the tests fast; each test adds its own keys.
Json settings(const fs::path& dir, Json extra = Json::object()) {
  Json p{{"path", dir.string()}, {"poll_ms", 10}, {"timeout_s", 2.0}};
  // The test's own keys are written last and so win over the defaults: an extra timeout_s of 0.3
  // replaces the 2.0.
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

// A grab whose result is at once "delivered": the camera may then dispose of the file.
std::optional<Frame> take(DropFolderCamera& cam) {
  auto f = cam.grab_frame();
  // The word is given on the test's thread, before the frame is returned. A frame without a
  // receipt passes through unchanged.
  if (f && f->receipt) f->receipt->delivered();
  return f;
}

// The text of the CameraError that open throws. An open that succeeds gives "<opened>", which
// differs from every expected message and so shows up as a plain mismatch; an exception of another
// type escapes and fails the test.
std::string open_error(Json params) {
  DropFolderCamera cam(std::move(params));
  try {
    cam.open();
  } catch (const CameraError& e) {
    return e.what();
  }
  return "<opened>";
}

TEST(DropFolderCamera, OpenRefusals) {
  TempDir d;
  // A path that exists but is a file must be refused with the same words as one that does not
  // exist.
  write_file(d / "plain", "x");
  struct Case { Json params; std::string message; };
  const Case cases[] = {
      {Json::object(), "DropFolderCamera: 'path' parameter is required"},
      {Json{{"path", ""}}, "DropFolderCamera: 'path' parameter is required"},
      {Json{{"path", (d / "nope").string()}}, "DropFolderCamera: drop folder not found: " + (d / "nope").string()},
      {Json{{"path", (d / "plain").string()}}, "DropFolderCamera: drop folder not found: " + (d / "plain").string()},
  };
  for (const auto& c : cases) EXPECT_EQ(open_error(c.params), c.message);
  // A processed folder equal to the watched one would feed its own output back forever.
  const std::string same = open_error(Json{{"path", d.path().string()}, {"processed_dir", (d / ".").string()}});
  // rfind with position 0 matches only at the start of the text, so this is a prefix check. The
  // processed folder is spelled "<dir>/." on purpose: comparing the two paths as plain strings
  // would miss that they are the same folder.
  EXPECT_EQ(same.rfind("DropFolderCamera: processed_dir is the watched folder itself", 0), 0u) << same;
  // Settings the receive loop needs are refused at open, not by a silently dead thread.
  for (const Json& bad : {Json{{"poll_ms", "fast"}}, Json{{"stable_ms", "x"}}, Json{{"max_decode_retries", "1.5"}},
                          Json{{"extensions", Json::array({1})}}, Json{{"sentinel_ext", "/x"}}}) {
    // The type of the exception is left open here; what counts is that open throws and leaves the
    // camera closed.
    DropFolderCamera cam(settings(d.path(), bad));
    EXPECT_ANY_THROW(cam.open()) << bad.dump();
    EXPECT_FALSE(cam.is_open());
  }
  // A camera that was never opened refuses a grab, but may be closed, even twice.
  DropFolderCamera closed;
  EXPECT_THROW(closed.grab(), CameraError);
  closed.close();
  closed.close();
}

TEST(DropFolderCamera, OffersImageFilesOldestFirstThenByName) {
  TempDir d;
  // Four entries that must not be offered: a folder with an image's name, a text file, a marker,
  // and ".png", which has a stem but no extension for std::filesystem. The last one holds a real
  // image, so only its name can rule it out.
  fs::create_directory(d / "set.png");
  write_file(d / "notes.txt", "x");
  write_file(d / "c.png.done", "");
  write_file(d / ".png", png_bytes(9));
  const auto t0 = fs::file_time_type::clock::now() - 100s;
  struct Case { std::string name; int tag; fs::file_time_type when; };
  // b.png is the oldest. The other two share one time, so the name decides, and "A.JPG" sorts
  // before "e.png".
  const Case files[] = {{"b.png", 1, t0}, {"A.JPG", 2, t0 + 10s}, {"e.png", 3, t0 + 10s}};
  for (const auto& f : files) {
    write_file(d / f.name, png_bytes(f.tag));  // PNG content under a .JPG name decodes all the same
    fs::last_write_time(d / f.name, f.when);
  }
  DropFolderCamera cam(settings(d.path(), {{"ready_policy", "none"}, {"after", "keep"}, {"timeout_s", 0.3}}));
  cam.open();
  std::vector<std::string> got;
  // Ends at the first grab that finds nothing within 0.3 s. The files stay in the folder (after
  // "keep"), so a camera that offered them again would never end the loop; the limit of 10 stops
  // it then.
  while (auto f = cam.grab_frame()) {
    got.push_back(f->metadata["source_file"]);
    EXPECT_EQ(f->metadata["source_path"], (d / got.back()).string());
    EXPECT_EQ(f->metadata.size(), 2u);
    ASSERT_LT(got.size(), 10u);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"b.png", "A.JPG", "e.png"}));
}

TEST(DropFolderCamera, ExtensionsSetting) {
  struct Case { Json extensions; std::vector<std::string> wanted; };
  // Extensions match without regard to case and may be given without the dot. An empty list means
  // the built-in set, which takes all but the .gif here, and a bare string counts as a list of
  // one.
  const Case cases[] = {
      {Json::array({"PNG", "tif"}), {"a.png", "b.TIF"}},
      {Json::array(), {"a.png", "b.TIF", "c.jpg"}},
      {Json("jpg"), {"c.jpg"}},
  };
  for (const auto& c : cases) {
    TempDir d;
    for (const char* n : {"a.png", "b.TIF", "c.jpg", "d.gif"}) write_file(d / n, png_bytes(1));
    DropFolderCamera cam(settings(d.path(), {{"ready_policy", "none"}, {"after", "keep"}, {"timeout_s", 0.3},
                                             {"extensions", c.extensions}}));
    cam.open();
    std::vector<std::string> got;
    while (auto f = cam.grab_frame()) {
      got.push_back(f->metadata["source_file"]);
      ASSERT_LT(got.size(), 10u);
    }
    // The four files are written right after each other, so their order by time is not what this
    // test is about; only the set of names is compared.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.wanted) << c.extensions.dump();
  }
}

TEST(DropFolderCamera, StablePolicyWaitsForAnUnchangedNonEmptySize) {
  TempDir d;
  write_file(d / "empty.png", "");
  write_file(d / "a.png", png_bytes(5));
  DropFolderCamera cam(settings(d.path(), {{"stable_ms", 300}}));
  // Taken before open, so the measured time covers the whole stable period and the lower bound of
  // 300 ms cannot fail by bad timing.
  const auto start = std::chrono::steady_clock::now();
  cam.open();
  auto f = cam.grab_frame();
  ASSERT_TRUE(f);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(f->metadata["source_file"], "a.png");
  // The new limit applies to the next grab of the open camera. At 0.4 s it is longer than
  // stable_ms, so an empty file would have had time to count as stable if size zero were allowed.
  cam.params.set("timeout_s", 0.4);
  EXPECT_FALSE(cam.grab_frame());  // the empty file is never consumed
  EXPECT_TRUE(fs::exists(d / "empty.png"));
}

TEST(DropFolderCamera, PolicyWordsAreComparedInLowerCase) {
  // With a long stable time, only the "none" policy delivers within a short grab wait.
  struct Case { Json policy; bool at_once; };
  // The stable time of 60 s is far beyond the 1 s grab, so a frame means the stable check was not
  // applied. An unknown word such as "fast" falls back to waiting, while null acts like "none".
  const Case cases[] = {{"Stable", false}, {"STABLE", false}, {"fast", false}, {nullptr, true}, {"NONE", true}};
  for (const auto& c : cases) {
    TempDir d;
    write_file(d / "a.png", png_bytes(1));
    DropFolderCamera cam(settings(d.path(), {{"ready_policy", c.policy}, {"stable_ms", 60000}, {"timeout_s", 1.0}}));
    cam.open();
    EXPECT_EQ(cam.grab_frame().has_value(), c.at_once) << c.policy.dump();
  }
}

TEST(DropFolderCamera, SlowlyWrittenFilesAreNeverReadTruncated) {
  TempDir d;
  TempDir src;
  constexpr int kFiles = 20;
  std::vector<std::string> jpegs;
  for (int i = 0; i < kFiles; ++i) {
    cv::Mat img(120, 160, CV_8UC3);
    // Random pixels give each JPEG its own content and a good size, so a cut-off file would decode
    // to a visibly different picture.
    cv::randu(img, 0, 255);
    std::vector<uchar> buf;
    cv::imencode(".jpg", img, buf);
    jpegs.emplace_back(buf.begin(), buf.end());
  }
  // A stable time of 300 ms is three times the pause between chunks, so a file still growing does
  // not pass as finished. The queue has room for all 20 files, so they can wait there until the
  // grabs begin.
  DropFolderCamera cam(settings(d.path(), {{"stable_ms", 300}, {"max_queue", kFiles}}));
  cam.open();
  // Four chunks per file, 100 ms apart: every file grows at several passes.
  constexpr int kChunks = 4;
  for (int k = 0; k < kChunks; ++k) {
    for (int i = 0; i < kFiles; ++i) {
      const std::string& b = jpegs[i];
      // Each chunk starts where the one before ended, so rounding loses no byte: 10 bytes are
      // split at 0, 2, 5, 7 and 10.
      const std::size_t from = b.size() * k / kChunks, to = b.size() * (k + 1) / kChunks;
      std::FILE* fp = std::fopen((d / ("s" + std::to_string(i) + ".jpg")).c_str(), "ab");
      ASSERT_NE(fp, nullptr);
      std::fwrite(b.data() + from, 1, to - from, fp);
      std::fclose(fp);
    }
    std::this_thread::sleep_for(100ms);
  }
  std::set<std::string> got;
  for (int i = 0; i < kFiles; ++i) {
    auto f = cam.grab_frame();
    ASSERT_TRUE(f) << "frame " << i;
    const std::string name = f->metadata["source_file"];
    // stoi stops at the dot, so "s12.jpg" gives 12, the index of the bytes that were written.
    const int idx = std::stoi(name.substr(1));
    const std::string& b = jpegs[idx];
    // The Mat only wraps the string's bytes without a copy, and imdecode just reads them, which is
    // why the const_cast does no harm. The reference comes from the same decoder, so the maximum
    // difference must be exactly 0 even for a lossy format.
    cv::Mat whole = cv::imdecode(cv::Mat(1, static_cast<int>(b.size()), CV_8UC1, const_cast<char*>(b.data())),
                                 cv::IMREAD_COLOR);
    EXPECT_EQ(cv::norm(f->image, whole, cv::NORM_INF), 0.0) << name << " was read before it was complete";
    got.insert(name);
  }
  // A file delivered twice would take the place of another among the 20 grabs and leave the set
  // short.
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kFiles));
}

TEST(DropFolderCamera, SentinelMarkers) {
  struct Case { Json sentinel_ext; std::string marker; Json after; bool image_stays; };
  const Case cases[] = {
      {nullptr, "a.png.done", "move", false},  // null key removed below: default ".done"
      {"done", "a.pngdone", "move", false},
      {".done", "a.png.done", "keep", true},
      {".done", "a.png.done", "delete", false},
  };
  for (const auto& c : cases) {
    TempDir d;
    write_file(d / "a.png", png_bytes(3));
    write_file(d / "a.done", "");  // names the stem only: not a marker
    Json extra{{"ready_policy", "sentinel"}, {"after", c.after}, {"timeout_s", 0.3}};
    if (!c.sentinel_ext.is_null()) extra["sentinel_ext"] = c.sentinel_ext;
    DropFolderCamera cam(settings(d.path(), extra));
    cam.open();
    // Without its marker the image is not ready, even though it is complete and "a.done" is there.
    EXPECT_FALSE(cam.grab_frame()) << c.marker;
    write_file(d / c.marker, "");
    cam.params.set("timeout_s", 2.0);
    ASSERT_TRUE(take(cam)) << c.marker;
    cam.close();
    EXPECT_EQ(fs::exists(d / "a.png"), c.image_stays) << c.marker;
    // The marker shares the fate of its image: it stays with "keep" and leaves the folder with
    // "move" and "delete".
    EXPECT_EQ(fs::exists(d / c.marker), c.image_stays) << c.marker;
    EXPECT_EQ(fs::exists(d / "_processed" / "a.png"), c.after == "move") << c.marker;
    EXPECT_TRUE(fs::exists(d / "a.done"));
  }
}

TEST(DropFolderCamera, MoveNeverReplacesAFileInTheProcessedFolder) {
  TempDir d;
  DropFolderCamera cam(settings(d.path(), {{"ready_policy", "none"}}));
  cam.open();
  ASSERT_TRUE(fs::is_directory(d / "_processed"));
  // Put there after open, which has already made the folder, so the first move meets a name that
  // is taken.
  write_file(d / "_processed" / "a.png", "older result");
  write_file(d / "a.png", png_bytes(1));
  ASSERT_TRUE(take(cam));
  // The second a.png may be written only once the first has left; otherwise it would overwrite a
  // file that is still waiting to be moved.
  ASSERT_TRUE(wait_until([&] { return !fs::exists(d / "a.png"); }, 2s));
  write_file(d / "a.png", png_bytes(2));
  auto f = take(cam);
  ASSERT_TRUE(f);
  EXPECT_EQ(tag_of(f->image), 2);  // same name, consumed again after the move
  ASSERT_TRUE(wait_until([&] { return !fs::exists(d / "a.png"); }, 2s));
  cam.close();
  const auto names = names_in(d / "_processed");
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(read_file(d / "_processed" / "a.png"), "older result");
  for (const auto& n : names) {
    if (n != "a.png") {
      // "a_" and ".png" make 6 characters, so a longer name has at least one character between
      // them that tells the two moved files apart.
      EXPECT_TRUE(n.size() > 6 && n.rfind("a_", 0) == 0 && n.substr(n.size() - 4) == ".png") << n;
    }
  }
}

TEST(DropFolderCamera, AfterWords) {
  struct Case { Json after; bool kept; };
  // Case does not matter, and an unknown word such as "archive" keeps the file rather than
  // deleting or moving it.
  const Case cases[] = {{"Delete", false}, {"archive", true}, {"KEEP", true}};
  for (const auto& c : cases) {
    TempDir d;
    write_file(d / "a.png", png_bytes(1));
    DropFolderCamera cam(settings(d.path(), {{"ready_policy", "none"}, {"after", c.after}, {"timeout_s", 0.3}}));
    cam.open();
    ASSERT_TRUE(take(cam));
    EXPECT_FALSE(fs::exists(d / "_processed"));
    if (!c.kept) {
      EXPECT_TRUE(wait_until([&] { return !fs::exists(d / "a.png"); }, 2s));
      continue;
    }
    write_file(d / "a.png", png_bytes(2));  // rewritten under the same name: not again while open
    EXPECT_FALSE(cam.grab_frame());
    cam.close();
    // The record of files already offered lasts only as long as the camera is open, so a new open
    // reads the kept file again, now with its second content.
    cam.open();
    auto f = cam.grab_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(tag_of(f->image), 2);
    EXPECT_TRUE(fs::exists(d / "a.png"));
  }
}

TEST(DropFolderCamera, DamagedFilesAreRetriedThenExcluded) {
  struct Case { Json limit; std::vector<std::string> debug_lines; };
  // The limit counts failures in all. With the default of 3, the first two give debug lines "1/3"
  // and "2/3" and the third gives the warning; with 1 the warning comes at once. A number given as
  // text is accepted.
  const Case cases[] = {
      {nullptr, {"1/3", "2/3"}},
      {1, {}},
      {"2", {"1/2"}},
  };
  for (const auto& c : cases) {
    TempDir d;
    write_file(d / "bad.png", "not an image");
    Json extra{{"ready_policy", "none"}, {"timeout_s", 0.3}};
    if (!c.limit.is_null()) extra["max_decode_retries"] = c.limit;
    LogCapture logs;
    DropFolderCamera cam(settings(d.path(), extra));
    cam.open();
    const std::string path = (d / "bad.png").string();
    const std::string warning = "cannot decode the image (corrupt or unsupported format?) - excluded after " +
                                std::to_string(c.debug_lines.size() + 1) + " failures: " + path;
    ASSERT_TRUE(wait_until([&] {
      auto w = logs.messages("ostra.camera.drop_folder", spdlog::level::warn);
      return std::find(w.begin(), w.end(), warning) != w.end();
    }, 3s)) << c.limit.dump();
    EXPECT_FALSE(cam.grab_frame());
    cam.close();
    std::vector<std::string> debug;
    for (const auto& r : logs.records("ostra.camera.drop_folder")) {
      if (r.level == spdlog::level::debug) debug.push_back(r.message);
    }
    ASSERT_EQ(debug.size(), c.debug_lines.size()) << c.limit.dump();
    for (std::size_t i = 0; i < debug.size(); ++i) {
      EXPECT_EQ(debug[i], "cannot decode the image (corrupt or unsupported format?) — 재시도 " + c.debug_lines[i] +
                              ": " + path);
    }
    EXPECT_TRUE(fs::exists(d / "bad.png"));  // left in place, untouched
  }
}

// A file name with a newline must not be able to forge a second log line.
TEST(DropFolderCamera, FileNamesAreEscapedInLogLines) {
  TempDir d;
  // The part after the newline is shaped like a log line of its own. The expected text below has a
  // backslash and the letter n in its place, which keeps the message on one line.
  const std::string name = "bad\n2026-01-01 00:00:00.000 error   forged.png";
  write_file(d / name, "not an image");
  LogCapture logs;
  DropFolderCamera cam(settings(d.path(), {{"ready_policy", "none"}, {"max_decode_retries", 1}}));
  cam.open();
  const std::string want = "cannot decode the image (corrupt or unsupported format?) - excluded after 1 failures: " +
                           d.path().string() + "/bad\\n2026-01-01 00:00:00.000 error   forged.png";
  EXPECT_TRUE(wait_until([&] {
    auto w = logs.messages("ostra.camera.drop_folder", spdlog::level::warn);
    return std::find(w.begin(), w.end(), want) != w.end();
  }, 3s)) << ::testing::PrintToString(logs.messages("ostra.camera.drop_folder"));
  cam.close();
}

// Reads through a seam that answers "permission denied" a number of times first, as a file
// still locked by its writer would.
class LockedReadCamera : public DropFolderCamera {
 public:
  using DropFolderCamera::DropFolderCamera;
  // Atomic, because the camera's thread changes the counters while the test's thread may read
  // them.
  std::atomic<int> refusals{5};
  std::atomic<int> calls{0};

 protected:
  std::string read_bytes(const fs::path& path) override {
    ++calls;
    // fetch_sub returns the value before the subtraction, so the calls see 5, 4, 3, 2, 1 and are
    // refused, and the sixth sees 0 and reads the file. That makes the 6 calls the test expects.
    if (refusals.fetch_sub(1) > 0) throw std::system_error(std::make_error_code(std::errc::permission_denied));
    return DropFolderCamera::read_bytes(path);
  }
};

TEST(DropFolderCamera, LockedFilesAreRetriedSilentlyUntilReadable) {
  TempDir d;
  write_file(d / "a.png", png_bytes(4));
  LogCapture logs;
  // With a limit of 1, a refusal counted as a failed decode would exclude the file at once; that
  // the frame still arrives shows the two are kept apart.
  LockedReadCamera cam(settings(d.path(), {{"ready_policy", "none"}, {"max_decode_retries", 1}}));
  cam.open();
  auto f = cam.grab_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(tag_of(f->image), 4);
  EXPECT_EQ(cam.calls.load(), 6);
  cam.close();
  // No line about the refusals: only the one that says the file was queued.
  EXPECT_EQ(logs.messages("ostra.camera.drop_folder"), (std::vector<std::string>{"queued " + (d / "a.png").string()}));
}

// Swaps the file for a FIFO between the listing and the read, the race a listing alone cannot
// close: the reader must refuse it without waiting for a writer.
class SwappedForFifoCamera : public DropFolderCamera {
 public:
  using DropFolderCamera::DropFolderCamera;

 protected:
  std::string read_bytes(const fs::path& path) override {
    // The swap happens just before the real read, when the camera has already chosen the path as a
    // regular file. Other names go straight to the real reader.
    if (path.filename() == "a.png" && fs::remove(path)) ::mkfifo(path.c_str(), 0600);
    return DropFolderCamera::read_bytes(path);
  }
};

TEST(DropFolderCamera, FileSwappedForAFifoIsSkippedOnceAndTheCameraGoesOn) {
  TempDir d;
  write_file(d / "a.png", png_bytes(1));
  LogCapture logs;
  SwappedForFifoCamera cam(settings(d.path(), {{"ready_policy", "none"}}));
  cam.open();
  std::optional<Frame> f;
  ASSERT_TRUE(test::returns_despite_fifo([&] {
    // b.png is written after the camera is open, so its frame proves that the thread got past the
    // FIFO. The close is inside the guarded call too, as a stuck reader could hold it up.
    write_file(d / "b.png", png_bytes(2));
    f = cam.grab_frame();
    cam.close();
  }, d / "a.png"));
  ASSERT_TRUE(f);
  EXPECT_EQ(tag_of(f->image), 2);
  // Exactly one warning, although the camera goes on polling a folder in which the FIFO still
  // lies.
  EXPECT_EQ(logs.messages("ostra.camera.drop_folder", spdlog::level::warn),
            (std::vector<std::string>{"skipped, not a regular file: " + (d / "a.png").string()}));
}

TEST(DropFolderCamera, FolderThatVanishesAndComesBack) {
  TempDir d;
  const fs::path drop = d / "drop";
  fs::create_directory(drop);
  LogCapture logs;
  DropFolderCamera cam(settings(drop, {{"ready_policy", "none"}, {"timeout_s", 0.2}}));
  cam.open();
  fs::remove_all(drop);
  // Two warnings show that the thread lists the folder again after a failure instead of giving up.
  ASSERT_TRUE(wait_until([&] { return logs.messages("ostra.camera.drop_folder", spdlog::level::warn).size() >= 2; }, 3s));
  for (const auto& m : logs.messages("ostra.camera.drop_folder", spdlog::level::warn)) {
    EXPECT_EQ(m.rfind("cannot list the drop folder (will retry): " + drop.string(), 0), 0u) << m;
  }
  // A grab meanwhile says why nothing comes, rather than answering "no frame".
  const std::string error = test::error_text([&] { cam.grab_frame(); });
  EXPECT_EQ(error.rfind("DropFolderCamera: cannot list the drop folder: " + drop.string(), 0), 0u) << error;
  TempDir staging;
  fs::create_directory(staging / "drop");
  write_file(staging / "drop" / "a.png", png_bytes(8));
  // The folder comes back by a rename with the image already in it, so the camera cannot see it
  // half filled.
  fs::rename(staging / "drop", drop);
  cam.params.set("timeout_s", 2.0);
  auto f = take(cam);
  ASSERT_TRUE(f);
  EXPECT_EQ(tag_of(f->image), 8);
  // "_processed" vanished with the old folder and the new one came without it, so it has to be
  // made again for the move.
  ASSERT_TRUE(wait_until([&] { return fs::exists(drop / "_processed" / "a.png"); }, 2s));
}

TEST(DropFolderCamera, CloseWhileDrainingLosesNoFile) {
  TempDir d;
  TempDir staging;
  constexpr int kFiles = 50;
  for (int i = 0; i < kFiles; ++i) write_file(staging / ("f" + std::to_string(i) + ".png"), png_bytes(i));
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = "f" + std::to_string(i) + ".png";
    fs::rename(staging / n, d / n);
  }
  LogCapture logs;
  DropFolderCamera cam(settings(d.path(), {{"ready_policy", "none"}, {"max_queue", 1}}));
  cam.open();
  ASSERT_TRUE(take(cam));
  // Waits for the first file's move, so the counts after close do not depend on how far that move
  // had got.
  ASSERT_TRUE(wait_until([&] { return names_in(d / "_processed").size() == 1; }, 2s));
  const auto start = std::chrono::steady_clock::now();
  cam.close();  // the receive thread is blocked on the full queue
  // Close must break off the blocked hand-over instead of waiting for someone to empty the queue.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Only the delivered frame's file went; the queued and the half-emitted ones stay.
  EXPECT_EQ(names_in(d.path()).size(), static_cast<std::size_t>(kFiles - 1));
  EXPECT_EQ(names_in(d / "_processed").size(), 1u);
  // One frame queued, and one more read whose emit the stop cut short unless the reader was slower.
  const auto info = logs.messages("ostra.camera.drop_folder", spdlog::level::info);
  ASSERT_EQ(info.size(), 1u) << ::testing::PrintToString(info);
  EXPECT_TRUE(info[0] == "2 queued frames left in the folder" || info[0] == "1 queued frames left in the folder")
      << info[0];
}

// Number of files the camera has reported as queued, which lets a test wait until the queue is
// filled without grabbing anything. The closing "6 queued frames left" line is not counted: it has
// another level and does not start with "queued".
std::size_t queued_lines(const LogCapture& logs) {
  std::size_t n = 0;
  for (const auto& r : logs.records("ostra.camera.drop_folder"))
    if (r.level == spdlog::level::debug && r.message.rfind("queued ", 0) == 0) ++n;
  return n;
}

// The file goes only when its frame's receipt says the result was delivered. Frames grabbed
// and never delivered, and frames still queued at close, leave their files for the next run.
TEST(DropFolderCamera, FilesAreDisposedOfOnlyAfterDelivery) {
  for (const char* after : {"delete", "move"}) {
    SCOPED_TRACE(after);
    TempDir d;
    TempDir staging;
    for (int i = 1; i <= 8; ++i) write_file(staging / ("f" + std::to_string(i) + ".png"), png_bytes(i));
    for (int i = 1; i <= 8; ++i) fs::rename(staging / ("f" + std::to_string(i) + ".png"), d / ("f" + std::to_string(i) + ".png"));
    LogCapture logs;
    // Room for all eight, so the thread can queue every file before the first grab; a smaller
    // queue would hold it up and the wait below would time out.
    DropFolderCamera cam(settings(d.path(), {{"ready_policy", "none"}, {"after", after}, {"max_queue", 8}}));
    cam.open();
    ASSERT_TRUE(wait_until([&] { return queued_lines(logs) == 8; }, 5s)) << "all eight queued";
    auto first = cam.grab_frame();
    auto second = cam.grab_frame();
    ASSERT_TRUE(first && second && first->receipt && second->receipt);
    EXPECT_EQ(names_in(d.path()).size(), 8u) << "nothing disposed of before delivery";
    first->receipt->delivered();
    second->receipt->delivered();
    second->receipt->delivered();  // a second word changes nothing
    // Checked without waiting: the file is gone by the time delivered() returns. 8 - 2 = 6, and
    // the repeated call took no further file.
    EXPECT_EQ(names_in(d.path()).size(), 6u);
    EXPECT_EQ(names_in(d / "_processed").size(), std::strcmp(after, "move") == 0 ? 2u : 0u);
    cam.close();
    EXPECT_EQ(names_in(d.path()),
              (std::vector<std::string>{"f3.png", "f4.png", "f5.png", "f6.png", "f7.png", "f8.png"}));
    // Only frames still in the queue are counted, 8 - 2 = 6; the two that were grabbed are not.
    EXPECT_EQ(logs.messages("ostra.camera.drop_folder", spdlog::level::info),
              (std::vector<std::string>{"6 queued frames left in the folder"}));
  }
}

TEST(DropFolderCamera, AFrameNeverDeliveredIsReadAgainOnlyAtTheNextOpen) {
  TempDir d;
  write_file(d / "a.png", png_bytes(5));
  DropFolderCamera cam(settings(d.path(), {{"ready_policy", "none"}, {"timeout_s", 0.3}}));
  cam.open();
  auto f = cam.grab_frame();
  ASSERT_TRUE(f);
  // Destroying the frame and its receipt does not count as delivery.
  f.reset();  // dropped without a word: no result reached the sinks
  EXPECT_FALSE(cam.grab_frame()) << "not read twice while open";
  EXPECT_TRUE(fs::exists(d / "a.png"));
  cam.close();
  cam.open();
  auto again = take(cam);
  ASSERT_TRUE(again);
  EXPECT_EQ(tag_of(again->image), 5);
  cam.close();
  EXPECT_FALSE(fs::exists(d / "a.png"));
  EXPECT_TRUE(fs::exists(d / "_processed" / "a.png"));
}

TEST(DropFolderCamera, ALoopThatFailsMakesTheNextGrabFail) {
  TempDir d;
  LogCapture logs;
  DropFolderCamera cam(settings(d.path()));
  cam.open();
  // The settings helper names no ready policy, so the default stable check applies, and it reads
  // this value anew while the camera is open. The image written next gives it something to check.
  cam.params.set("stable_ms", "soon");  // read at the next readiness check
  write_file(d / "a.png", png_bytes(1));
  // Waits until the failure is logged, so that the grab meets a loop that has already ended with
  // an error. This line comes from the "ostra.camera" logger, not from the drop folder's own.
  ASSERT_TRUE(wait_until([&] { return !logs.messages("ostra.camera", spdlog::level::err).empty(); }, 3s));
  try {
    cam.grab();
    FAIL() << "no error";
  } catch (const CameraError& e) {
    EXPECT_NE(std::string(e.what()).find("setting 'stable_ms' must be a number"), std::string::npos) << e.what();
  }
  // The bad value has to be replaced before the new open, or the loop would fail on the same file
  // again.
  cam.params.set("stable_ms", 0);
  cam.close();
  cam.open();  // a fresh open recovers
  EXPECT_TRUE(cam.grab_frame());
}

TEST(DropFolderCamera, BurstOfAThousandFilesGivesEachFrameOnce) {
  TempDir d;
  TempDir staging;
  constexpr int kFiles = 1000;
  for (int i = 0; i < kFiles; ++i) write_file(staging / ("p" + std::to_string(i) + ".png"), png_bytes(i));
  DropFolderCamera cam(settings(d.path(), {{"ready_policy", "none"}, {"after", "move"}}));
  cam.open();
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = "p" + std::to_string(i) + ".png";
    // Nothing is grabbed during the renames, so the files pile up behind a limited queue; none may
    // be lost while the thread waits for room.
    fs::rename(staging / n, d / n);  // each file appears complete, in one step
  }
  std::set<int> tags;
  for (int i = 0; i < kFiles; ++i) {
    auto f = take(cam);
    ASSERT_TRUE(f) << "after " << i << " frames";
    const int tag = tag_of(f->image);
    // Name and picture must belong to the same file: a frame tagged 999 has to say "p999.png".
    EXPECT_EQ(f->metadata["source_file"], "p" + std::to_string(tag) + ".png");
    EXPECT_TRUE(tags.insert(tag).second) << "frame " << tag << " twice";
  }
  cam.params.set("timeout_s", 0.2);
  // All 1000 frames have been taken, so one more would be a file read twice.
  EXPECT_FALSE(cam.grab_frame());
  cam.close();
  EXPECT_EQ(tags.size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(names_in(d / "_processed").size(), static_cast<std::size_t>(kFiles));
  EXPECT_TRUE(names_in(d.path()).empty());
}

}  // namespace
}  // namespace ostra::io
