// Recording half of the result history: the stored line format, the NG/ERROR images and their
// names, failures, and concurrent appends.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ostra/core/errors.h"
#include "ostra/core/logging.h"
#include "ostra/core/pyfmt.h"
#include "ostra/management/result_log.h"
#include "ostra/utils/imaging.h"
#include "support/support.h"

namespace ostra::management {
namespace {

namespace fs = std::filesystem;
using test::read_file;

// Builds small inspection results, appends them through a ResultLog rooted in a temp folder, and
// checks what reached the disk. The evidence comes from three sides: the raw bytes of the history,
// the names of the files beside it, and the records that tail parses back, newest first. Expected
// values lean on the defaults of make_result, so a change there moves golden lines and image names
// alike. Tests that append several times share one history, which makes the order of their steps
// part of what they check.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The default score, threshold and time are exact in binary, so their text form is free of
// rounding. The default time also fixes the image name: 1700000000.5 s becomes 1700000000500,
// giving 1700000000500_7_NG.jpg for an NG result.
InspectionResult make_result(Verdict v, double ts = 1700000000.5, Json frame_id = 7) {
  InspectionResult r;
  r.verdict = v;
  r.score = 0.25;
  r.threshold = 0.5;
  r.module = "patchcore";
  r.inspected_at = ts;
  r.frame_id = std::move(frame_id);
  r.elapsed_ms = 12;
  return r;
}

// A frame whose pixel at (row, col) encodes its position, so a stored crop shows where it came
// from even after JPEG.
cv::Mat gradient_frame(int rows = 480, int cols = 640) {
  // Blue carries the column and green the row, each modulo 256: the pixel at row 300, column 520
  // holds (8, 44, 0).
  cv::Mat img(rows, cols, CV_8UC3);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      img.at<cv::Vec3b>(r, c) = cv::Vec3b(static_cast<uchar>(c % 256), static_cast<uchar>(r % 256), 0);
  return img;
}

// Splits on line feeds alone and keeps every other byte, carriage returns included. Text after the
// last line feed is reported as a failure and is not returned, so a count of lines is a count of
// finished lines.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::string text = read_file(file), cur;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  EXPECT_TRUE(cur.empty()) << "history does not end with a line feed";
  return out;
}

class AppendTest : public ::testing::Test {
 protected:
  // Must stay declared before log, whose initializer reads its path.
  test::TempDir tmp;
  ResultLog log{tmp.path()};
  fs::path logs() const { return tmp.path() / "products" / "p1" / "logs"; }
  fs::path history() const { return logs() / "results.jsonl"; }
  // A wrong line count is reported without stopping the test. With no line at all the result is a
  // null Json, so the caller's own checks still run instead of indexing an empty vector.
  Json only_record() {
    auto lines = lines_of(history());
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? Json() : py::json_loads(lines[0]);
  }
  // Gives bare names, subfolders included, as a set because directory order is unspecified. The
  // iterator throws if the logs folder does not exist, so call it only after an append has got far
  // enough to create it.
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(logs())) out.insert(e.path().filename().string());
    return out;
  }
};

struct GoldenCase {
  const char* name;
  InspectionResult result;
  std::string line;
};

// Works on its own copy and returns it, so a changed result can be written inline inside an
// initializer list.
InspectionResult with(InspectionResult r, const std::function<void(InspectionResult&)>& f) {
  f(r);
  return r;
}

// The stored line is read by the dashboard and other tools: every byte counts.
TEST_F(AppendTest, HistoryLinesAreWrittenByteForByte) {
  const std::vector<GoldenCase> cases = {
      {"plain OK, integer elapsed time", make_result(Verdict::OK),
       R"({"ts": 1700000000.5, "frame_id": 7, "verdict": "OK", "score": 0.25, "threshold": 0.5, )"
       R"("module": "patchcore", "elapsed_ms": 12, "details": {}})"},
      {"exponent forms, NaN and infinities, whole floats keep .0",
       with(make_result(Verdict::NG, 1e16, "cam-1"),
            [](auto& r) {
              r.score = kNaN;
              r.threshold = 1e-05;
              r.module = "anomaly";
              r.elapsed_ms = 2.675;  // stored just below the tie: 2.67
              // 12.0 must keep its .0 while the integer 12 of the first case has none: the stored
              // form tells floats from integers.
              r.details = Json{{"z", kInf}, {"n", -kInf}, {"t", 12.0}};
            }),
       R"({"ts": 1e+16, "frame_id": "cam-1", "verdict": "NG", "score": NaN, "threshold": 1e-05, )"
       R"("module": "anomaly", "elapsed_ms": 2.67, "details": {"z": Infinity, "n": -Infinity, "t": 12.0}})"},
      {"Korean text and escapes, no time, overlay entry dropped",
       with(make_result(Verdict::ERROR, 0, nullptr),
            [](auto& r) {
              // The 0 given to make_result is only a placeholder; without a time the line holds
              // "ts": null.
              r.inspected_at.reset();
              r.score = 0.0;
              // The sign of negative zero has to survive into the text.
              r.threshold = -0.0;
              r.module = "검사";
              r.elapsed_ms = 0.125;  // exact tie: to even
              r.details = Json::object();
              r.details["메모"] = "불량 \"A\"\\ /\n\r\t\b\f\x01\x1f\x7f";
              r.details["overlay"] = "aGVsbG8=";
              r.details["nested"] = Json{{"a", Json::array({1, 2.0, nullptr, true, false})}};
            }),
       "{\"ts\": null, \"frame_id\": null, \"verdict\": \"ERROR\", \"score\": 0.0, \"threshold\": -0.0, "
       "\"module\": \"검사\", \"elapsed_ms\": 0.12, \"details\": {\"메모\": \"불량 \\\"A\\\"\\\\ /\\n\\r\\t\\b\\f"
       "\\u0001\\u001f\x7f\", \"nested\": {\"a\": [1, 2.0, null, true, false]}}}"},
      {"large and small magnitudes, negative frame id",
       with(make_result(Verdict::OK, 0.0001, -3),
            [](auto& r) {
              // Seventeen significant digits are needed for this double to read back unchanged,
              // hence 1.2345678901234568e+17.
              r.score = 123456789012345678.0;
              r.threshold = 1.5e300;
              r.module = "m";
              r.elapsed_ms = 12.5;
              r.details = Json{{"k", "\u2028 😀"}};
            }),
       "{\"ts\": 0.0001, \"frame_id\": -3, \"verdict\": \"OK\", \"score\": 1.2345678901234568e+17, "
       "\"threshold\": 1.5e+300, \"module\": \"m\", \"elapsed_ms\": 12.5, \"details\": {\"k\": "
       "\"\u2028 😀\"}}"},
  };
  // All cases go into one file and are compared in one piece, which also pins the order of lines
  // and the single line feed after each.
  std::string expected;
  for (const auto& c : cases) {
    log.append("p1", c.result);
    expected += c.line + "\n";
  }
  const std::string got = read_file(history());
  EXPECT_EQ(got, expected);
  // Readers must get NaN and the infinities back.
  const auto back = log.tail("p1");
  // The newest record comes first, so with four cases back[2] is the second case and back[0] the
  // last. The size is asserted because the indexing below relies on it.
  ASSERT_EQ(back.size(), cases.size());
  EXPECT_TRUE(std::isnan(back[2]["score"].get<double>()));
  EXPECT_EQ(back[2]["details"]["n"].get<double>(), -kInf);
  EXPECT_EQ(back[0]["details"]["k"], "\u2028 😀");
}

TEST_F(AppendTest, DetailsKeepTheirOrderWithoutTheOverlayEntry) {
  auto r = make_result(Verdict::OK);
  r.details = Json::object();
  // The keys are unsorted and the dropped one sits in the middle: sorting would put alpha first,
  // and removal by swapping in the last entry would give zeta, mid, alpha.
  for (const char* k : {"zeta", "overlay", "alpha", "mid"}) r.details[k] = k;
  log.append("p1", r);
  const Json rec = only_record();
  std::vector<std::string> keys;
  for (auto it = rec["details"].begin(); it != rec["details"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid"}));
}

TEST_F(AppendTest, ImagesAreStoredOnlyForNgAndErrorWithAFrame) {
  const cv::Mat frame = gradient_frame();
  // 20 rows by 30 columns, unlike the frame, so the size read back at the end shows that the
  // overlay was neither cut nor scaled.
  auto overlay = utils::encode_png_b64(cv::Mat(20, 30, CV_8UC3, cv::Scalar(0, 0, 255)));

  log.append("p1", make_result(Verdict::OK), frame);
  EXPECT_EQ(files(), std::set<std::string>{"results.jsonl"});

  log.append("p1", make_result(Verdict::NG));  // no frame
  EXPECT_EQ(files(), std::set<std::string>{"results.jsonl"});

  auto ng = make_result(Verdict::NG, 0.1239, 7);
  log.append("p1", ng, frame);
  // Same time and frame id as the NG result: only the verdict in the name keeps the two images
  // apart.
  auto err = make_result(Verdict::ERROR, 0.1239, 7);
  err.overlay = overlay;
  log.append("p1", err, frame);

  EXPECT_EQ(files(), (std::set<std::string>{"results.jsonl", "123_7_NG.jpg", "123_7_ERROR.jpg",
                                            "123_7_ERROR_heat.jpg"}));
  const auto lines = lines_of(history());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].find("\"image\""), std::string::npos);
  EXPECT_EQ(lines[1].find("\"image\""), std::string::npos);
  // The closing brace is part of the searched text, so the image entry must come last, after
  // details.
  EXPECT_NE(lines[2].find(R"("details": {}, "image": "123_7_NG.jpg"})"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(R"("image": "123_7_ERROR.jpg", "heatmap": "123_7_ERROR_heat.jpg"})"),
            std::string::npos)
      << lines[3];
  // The overlay is stored uncut, as a colour JPEG.
  const cv::Mat heat = cv::imread((logs() / "123_7_ERROR_heat.jpg").string(), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(heat.size(), cv::Size(30, 20));
  EXPECT_EQ(heat.channels(), 3);
}

TEST_F(AppendTest, ImageNamesComeFromTimeFrameIdAndVerdict) {
  // In the frame id, dots, hyphens and underscores stay while each other character outside ASCII
  // letters and digits seen here becomes one underscore. This counts characters, not bytes: "검사1\"
  // turns into "__1_", and with the separators around it the stem is 1000___1__ERROR.
  struct Case {
    double ts;
    Json frame_id;
    Verdict verdict;
    std::string stem;
  } cases[] = {
      {0.1239, 7, Verdict::NG, "123_7_NG"},                 // truncated, not rounded
      {1700000000.9999, 42, Verdict::ERROR, "1700000000999_42_ERROR"},
      {12.0, nullptr, Verdict::NG, "12000_None_NG"},
      {-0.0004, "cam-1.a_b", Verdict::NG, "0_cam-1.a_b_NG"},  // toward zero, no "-0"
      // A frame id from trigger metadata can never lead out of the logs folder.
      {1.0, "../../etc/x y", Verdict::NG, "1000_.._.._etc_x_y_NG"},
      {1.0, "검사1\\", Verdict::ERROR, "1000___1__ERROR"},
  };
  const cv::Mat frame = gradient_frame(8, 8);
  for (const auto& c : cases) {
    auto r = make_result(c.verdict, c.ts, c.frame_id);
    EXPECT_EQ(detail::image_stem(r), c.stem);
    log.append("p1", r, frame);
    EXPECT_TRUE(fs::exists(logs() / (c.stem + ".jpg"))) << c.stem;
    EXPECT_EQ(log.tail("p1", 1).at(0)["image"], c.stem + ".jpg");
  }
  // Walks the whole temp folder, not just logs, so an image that a hostile-looking frame id had
  // placed elsewhere under it would be found.
  for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(e.path().parent_path(), logs()) << e.path();
  }
}

TEST_F(AppendTest, StoredFrameIsCutToTheResultsRoi) {
  // The start is clamped into the frame, then the size is held between one pixel and what is left
  // to the edge. For x 600 and w 100 in a 640 wide frame, 40 columns remain; x 640 becomes 639
  // with one column. A missing x or y counts as 0, a missing w or h as the full extent.
  struct Case {
    const char* what;
    Json roi;
    cv::Rect expect;
  } cases[] = {
      {"none", nullptr, {0, 0, 640, 480}},
      {"empty map", Json::object(), {0, 0, 640, 480}},
      {"inside", Json{{"x", 100}, {"y", 50}, {"w", 200}, {"h", 100}}, {100, 50, 200, 100}},
      {"past the right and bottom edge", Json{{"x", 600}, {"y", 400}, {"w", 100}, {"h", 200}}, {600, 400, 40, 80}},
      {"x at the width: last column", Json{{"x", 640}, {"w", 50}}, {639, 0, 1, 480}},
      {"starting above: from row 0, height kept", Json{{"y", -500}, {"h", 10}}, {0, 0, 640, 10}},
      {"wholly below: last row", Json{{"y", 900}}, {0, 479, 640, 1}},
      {"negative x keeps the width", Json{{"x", -5}, {"w", 20}}, {0, 0, 20, 480}},
      {"zero width: one column", Json{{"x", 3}, {"w", 0}}, {3, 0, 1, 480}},
      {"negative height: one row", Json{{"y", 7}, {"h", -4}}, {0, 7, 640, 1}},
      {"fractions truncate", Json{{"x", 10.7}, {"y", "20"}, {"w", 30.2}, {"h", -3.5}}, {10, 20, 30, 1}},
  };
  const cv::Mat frame = gradient_frame();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const cv::Mat cut = detail::crop(frame, c.roi);
    EXPECT_EQ(cut.size(), c.expect.size());
    ASSERT_FALSE(cut.empty());
    // Equal addresses prove two things at once: the cut starts at the expected corner and no
    // pixels were copied. ptr takes the row first, hence y before x.
    EXPECT_EQ(cut.data, frame.ptr(c.expect.y, c.expect.x)) << "a view into the frame";

    auto r = make_result(Verdict::NG);
    r.roi = c.roi;
    log.append("p1", r, frame);
    // Time, frame id and verdict are the same for each case, so every append overwrites this one
    // file and the size read is that of the latest cut.
    const auto stored = cv::imread((logs() / "1700000000500_7_NG.jpg").string());
    EXPECT_EQ(stored.size(), c.expect.size());
  }
  // Grey frames are stored as well.
  cv::Mat grey(40, 50, CV_8UC1, cv::Scalar(128));
  // A time of its own gives the grey image a new name, apart from the file the loop kept
  // overwriting.
  auto r = make_result(Verdict::NG, 5.0);
  r.roi = Json{{"x", 10}, {"w", 20}};
  log.append("p1", r, grey);
  EXPECT_EQ(cv::imread((logs() / "5000_7_NG.jpg").string()).size(), cv::Size(20, 40));
}

TEST_F(AppendTest, BadOverlayGivesNoSecondImage) {
  const cv::Mat frame = gradient_frame(16, 16);
  const std::string not_a_picture = "aGVsbG8gd29ybGQ=";  // "hello world"
  const std::string png = utils::encode_png_b64(cv::Mat(4, 4, CV_8UC1, cv::Scalar(9)));
  struct Case {
    const char* what;
    std::string overlay;
    bool heat;
  } cases[] = {
      {"base64 of text", not_a_picture, false},
      {"wrong length", "abcde", false},
      {"only foreign characters", "!!!", false},
      {"empty text", "", false},
      {"grey PNG with line breaks and junk inside", png.substr(0, 10) + "\n*" + png.substr(10), true},
  };
  double ts = 1.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = make_result(Verdict::NG, ts);
    // A new time per case gives new file names, so no case can pass or fail on a picture left by
    // an earlier one.
    ts += 1.0;
    r.overlay = c.overlay;
    log.append("p1", r, frame);
    const Json rec = log.tail("p1", 1).at(0);
    const std::string stem = detail::image_stem(r);
    // An unusable overlay costs only the heatmap; the frame's image is still stored and named.
    EXPECT_EQ(rec["image"], stem + ".jpg");
    EXPECT_EQ(rec.contains("heatmap"), c.heat);
    EXPECT_EQ(fs::exists(logs() / (stem + "_heat.jpg")), c.heat);
  }
}

// The history must never name a file that is not there.
TEST_F(AppendTest, AnImageThatCannotBeWrittenIsNotNamedAndIsLoggedOnce) {
  // The folder blocks only the frame's image. The heatmap has another name and must still be
  // written and recorded, so the two are handled independently.
  fs::create_directories(logs() / "1000_7_NG.jpg");  // a folder where the image should go
  LogCapture capture;
  auto r = make_result(Verdict::NG, 1.0);
  r.overlay = utils::encode_png_b64(cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)));
  log.append("p1", r, gradient_frame(10, 10));
  const Json rec = only_record();
  EXPECT_FALSE(rec.contains("image"));
  EXPECT_EQ(rec["heatmap"], "1000_7_NG_heat.jpg");
  const auto warnings = capture.messages("ostra.result_log", spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("1000_7_NG.jpg"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("'p1'"), std::string::npos) << warnings[0];
}

TEST_F(AppendTest, FailuresReachTheCallerAndWriteNoLine) {
  {
    SCOPED_TRACE("refused product id creates nothing");
    EXPECT_THROW(log.append("../x", make_result(Verdict::OK)), ValueError);
    EXPECT_THROW(log.append("", make_result(Verdict::OK)), ValueError);
    // This block has to run first, as the later ones create the products folder.
    EXPECT_FALSE(fs::exists(tmp.path() / "products"));
  }
  {
    SCOPED_TRACE("NG with a frame but no time: no image, no line");
    auto r = make_result(Verdict::NG);
    r.inspected_at.reset();
    // The image name is built from the time, so it cannot be formed here. The logs folder already
    // exists by then, but nothing may be left in it.
    EXPECT_THROW(log.append("p1", r, gradient_frame(4, 4)), TypeError);
    EXPECT_TRUE(fs::exists(logs()));
    EXPECT_EQ(files(), std::set<std::string>{});
  }
  {
    SCOPED_TRACE("no time and no image due: ts null");
    auto r = make_result(Verdict::NG);
    r.inspected_at.reset();
    // With no frame no name is needed, and the same untimed result is recorded.
    log.append("p1", r);
    EXPECT_TRUE(only_record()["ts"].is_null());
  }
  // Removes the line just written, so that the check after the next blocks can demand that no
  // failed append stored anything.
  fs::remove(history());
  {
    SCOPED_TRACE("elapsed time missing");
    auto r = make_result(Verdict::OK);
    r.elapsed_ms = nullptr;
    EXPECT_THROW(log.append("p1", r), TypeError);
    r.elapsed_ms = "12";
    EXPECT_THROW(log.append("p1", r), TypeError);
  }
  {
    SCOPED_TRACE("text that is not UTF-8 has no JSON form");
    auto r = make_result(Verdict::OK);
    r.details = Json{{"bad", std::string("\xff\xfe")}};
    EXPECT_THROW(log.append("p1", r), ValueError);
  }
  // Either outcome is accepted: no history file, or one that was opened but holds nothing.
  EXPECT_FALSE(fs::exists(history()) && !read_file(history()).empty());
  {
    SCOPED_TRACE("history file cannot be opened");
    // A folder at the file's path makes opening fail even for root, which permission bits would
    // not.
    fs::create_directories(history());
    EXPECT_THROW(log.append("p1", make_result(Verdict::OK)), fs::filesystem_error);
  }
}

// A writer that died mid-line left no line feed: the next append ends that line first, so the
// new record is not glued onto it.
TEST_F(AppendTest, ATornLastLineIsEndedBeforeTheNextRecord) {
  log.append("p1", make_result(Verdict::OK, 1.0, 1));
  // The temporary stream is flushed and closed at the end of this statement, so the torn text is
  // on disk before the next append looks at it.
  std::ofstream(history(), std::ios::app | std::ios::binary) << "{\"ts\": 2.0, \"frame_id\": 2, \"ver";
  log.append("p1", make_result(Verdict::NG, 3.0, 3));
  const auto lines = lines_of(history());
  // The whole line, the torn one and the new one: the torn text stays in the file as a line of its
  // own, and tail skips it because it does not parse.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(py::json_loads(lines[2])["frame_id"], 3);
  const auto got = log.tail("p1");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["frame_id"], 3);
  EXPECT_EQ(got[1]["frame_id"], 1);
}

// On a full disk a write may take part of a line before it fails: the append cuts it off again,
// so once there is room the next line is whole and every line that was written is found.
TEST_F(AppendTest, AFullDiskLosesNoGoodLine) {
  // The body runs only when a small disk is at hand. Otherwise the code at the end reruns the test
  // with one and judges it by the exit code, or skips when that cannot be set up.
  if (const auto disk = test::small_tmpfs()) {
    ResultLog small(*disk / "art");
    const fs::path file = *disk / "art" / "products" / "p1" / "logs" / "results.jsonl";
    auto frame = [](int i) {
      auto r = make_result(Verdict::OK, 1000.0 + i, i);
      r.details = Json{{"pad", std::string(3000, 'p')}};  // not a multiple of a page
      return r;
    };
    // Holds the ids whose append returned normally; exactly these must be readable at the end.
    std::set<int> written;
    for (int i = 0; i < 5; ++i) {
      small.append("p1", frame(i));
      written.insert(i);
    }
    {
      // Fill the 1 MiB disk; a write that does not fit takes what is left, the next one fails.
      std::ofstream filler(*disk / "filler", std::ios::binary);
      const std::string block(65536, 'f');
      // 64 blocks of 64 KiB are 4 MiB, well over the disk's size, so the bound only stops a loop
      // that would never fail. Flushing each block makes a failed write show in the stream's
      // state.
      for (int k = 0; k < 64 && filler.write(block.data(), block.size()); ++k) {
        filler.flush();
      }
    }
    int failed = 0;
    for (int i = 5; i < 30; ++i) {
      try {
        small.append("p1", frame(i));
        written.insert(i);
      } catch (const fs::filesystem_error& e) {
        ++failed;
        EXPECT_EQ(e.path1(), file);
      }
      // Checked after every attempt, failed or not, since the next append could otherwise hide a
      // half line by ending it.
      const std::string text = read_file(file);
      ASSERT_EQ(text.back(), '\n') << "a half line stayed after frame " << i;
    }
    // Without a single failure the checks above would have tested nothing.
    EXPECT_GT(failed, 0) << "the disk never filled up";
    fs::remove(*disk / "filler");
    small.append("p1", frame(46));
    written.insert(46);

    std::set<int> found;
    for (const Json& rec : small.tail("p1", 100)) found.insert(rec["frame_id"].get<int>());
    EXPECT_EQ(found, written);
    // tail passes over lines it cannot parse, so the raw count is needed to show that no fragments
    // were left between the records.
    EXPECT_EQ(lines_of(file).size(), written.size());
    return;
  }
  std::string output;
  const auto rc = test::rerun_in_small_tmpfs(tmp.path() / "small", 1024, &output);
  if (!rc) GTEST_SKIP() << "unshare -rm with a tmpfs mount is not allowed here: full disk not tried";
  EXPECT_EQ(*rc, 0) << output;
}

TEST_F(AppendTest, ConcurrentAppendsGiveWholeLines) {
  constexpr int kThreads = 8, kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Ids run from 0 to 3999 without repeats, and each one tells its thread: id / 500.
        auto r = make_result(Verdict::OK, t * 1000.0 + i, t * kPerThread + i);
        // Long enough to need several writes of a stream buffer.
        r.details = Json{{"pad", std::string(static_cast<size_t>(3000 + t * 700), 'a' + t)}};
        log.append("p1", r);
      }
    });
  }
  // A reader at the same time must only ever see whole records.
  std::thread reader([this] {
    for (int k = 0; k < 50; ++k)
      for (const Json& rec : log.tail("p1", 20)) ASSERT_TRUE(rec.contains("details"));
  });
  for (auto& th : threads) th.join();
  reader.join();

  const auto lines = lines_of(history());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  std::set<std::int64_t> ids;
  for (const auto& line : lines) {
    const Json rec = py::json_loads(line);
    const auto id = rec["frame_id"].get<std::int64_t>();
    // Recomputes the padding from the id alone: id 1203 belongs to thread 2 and must carry 4400
    // times 'c'. Bytes mixed in from another thread's line would break the match.
    const auto t = id / kPerThread;
    EXPECT_EQ(rec["details"]["pad"].get<std::string>(),
              std::string(static_cast<size_t>(3000 + t * 700), static_cast<char>('a' + t)));
    ids.insert(id);
  }
  // Together with the line count this shows that no record was lost or written twice.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace ostra::management
