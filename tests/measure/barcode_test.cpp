// Code reading: real QR, EAN-13 and DataMatrix symbols drawn by the tests and read by the real
// back ends; group selection, merging and the conversions shared by the back ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "ostra/core/errors.h"
#include "ostra/core/logging.h"
#include "ostra/core/utf8.h"
#include "ostra/inspection/modules/barcode/backends.h"
#include "ostra/inspection/modules/barcode/decoder.h"
#include "support/codes.h"

namespace ostra::barcode {
namespace {

using test::make_ean13;
using test::make_qr;
using test::paste;
#if OSTRA_HAVE_LIBDMTX
using test::make_datamatrix;
#endif

using Points = std::vector<Point>;

// Whether OpenCV's QR detector decodes in this OpenCV (only when built with its decoder).
bool cv_qr_decodes() {
  // The probe runs once per process. An OpenCV without the decoder returns an empty text here, and
  // the tests below then leave opencv-qr out of what they expect.
  static const bool yes = !cv::QRCodeDetector().detectAndDecode(make_qr("probe")).empty();
  return yes;
}

// A multimap, because one back end can return several codes for one image, as zbar does for a QR
// code next to an EAN-13.
std::multimap<std::string, DecodedCode> by_backend(const std::vector<DecodedCode>& codes) {
  std::multimap<std::string, DecodedCode> m;
  for (const auto& c : codes) m.emplace(c.backend, c);
  return m;
}

// ---- real symbols through the real back ends ----

std::vector<std::string> summary(const std::vector<DecodedCode>& codes) {
  // Keeps the order of the records, so comparing two summaries also checks which back end comes
  // first.
  std::vector<std::string> out;
  for (const auto& c : codes) out.push_back(c.backend + " " + c.symbology + " " + c.text);
  return out;
}

TEST(Decode, QrIsReadByEveryQrBackEnd) {
  const auto codes = decode(make_qr("LOT-4711"));
  // zbar keeps its own name, so the same code gives a second record, after OpenCV's.
  std::vector<std::string> want;
  if (cv_qr_decodes()) want.push_back("opencv-qr QR_CODE LOT-4711");
  if (detail::HAS_ZBAR) want.push_back("zbar QR-Code LOT-4711");
  EXPECT_EQ(summary(codes), want);
  for (const auto& c : codes) {
    // ASSERT rather than EXPECT, since the next line dereferences the optional.
    ASSERT_TRUE(c.points) << c.backend;
    EXPECT_EQ(c.points->size(), 4u) << c.backend;
  }
}

TEST(Decode, ThreeSymbologiesInOneImage) {
  cv::Mat canvas(600, 1000, CV_8UC3, cv::Scalar::all(255));
  cv::Mat bgr;
  cv::cvtColor(make_qr("QR-PART-1"), bgr, cv::COLOR_GRAY2BGR);
  paste(canvas, bgr, 40, 40);
  // Twelve digits go in and thirteen are read back. The last is the check digit: 17 from the odd
  // places plus 3 x 22 from the even ones is 83, and 7 more makes 90.
  cv::cvtColor(make_ean13("590123412345"), bgr, cv::COLOR_GRAY2BGR);
  paste(canvas, bgr, 480, 60);
#if OSTRA_HAVE_LIBDMTX
  cv::cvtColor(make_datamatrix("DM-0042"), bgr, cv::COLOR_GRAY2BGR);
  paste(canvas, bgr, 300, 360);
#endif
  const auto got = by_backend(decode(canvas));
  // Gives null both when a back end has no record and when it has more than one, so the ASSERTs
  // below catch a doubled code too. The pointer refers into got and is valid as long as got is.
  const auto one = [&](const std::string& backend) -> const DecodedCode* {
    return got.count(backend) == 1 ? &got.find(backend)->second : nullptr;
  };
  // Grows with each back end present in this build, up to 1 + 1 + 2 + 1 = 5, and is compared with
  // the number of all records at the end.
  std::size_t expected = 0;
  if (cv_qr_decodes()) {
    ASSERT_TRUE(one("opencv-qr"));
    EXPECT_EQ(one("opencv-qr")->text, "QR-PART-1");
    expected += 1;
  }
  if (detail::has_cv2_barcode()) {
    ASSERT_TRUE(one("opencv-barcode"));
    EXPECT_EQ(one("opencv-barcode")->text, "5901234123457");
    EXPECT_EQ(one("opencv-barcode")->symbology, "EAN_13");
    expected += 1;
  }
  if (detail::HAS_ZBAR) {
    // A set leaves zbar's reading order open. It would also swallow a doubled record, which is why
    // the total is checked at the end.
    std::set<std::pair<std::string, std::string>> z;
    for (auto [it, end] = got.equal_range("zbar"); it != end; ++it) z.emplace(it->second.text, it->second.symbology);
    EXPECT_EQ(z, (std::set<std::pair<std::string, std::string>>{{"QR-PART-1", "QR-Code"}, {"5901234123457", "EAN-13"}}));
    expected += 2;
  }
#if OSTRA_HAVE_LIBDMTX
  const DecodedCode* dm = one("libdmtx");
  ASSERT_TRUE(dm);
  EXPECT_EQ(dm->text, "DM-0042");
  EXPECT_EQ(dm->symbology, "DATA_MATRIX");
  ASSERT_TRUE(dm->points);
  ASSERT_EQ(dm->points->size(), 4u);
  // The corners lie on the symbol (margin of 18 px inside the pasted block), top measured from row 0.
  const Point tl = (*dm->points)[0];
  EXPECT_NEAR(tl[0], 300 + 18, 4);
  EXPECT_NEAR(tl[1], 360 + 18, 4);
  expected += 1;
#endif
  // Only these codes: nothing doubled within a back end.
  EXPECT_EQ(got.size(), expected);
}

TEST(Decode, UnreadableImagesGiveNothing) {
  EXPECT_TRUE(decode(cv::Mat(200, 200, CV_8UC3, cv::Scalar::all(255))).empty());
  // Capturing starts after the blank image, so only the refusals of the empty and the
  // three-dimensional Mat are looked at.
  LogCapture logs;
  EXPECT_TRUE(decode(cv::Mat()).empty());
  const int sizes[] = {4, 4, 4};
  EXPECT_TRUE(decode(cv::Mat(3, sizes, CV_8UC1, cv::Scalar(0))).empty());
  // Each refusal is one debug line of its back end, never an error.
  for (const auto& m : logs.messages("ostra.barcode")) EXPECT_NE(m.find("디코드 예외: "), std::string::npos) << m;
}

#if OSTRA_HAVE_LIBDMTX
TEST(Decode, LibdmtxRefusesAThreeDimensionalArrayWithOneDebugLine) {
  LogCapture logs;
  const int sizes[] = {4, 4, 4};
  // Calls the back end directly, so that no line from another back end can get into the count.
  EXPECT_TRUE(detail::decode_libdmtx(cv::Mat(3, sizes, CV_8UC1, cv::Scalar(0))).empty());
  const auto lines = logs.messages("ostra.barcode");
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 matches only at the start of the line, which must carry the back end's
  // label.
  EXPECT_EQ(lines[0].rfind("libdmtx 디코드 예외: ", 0), 0u) << lines[0];
}

TEST(Decode, LargeImagesAreScannedShrunkAndCornersScaledBack) {
  // The longer side of 2100 gives a shrink factor of 2100 / 1000 = 2 in whole numbers, as in the
  // table of dmtx_shrink below.
  cv::Mat canvas(1000, 2100, CV_8UC1, cv::Scalar(255));
  paste(canvas, make_datamatrix("BIG-1", 12), 1500, 500);
  const auto codes = detail::decode_libdmtx(canvas);
  ASSERT_EQ(codes.size(), 1u);
  ASSERT_TRUE(codes[0].points);
  // The symbol starts 36 px inside the pasted block. Corners left in the shrunk image's scale
  // would lie near 768, half of 1536.
  EXPECT_NEAR((*codes[0].points)[0][0], 1500 + 36, 6);
  EXPECT_NEAR((*codes[0].points)[0][1], 500 + 36, 6);
  for (const Point& p : *codes[0].points) {  // shrink 2: every coordinate scaled back by 2
    EXPECT_EQ(p[0] % 2, 0);
    EXPECT_EQ(p[1] % 2, 0);
  }
}
#endif

// ---- group selection and merging ----

struct CallLog {
  // Guards called in case the reads run on several threads. The test still compares the labels in
  // order, so the back ends have to be entered in the order of the list.
  std::mutex mutex;
  std::vector<std::string> called;
};

// The real back ends, each wrapped so that the test sees which ran.
std::vector<detail::Backend> watched(CallLog& log) {
  std::vector<detail::Backend> out = detail::usable_backends();
  for (auto& b : out) {
    // Copied before b.read is replaced; a wrapper that looked up b.read when called would call
    // itself without end.
    auto read = b.read;
    const std::string label = b.label;
    b.read = [read, label, &log](const cv::Mat& img) {
      {
        // The inner block frees the lock before the real read starts, so a slow back end does not
        // hold up the others.
        std::lock_guard lock(log.mutex);
        log.called.push_back(label);
      }
      return read(img);
    };
  }
  return out;
}

TEST(Decode, GroupSelectionCallsOnlyItsBackEnds) {
  cv::Mat canvas(300, 800, CV_8UC1, cv::Scalar(255));
  paste(canvas, make_qr("QR-G"), 20, 20);
  paste(canvas, make_ean13("400638133393"), 380, 40);
  struct Case {
    std::optional<std::vector<std::string>> groups;
    std::vector<std::string> called;
    std::set<std::string> kept_groups;
  };
  std::vector<std::string> all;
  for (const auto& b : detail::usable_backends())
    if (b.available) all.push_back(b.label);
  // Drops the labels this build lacks from an expected list and keeps the order of the rest, so
  // one table serves every build.
  auto available = [&](std::vector<std::string> labels) {
    std::erase_if(labels, [&](const std::string& l) { return std::find(all.begin(), all.end(), l) == all.end(); });
    return labels;
  };
  // The canvas holds a QR code and an EAN-13 but no DataMatrix, so the datamatrix case runs
  // libdmtx and keeps nothing. Naming all three groups, in any letter case, acts like naming none.
  const std::vector<Case> cases = {
      {std::vector<std::string>{"qr"}, available({"opencv-qr", "zbar"}), {"qr"}},
      {std::vector<std::string>{"1d"}, available({"opencv-barcode", "zbar"}), {"1d"}},
      {std::vector<std::string>{"datamatrix"}, available({"libdmtx"}), {}},
      {std::vector<std::string>{"qr", "datamatrix"}, available({"opencv-qr", "zbar", "libdmtx"}), {"qr"}},
      {std::nullopt, all, {"qr", "1d"}},
      {std::vector<std::string>{"QR", "1D", "DataMatrix"}, all, {"qr", "1d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groups ? ::testing::PrintToString(*c.groups) : "none");
    CallLog log;
    const auto codes = detail::decode_with(canvas, normalize_groups(c.groups), watched(log));
    EXPECT_EQ(log.called, c.called);
    std::set<std::string> kept;
    // Choosing back ends is not enough: zbar serves both qr and 1d, so with only qr asked for, a
    // record of the EAN-13 must be filtered out by its symbology.
    for (const auto& code : codes) kept.insert(detail::group_of(code.symbology));
    EXPECT_EQ(kept, c.kept_groups);
  }
}

// Text and symbology form the key, compared with letter case; the back end's name and the points
// are not part of it. Of the seven records below, two repeat X as QR_CODE and one belongs to a
// back end that is switched off, which leaves four.
TEST(Decode, MergeKeepsTheFirstOfEachTextAndSymbology) {
  const auto fixed = [](std::string label, std::vector<DecodedCode> codes) {
    // Ignores the image and returns the given records, which is why decode_with can be handed an
    // empty Mat below.
    return detail::Backend{label, true, {"qr", "1d", "datamatrix"}, [codes](const cv::Mat&) { return codes; }};
  };
  const std::vector<detail::Backend> backends = {
      fixed("a", {{"X", "QR_CODE", "a", Points{{1, 1}}}, {"X", "QR_CODE", "a", Points{{2, 2}}}, {"X", "EAN_13", "a", std::nullopt}}),
      fixed("b", {{"X", "QR_CODE", "b", Points{{3, 3}}}, {"x", "QR_CODE", "b", std::nullopt}, {"X", "QR-Code", "b", std::nullopt}}),
      fixed("off", {{"Y", "QR_CODE", "off", std::nullopt}}),
  };
  std::vector<detail::Backend> with_off = backends;
  // With no groups selected the switched-off back end must still be skipped, or its Y would turn
  // up as a fifth record.
  with_off[2].available = false;
  const auto codes = detail::decode_with(cv::Mat(), std::nullopt, with_off);
  ASSERT_EQ(codes.size(), 4u);
  EXPECT_EQ(codes[0], (DecodedCode{"X", "QR_CODE", "a", Points{{1, 1}}}));
  EXPECT_EQ(codes[1], (DecodedCode{"X", "EAN_13", "a", std::nullopt}));
  EXPECT_EQ(codes[2], (DecodedCode{"x", "QR_CODE", "b", std::nullopt}));
  EXPECT_EQ(codes[3], (DecodedCode{"X", "QR-Code", "b", std::nullopt}));
}

// No value means no restriction. Names are trimmed and lower-cased, and unknown ones are dropped;
// if nothing is left, or all three groups are, the result is no restriction rather than an empty
// set, which would select nothing.
TEST(NormalizeGroups, Table) {
  using Sel = std::optional<std::set<std::string>>;
  using In = std::optional<std::vector<std::string>>;
  const std::vector<std::pair<In, Sel>> cases = {
      {std::nullopt, std::nullopt},
      {In{std::vector<std::string>{}}, std::nullopt},
      {In{{"qr", "1d", "datamatrix"}}, std::nullopt},
      {In{{"QR", "1D", "DATAMATRIX"}}, std::nullopt},
      {In{{"barcode"}}, std::nullopt},
      {In{{"", "  "}}, std::nullopt},
      {In{{" QR ", "qr", "ean"}}, Sel{{"qr"}}},
      {In{{"1d", "datamatrix"}}, Sel{{"1d", "datamatrix"}}},
      {In{{"\t1d\n"}}, Sel{{"1d"}}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_groups(in), want) << ::testing::PrintToString(in);
  // The number 1 is no error: like an unknown name it is dropped, and the valid name beside it
  // stays.
  EXPECT_EQ(normalize_groups(Json::parse(R"(["DataMatrix", 1])")), (Sel{{"datamatrix"}}));
  EXPECT_EQ(normalize_groups(Json(nullptr)), std::nullopt);
  // A bare string is refused even though it names a group; only a list or null is accepted.
  EXPECT_THROW(normalize_groups(Json("qr")), TypeError);
}

// Letter case does not matter, and whatever is not recognised, even an absent or empty name,
// counts as 1d. QR is looked for before the matrix names, so QR_MATRIX falls under qr.
TEST(GroupOf, Table) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "1d"},        {"", "1d"},
      {"UNKNOWN", "1d"},           {"BARCODE", "1d"},
      {"EAN_13", "1d"},            {"CODE-128", "1d"},
      {"qr_code", "qr"},           {"QR-Code", "qr"},
      {"DATA_MATRIX", "datamatrix"}, {"DataMatrix", "datamatrix"},
      {"dmtx", "datamatrix"},      {"QR_MATRIX", "qr"},
      // zbar's GS1 DataBar codes are one-dimensional, though their names begin with DATA.
      {"DataBar", "1d"},           {"DataBar-Exp", "1d"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(detail::group_of(in), want) << in.value_or("<none>");
}

TEST(Listing, BackendsAndGroups) {
  std::vector<std::string> want;
  if (cv_qr_decodes()) want.push_back("opencv-qr");
  if (detail::has_cv2_barcode()) want.push_back("opencv-barcode");
  if (detail::HAS_ZBAR) want.push_back("zbar");
  if (detail::HAS_LIBDMTX) want.push_back("libdmtx");
  EXPECT_EQ(available_backends(), want);
  EXPECT_EQ(groups(), (std::vector<std::string>{"qr", "1d", "datamatrix"}));
}

// Each back end is tried once on a symbol of each of its groups: present is not enough.
TEST(Capabilities, WhatEachBackEndDecodesHere) {
  const auto caps = detail::capabilities();
  // One entry per back end in every build; those that are absent or cannot decode are still
  // listed, with the groups they fail missing from decodes.
  ASSERT_EQ(caps.size(), 4u);
  const auto decodes = [&](const std::string& label, const std::string& group) {
    for (const auto& c : caps)
      if (c.label == label) return std::find(c.decodes.begin(), c.decodes.end(), group) != c.decodes.end();
    return false;
  };
  EXPECT_EQ(decodes("opencv-qr", "qr"), cv_qr_decodes());
  EXPECT_EQ(decodes("opencv-barcode", "1d"), detail::has_cv2_barcode());
  EXPECT_EQ(decodes("zbar", "qr"), detail::HAS_ZBAR);
  EXPECT_EQ(decodes("zbar", "1d"), detail::HAS_ZBAR);
  EXPECT_EQ(decodes("libdmtx", "datamatrix"), detail::HAS_LIBDMTX);

  const Json report = capability_report();
  // The two flags add up as 0 or 1 each, so the count runs from 0 to 2.
  EXPECT_EQ(report["qr"]["readers"].size(), static_cast<std::size_t>(cv_qr_decodes() + detail::HAS_ZBAR));
  if (!cv_qr_decodes()) EXPECT_EQ(report["qr"]["cannot_decode"], Json::array({"opencv-qr"}));

  // The seam switches a back end off for decode and every report.
  const auto old = detail::set_disabled_backends({"zbar"});
  // The disabled list is shared state that stays set until it is restored. The checks in between
  // are EXPECTs, because a failing ASSERT would leave the test before the restore and later tests
  // would run without zbar.
  EXPECT_EQ(readers_of("qr"), cv_qr_decodes() ? std::vector<std::string>{"opencv-qr"} : std::vector<std::string>{});
  EXPECT_TRUE(decode(make_qr("OFF"), std::vector<std::string>{"qr"}).size() == (cv_qr_decodes() ? 1u : 0u));
  detail::set_disabled_backends(old);
  const std::vector<std::string> qr_readers = readers_of("qr");
  // Shows that the restore took effect, and that zbar is listed once and not twice.
  EXPECT_EQ(std::count(qr_readers.begin(), qr_readers.end(), "zbar"), detail::HAS_ZBAR ? 1 : 0);
}

#if OSTRA_HAVE_ZBAR
// A QR code drawn by OpenCV's encoder in the given mode from the given bytes.
cv::Mat qr_in_mode(const std::string& bytes, cv::QRCodeEncoder::EncodeMode mode) {
  cv::QRCodeEncoder::Params p;
  p.mode = mode;
  cv::Mat modules, big;
  cv::QRCodeEncoder::create(p)->encode(bytes, modules);
  EXPECT_FALSE(modules.empty()) << "the encoder refused the text";
  // Each module becomes 6 x 6 px. Nearest-neighbour keeps the edges hard, and the border added
  // next is 24 px, or four modules, on each side.
  cv::resize(modules, big, {}, 6, 6, cv::INTER_NEAREST);
  cv::copyMakeBorder(big, big, 24, 24, 24, 24, cv::BORDER_CONSTANT, 255);
  return big;
}

// QR text in UTF-8 without an ECI marker used to come back as zbar's Shift-JIS guess
// ("Größe-µ-€" as "Grﾃｶﾃ歹-ﾂｵ-竄ｬ").
TEST(QrText, CharsetOfEachKindOfCode) {
  using Mode = cv::QRCodeEncoder::EncodeMode;
  struct Case {
    const char* name;
    std::string bytes;
    Mode mode;
    std::string text;
  };
  const std::string sjis_kanji = "\x8a\xbf\x8e\x9a\x83\x65\x83\x58\x83\x67";  // 漢字テスト in Shift-JIS
  // The literals are split after \x9f because a hex escape takes in every hex digit that follows,
  // and the e would become part of it. The first two rows hold the same bytes and differ only in
  // the ECI marker.
  const Case cases[] = {
      {"UTF-8 without ECI", "Gr\xc3\xb6\xc3\x9f" "e-\xc2\xb5-\xe2\x82\xac", Mode::MODE_BYTE, "Größe-µ-€"},
      {"ECI UTF-8", "Gr\xc3\xb6\xc3\x9f" "e-\xc2\xb5-\xe2\x82\xac", Mode::MODE_ECI, "Größe-µ-€"},
      {"Latin-1 bytes", "K\xe4se-\xe9t\xe9-\xb5", Mode::MODE_BYTE, "Käse-été-µ"},
      {"plain ASCII", "LOT-4711/a", Mode::MODE_AUTO, "LOT-4711/a"},
      {"kanji", sjis_kanji, Mode::MODE_KANJI, "漢字テスト"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes straight to zbar, since decode would add a record from OpenCV's own reader.
    const auto codes = detail::decode_zbar(qr_in_mode(c.bytes, c.mode));
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes[0].text, c.text);
    EXPECT_EQ(codes[0].symbology, "QR-Code");
  }
}
#endif

TEST(QrText, CharsetRuleOnBytes) {
  int asked = 0;
  const auto zbar_says = [&](std::optional<std::string> t) {
    return [&asked, t] {
      ++asked;
      return t;
    };
  };
  // Valid UTF-8 as it is; zbar is not asked.
  EXPECT_EQ(detail::qr_text("caf\xc3\xa9", zbar_says("x")), "café");
  EXPECT_EQ(detail::qr_text("", zbar_says("x")), "");
  EXPECT_EQ(asked, 0);
  // Not UTF-8 and not kanji-shaped: ISO-8859-1, whatever zbar guessed.
  EXPECT_EQ(detail::qr_text("Gr\xf6\xdf" "e", zbar_says("?")), "Größe");
  EXPECT_EQ(asked, 0);
  // Kanji-shaped: Shift-JIS only when zbar's own conversion agrees (it does for kanji mode).
  EXPECT_EQ(detail::qr_text("\x8a\xbf\x8e\x9a", zbar_says("漢字")), "漢字");
  EXPECT_EQ(detail::qr_text("K\xe4se", zbar_says("K臆e")), "Käse");  // zbar's guess differs: Latin-1
  // Kanji-shaped, but zbar has no conversion to agree with, so the bytes are read as ISO-8859-1:
  // 8a and bf become U+008A and U+00BF, two bytes each in UTF-8.
  EXPECT_EQ(detail::qr_text("\x8a\xbf", zbar_says(std::nullopt)), "\xc2\x8a\xc2\xbf");
  // ASCII may stand between the two-byte characters, but at least one such pair is needed, as the
  // plain ASCII case shows.
  EXPECT_EQ(detail::kanji_shaped("\x8a\xbf" "A\xe0\x40"), true);
  EXPECT_EQ(detail::kanji_shaped("ASCII"), false);
  EXPECT_EQ(detail::kanji_shaped("\xe9"), false);  // a lead byte without its pair
  // 41 follows as a second byte, but f6 is not accepted as a lead byte.
  EXPECT_EQ(detail::kanji_shaped("\xf6\x41"), false);
}

// ---- shared conversions ----

TEST(ToPoints, Table) {
  const auto pair = [](float x, float y) { return cv::Mat(cv::Matx12f(x, y)); };
  const cv::Mat halves = (cv::Mat_<float>(4, 2) << 10.5, 20.5, 11.5, 20.5, 11.5, 21.5, 10.5, 21.5);
  // Halves go to the even neighbour: 10.5 gives 10 and 11.5 gives 12. Rounding halves up would
  // give 11 and 12.
  EXPECT_EQ(detail::to_points(halves), (Points{{10, 20}, {12, 20}, {12, 22}, {10, 22}}));
  EXPECT_EQ(detail::to_points(pair(-0.5f, -1.5f)), (Points{{0, -2}}));
  // Seven numbers do not pair up into x and y, so there are no points at all. An empty Mat, in
  // contrast, gives an empty list.
  EXPECT_EQ(detail::to_points(cv::Mat(1, 7, CV_32F, cv::Scalar(1))), std::nullopt);
  EXPECT_EQ(detail::to_points(cv::Mat()), Points{});
  // The shape does not matter, only the run of numbers: 1 x 4 x 2 values and 1 x 4 values of two
  // channels both hold eight floats, which make four points.
  const int sizes[] = {1, 4, 2};
  EXPECT_EQ(detail::to_points(cv::Mat(3, sizes, CV_32F, cv::Scalar(3))), (Points{{3, 3}, {3, 3}, {3, 3}, {3, 3}}));
  EXPECT_EQ(detail::to_points(cv::Mat(1, 4, CV_32FC2, cv::Scalar(1, 2))), (Points{{1, 2}, {1, 2}, {1, 2}, {1, 2}}));
  // One coordinate that fits no int, whether NaN or too large, discards the whole list instead of
  // a single point.
  EXPECT_EQ(detail::to_points(pair(NAN, 1)), std::nullopt);
  EXPECT_EQ(detail::to_points(pair(1e30f, 1)), std::nullopt);
}

TEST(DetectorRecords, Table) {
  const cv::Mat p0 = (cv::Mat_<float>(4, 2) << 0, 0, 9, 0, 9, 9, 0, 9);
  const cv::Mat p1 = (cv::Mat_<float>(4, 2) << 20, 0, 29, 0, 29, 9, 20, 9);
  std::vector<DecodedCode> out;
  // Two codes found, only the second decoded: one record with its own points.
  detail::append_detector_records(out, true, {"", "B"}, std::nullopt, std::vector<cv::Mat>{p0, p1}, "opencv-qr", "QR_CODE");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (DecodedCode{"B", "QR_CODE", "opencv-qr", Points{{20, 0}, {29, 0}, {29, 9}, {20, 9}}}));
  out.clear();
  // With the found flag false nothing is added, even though a text is passed.
  detail::append_detector_records(out, false, {"A"}, std::nullopt, std::nullopt, "opencv-qr", "QR_CODE");
  EXPECT_TRUE(out.empty());
  detail::append_detector_records(out, true, {"A"}, std::nullopt, std::nullopt, "opencv-qr", "QR_CODE");
  EXPECT_EQ(out.at(0).points, std::nullopt);
  out.clear();
  // Three texts, two types, the second empty: the second and third fall back to BARCODE.
  detail::append_detector_records(out, true, {"1", "2", "3"}, std::vector<std::string>{"EAN_13", ""}, std::vector<cv::Mat>{p0},
                                  "opencv-barcode", "BARCODE");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].symbology, "EAN_13");
  EXPECT_EQ(out[1].symbology, "BARCODE");
  EXPECT_EQ(out[2].symbology, "BARCODE");
  EXPECT_TRUE(out[0].points);
  EXPECT_FALSE(out[1].points);
}

TEST(Guarded, KeepsRecordsMadeBeforeTheErrorAndLogsOneDebugLine) {
  LogCapture logs;
  std::vector<DecodedCode> out;
  detail::guarded("zbar", out, [&] {
    for (int i = 0; i < 3; ++i) {
      // Thrown on the third pass, after records 0 and 1 were pushed. The caller's vector holds
      // them already, so they outlast the exception, which guarded does not pass on.
      if (i == 2) throw RuntimeError("third record broke");
      out.push_back({std::to_string(i), "EAN-13", "zbar", std::nullopt});
    }
  });
  EXPECT_EQ(out.size(), 2u);
  const auto recs = logs.records("ostra.barcode");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, spdlog::level::debug);
  EXPECT_EQ(recs[0].message, "zbar 디코드 예외: third record broke");
}

TEST(Utf8Replace, Table) {
  // EF BF BD is U+FFFD. E2 82 is the valid start of a longer sequence and is replaced as one unit.
  // C0 can never start a sequence, and A0 may not follow ED, so in those cases each byte is
  // replaced by itself. The row with a NUL gives its length, because the literal alone would end
  // at A.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AB\xFF", "AB\xEF\xBF\xBD"},
      {"", ""},
      {"\xEC\xBD\x94\xEB\x93\x9C", "\xEC\xBD\x94\xEB\x93\x9C"},  // valid Korean kept
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},                          // one replacement for a cut sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                      // overlong: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},      // surrogate: each byte
      {std::string("A\0B", 3), std::string("A\0B", 3)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(decode_utf8_replace(in), want);
}

TEST(Dmtx, ShrinkAndCorners) {
  // The longer side divided by 1000 in whole numbers, but at least 1: 1999 gives 1, 2000 gives 2
  // and 4500 gives 4, whichever side it is.
  const std::vector<std::pair<std::pair<int, int>, int>> cases = {
      {{1999, 1500}, 1}, {{2000, 100}, 2}, {{1000, 4500}, 4}, {{10, 10}, 1}, {{2999, 3000}, 3}};
  for (const auto& [size, want] : cases) EXPECT_EQ(detail::dmtx_shrink(size.first, size.second), want);
  // Left 10, top 20, width 30, height 40, scaled by 2: x runs from 20 to (10 + 30) x 2 = 80 and y
  // from 40 to (20 + 40) x 2 = 120. The corners go round from the top left by way of the top
  // right.
  EXPECT_EQ(detail::dmtx_corners(10, 20, 30, 40, 2), (Points{{20, 40}, {80, 40}, {80, 120}, {20, 120}}));
}

}  // namespace
}  // namespace ostra::barcode
