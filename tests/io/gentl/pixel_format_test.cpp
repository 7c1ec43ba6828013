// Pixel-format conversion: packing, shifts, size checks, colour families, padding and the
// occupied-bits guard, on small hand-made buffers.
#include "ostra/io/camera/gentl/pixel_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <opencv2/imgproc.hpp>

#include "ostra/io/camera/base.h"

namespace ostra::io::gentl {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The Component points into b instead of copying it, and takes its byte count from b, so the size
// checks see exactly the buffer handed in. A format left out stands for a buffer without a label.
// A component count left out is treated as one: an RGB8 buffer of six pixels is then expected to
// hold 6 bytes, not 18.
Component make(const Bytes& b, std::size_t w, std::size_t h, std::optional<std::string> fmt,
               std::optional<std::size_t> ncomp = std::nullopt, int elem_bits = 8) {
  Component c;
  c.data = b.data();
  c.bytes = b.size();
  c.elem_bits = elem_bits;
  c.width = w;
  c.height = h;
  c.data_format = std::move(fmt);
  c.num_components_per_pixel = ncomp;
  return c;
}

// Copies the samples in the host's byte order, so on a little-endian machine 0x1234 is stored as
// 34 12. The vector doubles in length because each sample takes two bytes.
Bytes u16(const std::vector<std::uint16_t>& v) {
  Bytes b(v.size() * 2);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// The grey values of a BGR image whose three channels must agree.
std::vector<int> grey_of(const cv::Mat& bgr) {
  // This check is non-fatal because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns a vector.
  EXPECT_EQ(bgr.type(), CV_8UC3);
  std::vector<int> out;
  bool grey = true;
  for (int y = 0; y < bgr.rows; ++y)
    for (int x = 0; x < bgr.cols; ++x) {
      const auto p = bgr.at<cv::Vec3b>(y, x);
      // The result is gathered over the whole image and checked once after the loops. A check per
      // pixel could print over a million failures for the widest frame below.
      grey = grey && p[0] == p[1] && p[1] == p[2];
      out.push_back(p[0]);
    }
  EXPECT_TRUE(grey);
  return out;
}

// Size and type are compared first because cv::norm raises on mats that differ in either. A
// largest absolute difference of zero then means that no channel of any pixel differs.
bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.size == b.size && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Only CameraError is turned into text, so another exception, such as one from OpenCV, escapes and
// fails the test. The fixed text returned when nothing is thrown equals no expected message, so a
// missing error shows up as a plain mismatch.
std::string error_of(const Component& c, std::string_view node = {}, std::string_view bayer = {}) {
  try {
    to_bgr(c, node, bayer);
  } catch (const CameraError& e) {
    return e.what();
  }
  return "<no CameraError>";
}

// Starts with the parenthesis that closes the format name: the full message is the two sizes, then
// "(Mono8", then this tail. Messages are compared whole, so rewording them in the converter means
// changing this text too.
const std::string LARGER_TAIL =
    "). 알려지지 않은 팩 포맷일 수 있습니다 — 카메라 PixelFormat 을 Mono8/BayerXX8 로 바꾸거나 "
    "params.pixel_format 으로 지정하세요.";
// Follows the bit count and packing mode, as in "10비트 gvsp". Both the unpacker and the
// occupied-bits guard end their messages with it.
const std::string PACK_TAIL =
    ". 카메라 PixelFormat 을 Mono8/BayerXX8 또는 Mono12p 계열로 바꾸세요 (params.pixel_format 으로 지정 가능).";

// Three functions read the same name independently. A "p" suffix gives "lsb", "Packed" gives
// "gvsp", and a name without packing gives "none" with 0 bits. The shift is the number of bits
// above eight, so 12 gives 4, but Mono99 gives 8 rather than 91. The base is what precedes the
// digits, so YCbCr601_422_8 gives YCbCr. An underscore after the "p" still counts as packed, while
// further letters do not.
TEST(PixelFormatNames, PackingShiftAndBase) {
  struct Case {
    const char* fmt;
    const char* mode;
    long long bits;
    int shift;
    const char* base;
  } cases[] = {
      {"Mono12p", "lsb", 12, 4, "Mono"},          {"BayerRG12p", "lsb", 12, 4, "BayerRG"},
      {"Mono10p", "lsb", 10, 2, "Mono"},          {"Mono12Packed", "gvsp", 12, 4, "Mono"},
      {"BayerGB12Packed", "gvsp", 12, 4, "BayerGB"}, {"Mono10Packed", "gvsp", 10, 2, "Mono"},
      {"RGB8Packed", "gvsp", 8, 0, "RGB"},        {"Mono8", "none", 0, 0, "Mono"},
      {"Mono12", "none", 0, 4, "Mono"},           {"Mono16", "none", 0, 8, "Mono"},
      {"RGB8", "none", 0, 0, "RGB"},              {"BGRa8", "none", 0, 0, "BGRa"},
      {"YUV422_8_UYVY", "none", 0, 0, "YUV"},     {"YCbCr422_8", "none", 0, 0, "YCbCr"},
      {"YCbCr601_422_8", "none", 0, 0, "YCbCr"},  {"BayerRG12Packed", "gvsp", 12, 4, "BayerRG"},
      // Letters after the suffix: not packed, and the base keeps them.
      {"Mono12pmsb", "none", 0, 4, "Mono12pmsb"}, {"Mono99", "none", 0, 8, "Mono"},
      {"Mono", "none", 0, 0, "Mono"},             {"Mono12p_x", "lsb", 12, 4, "Mono"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fmt);
    EXPECT_EQ(detail::packing_of(c.fmt), std::make_pair(std::string(c.mode), c.bits));
    EXPECT_EQ(detail::bit_shift(c.fmt), c.shift);
    EXPECT_EQ(detail::base_of(c.fmt), c.base);
  }
}

// The two 12-bit layouts differ in where the middle byte's halves go. With bytes 12 34 56, "lsb"
// puts the low half of 34 on top of 12, giving 0x412, while "gvsp" puts it below 12, giving 0x124.
// The second sample is 0x563 in both, from 56 and the high half of 34.
TEST(PixelFormatUnpack, SamplesAndSizes) {
  const Bytes b3 = {0x12, 0x34, 0x56};
  EXPECT_EQ(detail::unpack(b3.data(), 3, 12, "lsb", 2), (std::vector<std::uint16_t>{0x412, 0x563}));
  EXPECT_EQ(detail::unpack(b3.data(), 3, 12, "gvsp", 2), (std::vector<std::uint16_t>{0x124, 0x563}));
  // Four 10-bit samples share five bytes, lowest bits first. The first takes 01 and the two low
  // bits of 02, giving 0x201. The second takes the rest of 02 and the low half of 03, giving
  // 0x0C0, and so on up to 0x014, which is 05 shifted left by two.
  const Bytes b5 = {0x01, 0x02, 0x03, 0x04, 0x05};
  EXPECT_EQ(detail::unpack(b5.data(), 5, 10, "lsb", 4),
            (std::vector<std::uint16_t>{0x201, 0x0C0, 0x040, 0x014}));
  // An odd count drops the last computed sample; surplus bytes are ignored.
  EXPECT_EQ(detail::unpack(b3.data(), 3, 12, "lsb", 1), (std::vector<std::uint16_t>{0x412}));

  // The required size is counted in whole groups, not in bits. Seven 12-bit samples fill 10.5
  // bytes but need four groups of three, so 12 passes and 11 fails. Seven 10-bit samples need two
  // groups of five. The unsupported layouts get 100 bytes, so a short buffer cannot be the cause
  // of their error.
  struct Size {
    long long bits;
    const char* mode;
    std::size_t count, size;
    std::string error;  // "" = fine
  } sizes[] = {
      {12, "lsb", 7, 12, ""},
      {12, "lsb", 7, 11, "12-bit packed payload too small: 11 < 12"},
      {12, "gvsp", 7, 11, "12-bit packed payload too small: 11 < 12"},
      {10, "lsb", 7, 10, ""},
      {10, "lsb", 7, 9, "10-bit packed payload too small: 9 < 10"},
      {12, "lsb", 6, 40, ""},
      {10, "gvsp", 4, 100, "지원하지 않는 팩 포맷: 10비트 gvsp" + PACK_TAIL},
      {8, "gvsp", 4, 100, "지원하지 않는 팩 포맷: 8비트 gvsp" + PACK_TAIL},
  };
  for (const auto& s : sizes) {
    SCOPED_TRACE(std::to_string(s.bits) + s.mode + " count " + std::to_string(s.count));
    const Bytes data(s.size, 0xAB);
    std::string got;
    try {
      // On success got stays empty and matches the empty expected error. The result must hold
      // exactly the count asked for, so seven samples must not come back as the eight that four
      // pairs contain.
      EXPECT_EQ(detail::unpack(data.data(), data.size(), s.bits, s.mode, s.count).size(), s.count);
    } catch (const CameraError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, s.error);
  }
}

// Each grey value is the unpacked sample shifted down to eight bits: 0x412 becomes 0x41, and the
// 10-bit 0x201 becomes 0x80. In 16-bit buffers, bits above the named depth are cut off, not
// saturated: 0x1234 as Mono12 shifts to 0x123 and keeps 0x23, and as Mono10 shifts to 0x48D and
// keeps 0x8D.
TEST(PixelFormatConvert, PackedAndWideSamplesBecomeExpectedGrey) {
  struct Case {
    const char* fmt;
    Bytes bytes;
    std::size_t w;
    int elem_bits;
    std::vector<int> grey;
  } cases[] = {
      {"Mono12p", {0x12, 0x34, 0x56}, 2, 8, {0x41, 0x56}},
      {"Mono12Packed", {0x12, 0x34, 0x56}, 2, 8, {0x12, 0x56}},
      {"Mono10p", {0x01, 0x02, 0x03, 0x04, 0x05}, 4, 8, {0x80, 0x30, 0x10, 0x05}},
      // 7 pixels: 12 and 10 bytes, the surplus ignored without a larger-than-expected check.
      {"Mono12p", Bytes(12, 0xFF), 7, 8, std::vector<int>(7, 0xFF)},
      {"Mono12p", Bytes(30, 0xFF), 7, 8, std::vector<int>(7, 0xFF)},
      {"Mono10p", Bytes(10, 0xFF), 7, 8, std::vector<int>(7, 0xFF)},
      {"Mono16", u16({0x1234, 0xFF00}), 2, 16, {0x12, 0xFF}},
      {"Mono12", u16({0x1234, 0x0FFF}), 2, 16, {0x23, 0xFF}},
      {"Mono10", u16({0x1234, 0x03FF}), 2, 16, {0x8D, 0xFF}},
      // 8 bits named, 16-bit samples: the low byte.
      {"Mono8", u16({0x1234, 0x00FF}), 2, 16, {0x34, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fmt);
    const auto img = to_bgr(make(c.bytes, c.w, 1, c.fmt, 1, c.elem_bits));
    EXPECT_EQ(grey_of(img), c.grey);
  }
}

// The lower limit is exact, while the upper one lies at 1.4 times the expected size. For 307200
// pixels, 430079 bytes still pass as trailing surplus and 430080 are refused. A 12-bit packed
// frame sent under an 8-bit name takes 1.5 times the size, 460800 bytes, and so falls on the
// refused side.
TEST(PixelFormatConvert, SizeChecksOfUnpackedPayloads) {
  const std::size_t n = 640 * 480;
  const std::string N = std::to_string(n);
  struct Case {
    std::size_t bytes;
    std::string error;
  } cases[] = {
      {n, ""},
      {n + 16, ""},  // trailing surplus dropped
      {n * 14 / 10 - 1, ""},
      {n * 14 / 10, "페이로드가 예상보다 큽니다: " + std::to_string(n * 14 / 10) +
                                              " vs " + N + " (Mono8" + LARGER_TAIL},
      {n * 3 / 2, "페이로드가 예상보다 큽니다: " + std::to_string(n * 3 / 2) + " vs " + N + " (Mono8" + LARGER_TAIL},
      {n - 1, "payload size mismatch: " + std::to_string(n - 1) + " < " + N + " (Mono8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const Bytes b(c.bytes, 7);
    const auto comp = make(b, 640, 480, "Mono8");
    if (c.error.empty()) {
      const auto img = to_bgr(comp);
      // The shape must follow the declared width and height even when the payload carries surplus
      // bytes.
      EXPECT_EQ(img.rows, 480);
      EXPECT_EQ(img.cols, 640);
      EXPECT_EQ(img.type(), CV_8UC3);
    } else {
      EXPECT_EQ(error_of(comp), c.error);
    }
  }
}

TEST(PixelFormatConvert, ErrorsAndTheirOrder) {
  // Takes the Component by value and returns the changed copy, so that a case can be written as
  // one expression in the table below.
  const auto padded = [](Component c, std::size_t pad) {
    c.x_padding = pad;
    return c;
  };
  const auto sixteen = [](Component c) {
    c.elem_bits = 16;
    return c;
  };
  const Bytes rgb(6 * 3, 1);
  const Bytes packed(3, 1);
  // The byte count and format stay valid and only the pointer is cleared, so the null pointer
  // alone must bring the "empty payload" error.
  Component empty = make(rgb, 6, 1, "RGB8", 3);
  empty.data = nullptr;
  const std::string unsupported_tail =
      "개). 카메라에서 Mono8/BayerXX8/RGB8/BGR8 중 하나로 설정하거나 params.pixel_format 를 지정하세요.";
  // Several cases break more than one rule, and the expected text fixes which check speaks first.
  // Three padded rows of no pixels add up to 3 bytes, just what the buffer holds, so only the
  // frame size check can stop them. A frame of 2^33 by 2^31 has 2^64 pixels, which wraps to 0 in
  // 64 bits, so its sides must be checked before they are multiplied. Foo10Packed has an unknown
  // family as well, but its packing is reported first.
  struct Case {
    const char* name;
    Component comp;
    std::string bayer_code;
    std::string error;
  } cases[] = {
      {"no data, whatever else", empty, "", "empty payload (unsupported payload type?)"},
      {"zero width", make(rgb, 0, 1, "Mono8"), "",
       "페이로드가 예상보다 큽니다: 18 vs 0 (Mono8" + LARGER_TAIL},
      {"RGB8 without a component count", make(rgb, 6, 1, "RGB8"), "",
       "페이로드가 예상보다 큽니다: 18 vs 6 (RGB8" + LARGER_TAIL},
      {"unknown packing before the family", make(packed, 2, 1, "Foo10Packed"), "",
       "지원하지 않는 팩 포맷: 10비트 gvsp" + PACK_TAIL},
      {"packed too small", make(packed, 3, 1, "Mono12p"), "", "12-bit packed payload too small: 3 < 6"},
      // Padded rows of no pixels once passed the size check and came back as an empty image.
      {"packed, padded, zero width", padded(make(packed, 0, 3, "Mono12p"), 1), "",
       "unusable frame size 0x3 with 1 components (each side 1-1048576, at most 512 components)"},
      {"unpacked 16-bit, padded, zero width", padded(sixteen(make(Bytes(8, 0), 0, 2, "BGR8")), 4), "",
       "unusable frame size 0x2 with 1 components (each side 1-1048576, at most 512 components)"},
      {"packed, zero height", make(packed, 4, 0, "Mono10p"), "",
       "unusable frame size 4x0 with 1 components (each side 1-1048576, at most 512 components)"},
      // Sides whose products would overflow are refused before any size is worked out.
      {"side beyond 2^20", make(packed, std::size_t{1} << 33, std::size_t{1} << 31, "Mono8"), "",
       "unusable frame size 8589934592x2147483648 with 1 components (each side 1-1048576, at most 512 components)"},
      {"letters after the suffix at 1.5 B/px", make(Bytes(9, 0), 6, 1, "Mono12pmsb"), "",
       "페이로드가 예상보다 큽니다: 9 vs 6 (Mono12pmsb" + LARGER_TAIL},
      {"Bayer base outside the map", make(Bytes(4, 0), 2, 2, "BayerXY8"), "",
       "unsupported Bayer format: BayerXY8"},
      {"unknown OpenCV code", make(Bytes(4, 0), 2, 2, "BayerRG8"), "COLOR_Nope",
       "unknown OpenCV conversion code: COLOR_Nope"},
      {"YUV", make(Bytes(8, 0), 2, 2, "YUV422_8_UYVY", 2), "",
       "지원하지 않는 PixelFormat: YUV422_8_UYVY (채널 2" + unsupported_tail},
      {"YCbCr", make(Bytes(12, 0), 2, 2, "YCbCr422_8", 3), "",
       "지원하지 않는 PixelFormat: YCbCr422_8 (채널 3" + unsupported_tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The node name is left empty, so the format comes from the buffer's own label. Only the Bayer
    // code varies beside the Component.
    EXPECT_EQ(error_of(c.comp, {}, c.bayer_code), c.error);
  }
  // A code that exists but refuses one channel: OpenCV's own error, unwrapped.
  const Bytes bayer(16, 0);
  EXPECT_THROW(to_bgr(make(bayer, 4, 4, "BayerRG8"), {}, "COLOR_HSV2BGR"), cv::Exception);
  // Other families ignore the Bayer code.
  EXPECT_NO_THROW(to_bgr(make(bayer, 4, 4, "Mono8"), {}, "COLOR_Nope"));
}

// The expected pixel is in blue, green, red order, so RGB input comes back reversed and BGR input
// unchanged. In the four-component formats the last value, 40, is dropped, and both spellings of
// the alpha letter are accepted.
TEST(PixelFormatConvert, ColourOrders) {
  struct Case {
    const char* fmt;
    Bytes px;
    cv::Vec3b bgr;
  } cases[] = {
      {"RGB8", {10, 20, 30}, {30, 20, 10}},        {"BGR8", {10, 20, 30}, {10, 20, 30}},
      {"RGBa8", {10, 20, 30, 40}, {30, 20, 10}},   {"RGBA8", {10, 20, 30, 40}, {30, 20, 10}},
      {"BGRa8", {10, 20, 30, 40}, {10, 20, 30}},   {"BGRA8", {10, 20, 30, 40}, {10, 20, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fmt);
    // The number of bytes in the single pixel doubles as its component count, 3 or 4.
    const auto img = to_bgr(make(c.px, 1, 1, c.fmt, c.px.size()));
    // Fatal, because the typed pixel access on the next line is only valid for a three-channel
    // 8-bit image.
    ASSERT_EQ(img.type(), CV_8UC3);
    EXPECT_EQ(img.at<cv::Vec3b>(0, 0), c.bgr);
  }
}

TEST(PixelFormatConvert, BayerCodeComesFromNodeNameOrOverride) {
  cv::Mat raw(8, 8, CV_8UC1);
  // The upper bound is exclusive, so the full byte range occurs. Random content is needed here: on
  // a flat image the four Bayer patterns would give the same result and a wrong code would go
  // unnoticed.
  cv::randu(raw, 0, 256);
  const Bytes b(raw.datastart, raw.dataend);
  // Converts the same pixels directly with OpenCV, so each comparison shows which conversion code
  // was chosen and does not depend on how OpenCV interpolates.
  auto cv_ref = [&](int code) {
    cv::Mat out;
    cv::cvtColor(raw, out, code);
    return out;
  };
  // The node's name wins over the buffer's label.
  EXPECT_TRUE(same(to_bgr(make(b, 8, 8, "BayerBG8"), "BayerRG8"), cv_ref(cv::COLOR_BayerRG2BGR)));
  // With no node name given, the buffer's label decides.
  EXPECT_TRUE(same(to_bgr(make(b, 8, 8, "BayerBG8")), cv_ref(cv::COLOR_BayerBG2BGR)));
  EXPECT_TRUE(same(to_bgr(make(b, 8, 8, "BayerGR8")), cv_ref(cv::COLOR_BayerGR2BGR)));
  // The override applies to every Bayer format, GB included.
  EXPECT_TRUE(same(to_bgr(make(b, 8, 8, "BayerGB8"), {}, "COLOR_BayerBG2BGR"), cv_ref(cv::COLOR_BayerBG2BGR)));
  // No data_format and no node name: Mono8.
  EXPECT_TRUE(same(to_bgr(make(b, 8, 8, std::nullopt)), cv_ref(cv::COLOR_GRAY2BGR)));
}

// Packs 12-bit samples LSB-first, pairs into three bytes (a lone last sample into two).
Bytes pack12p(const std::vector<std::uint16_t>& v) {
  Bytes out;
  for (std::size_t i = 0; i < v.size(); i += 2) {
    // A missing partner counts as zero, which leaves the upper half of the final byte clear.
    const unsigned p0 = v[i], p1 = i + 1 < v.size() ? v[i + 1] : 0;
    // This reverses the "lsb" unpacking: 0x412 and 0x563 give 12, then 4 and 3 joined as 34, then
    // 56.
    out.push_back(p0 & 0xFF);
    out.push_back(((p0 >> 8) & 0x0F) | ((p1 & 0x0F) << 4));
    // Without a partner the third byte is left out, so five samples take 3 + 3 + 2 = 8 bytes,
    // their 60 bits rounded up.
    if (i + 1 < v.size()) out.push_back(p1 >> 4);
  }
  return out;
}

// Rows of `row` bytes each followed by `pad` bytes of 0xEE.
Bytes with_padding(const std::vector<Bytes>& rows, std::size_t pad) {
  Bytes out;
  for (const auto& r : rows) {
    out.insert(out.end(), r.begin(), r.end());
    // The last row is padded too, so the total is the height times row plus padding. The filler is
    // not zero, so that padding read as pixels shifts the image visibly.
    out.insert(out.end(), pad, 0xEE);
  }
  return out;
}

// Width 6 fills whole three-byte groups, while width 5 ends each packed row in a half-used byte.
// The same random samples go through Mono8 and Mono12p, so one list of expected greys serves both.
TEST(PixelFormatConvert, PaddedRowsAreNotSheared) {
  std::mt19937 rng(7);
  for (const std::size_t w : {6u, 5u}) {
    SCOPED_TRACE(w);
    const std::size_t h = 3;
    std::vector<std::uint16_t> all;
    std::vector<Bytes> mono8_rows, p12_rows;
    for (std::size_t y = 0; y < h; ++y) {
      std::vector<std::uint16_t> row;
      for (std::size_t x = 0; x < w; ++x) row.push_back(rng() & 0x0FFF);
      all.insert(all.end(), row.begin(), row.end());
      Bytes m8;
      // The 8-bit rows hold the top eight bits of each 12-bit sample, which is also what the
      // packed path must produce.
      for (auto v : row) m8.push_back(static_cast<std::uint8_t>(v >> 4));
      mono8_rows.push_back(m8);
      p12_rows.push_back(pack12p(row));
      // Checks the helper itself: six samples take 9 bytes and five take 8, each row being rounded
      // up to a whole byte.
      ASSERT_EQ(p12_rows.back().size(), (w * 12 + 7) / 8);
    }
    std::vector<int> expect;
    for (auto v : all) expect.push_back(v >> 4);

    Bytes m8_flat;
    for (auto& r : mono8_rows) m8_flat.insert(m8_flat.end(), r.begin(), r.end());
    const Bytes m8_pad = with_padding(mono8_rows, 16);
    auto c8 = make(m8_pad, w, h, "Mono8");
    // Padding has to be declared to be skipped. At width 6 the buffer holds 3 * (6 + 16) = 66
    // bytes for 18 pixels, far beyond the limit for surplus bytes.
    c8.x_padding = 16;
    EXPECT_TRUE(same(to_bgr(c8), to_bgr(make(m8_flat, w, h, "Mono8"))));
    EXPECT_EQ(grey_of(to_bgr(c8)), expect);

    const Bytes p12_pad = with_padding(p12_rows, 16);
    auto c12 = make(p12_pad, w, h, "Mono12p");
    c12.x_padding = 16;
    EXPECT_EQ(grey_of(to_bgr(c12)), expect);
    // Only at an even width does packing the whole frame in one run equal the rows joined
    // together. At width 5 a row would begin in the middle of a byte, and the 15 samples would
    // take 23 bytes where the unpadded path asks for 24.
    if (w % 2 == 0) {
      const Bytes flat = pack12p(all);
      EXPECT_TRUE(same(to_bgr(c12), to_bgr(make(flat, w, h, "Mono12p"))));
    }
    // The padded size is what a short payload is measured against.
    auto short8 = make(Bytes(m8_pad.begin(), m8_pad.end() - 1), w, h, "Mono8");
    short8.x_padding = 16;
    // The padding after the last row counts as well: at width 6 the message reads 65 < 66.
    EXPECT_EQ(error_of(short8), "payload size mismatch: " + std::to_string(m8_pad.size() - 1) + " < " +
                                    std::to_string(m8_pad.size()) + " (Mono8)");
  }
  // 16-bit samples with padding bytes per row.
  Bytes m16 = with_padding({u16({0x1200, 0x3400}), u16({0x5600, 0x7800})}, 4);
  auto c16 = make(m16, 2, 2, "Mono16", 1, 16);
  // Padding is counted in bytes, not samples: each row is 4 bytes of pixels followed by 4 to skip.
  c16.x_padding = 4;
  EXPECT_EQ(grey_of(to_bgr(c16)), (std::vector<int>{0x12, 0x34, 0x56, 0x78}));
}

// The vector loops (16 samples at a time, rows split across threads) against the plain
// unpack on frames whose widths leave tails of every length, with and without row padding.
TEST(PixelFormatConvert, WideFramesMatchThePlainUnpack) {
  std::mt19937 rng(11);
  struct Fmt {
    const char* name;
    long long bits;
    const char* mode;
  } fmts[] = {{"Mono12p", 12, "lsb"}, {"Mono12Packed", 12, "gvsp"}, {"Mono10p", 10, "lsb"}};
  for (const auto& f : fmts) {
    // Measured against blocks of 16, these widths leave tails of 0, 1, 0, 5 and 9 samples.
    for (const std::size_t w : {16u, 33u, 64u, 101u, 1001u}) {
      for (const std::size_t pad : {0u, 5u}) {
        SCOPED_TRACE(std::string(f.name) + " w=" + std::to_string(w) + " pad=" + std::to_string(pad));
        // The widest frame is large enough to be split across threads, with an odd pixel count.
        const std::size_t h = w > 1000 ? 1101 : 30;
        // Padded rows are rounded up to whole bytes, not whole groups: 33 samples of 12 bits take
        // 50 bytes, although 17 pairs would take 51.
        const std::size_t row_bytes = (w * f.bits + 7) / 8;
        std::vector<int> expect;
        Bytes payload;
        if (pad == 0) {
          // Without padding the frame is one continuous run, and only its end is rounded up to a
          // group. For 33 by 30 pixels that is 495 pairs or 1485 bytes at 12 bits, and 248 groups
          // or 1240 bytes at 10 bits.
          const std::size_t need = f.bits == 12 ? (w * h + 1) / 2 * 3 : (w * h + 3) / 4 * 5;
          payload.resize(need);
          for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
          // The plain unpack is checked by hand-worked values in the tests above, which is why it
          // can serve as the reference here. The shift keeps the top eight bits.
          for (auto v : detail::unpack(payload.data(), payload.size(), f.bits, f.mode, w * h))
            expect.push_back(v >> (f.bits - 8));
        } else {
          for (std::size_t y = 0; y < h; ++y) {
            Bytes row(row_bytes + pad);
            // The padding is random too, so a row that starts a few bytes off gives wrong greys.
            for (auto& b : row) b = static_cast<std::uint8_t>(rng());
            // The plain unpack reads whole groups: give it the row with a zeroed tail group.
            Bytes ref(row.begin(), row.begin() + row_bytes);
            // Five bytes is the larger of the two group sizes, so the last group is complete in
            // either format. Surplus bytes are ignored, and the added zeros reach no sample that
            // is kept.
            ref.resize(row_bytes + 5, 0);
            for (auto v : detail::unpack(ref.data(), ref.size(), f.bits, f.mode, w))
              expect.push_back(v >> (f.bits - 8));
            payload.insert(payload.end(), row.begin(), row.end());
          }
        }
        auto c = make(payload, w, h, f.name);
        c.x_padding = pad;
        EXPECT_EQ(grey_of(to_bgr(c)), expect);
      }
    }
  }
  // 16-bit samples, also from an odd address (a producer buffer need not be aligned).
  for (const int shift_name : {16, 12, 8}) {
    const std::size_t w = 37, h = 5;
    // One extra byte in front lets the samples start at an odd address.
    Bytes raw(1 + w * h * 2);
    for (auto& b : raw) b = static_cast<std::uint8_t>(rng());
    Component c;
    c.data = raw.data() + 1;
    c.bytes = w * h * 2;
    c.elem_bits = 16;
    c.width = w;
    c.height = h;
    c.data_format = "Mono" + std::to_string(shift_name);
    const int shift = shift_name - 8;
    std::vector<int> expect;
    for (std::size_t i = 0; i < w * h; ++i) {
      // Puts each sample together from two single bytes, low byte first, so the reference itself
      // needs no aligned 16-bit read.
      const unsigned v = raw[1 + 2 * i] | (raw[2 + 2 * i] << 8);
      // The mask cuts off what lies above the named depth. With Mono8 the shift is 0 and the low
      // byte remains.
      expect.push_back((v >> shift) & 0xFF);
    }
    EXPECT_EQ(grey_of(to_bgr(c)), expect) << *c.data_format;
  }
}

TEST(PixelFormatConvert, OccupiedBitsOfThePfncCode) {
  // The occupied bits per pixel sit in bits 16 to 23 of the code: 0x010C0047 has 0x0C there, which
  // is 12.
  constexpr std::uint32_t MONO8 = 0x01080001, MONO10P = 0x010A0046, MONO12P = 0x010C0047;
  // An unknown packing at 1.25 bytes a pixel passes the size checks as 8-bit samples...
  const Bytes p10(8 * 4 * 5 / 4, 0x55);
  // The 32 pixels come with 40 bytes, below the 1.4 limit of 44.8, so size alone cannot reveal the
  // packing.
  auto c = make(p10, 8, 4, "Mono10pmsb");
  EXPECT_NO_THROW(to_bgr(c));
  // ...but its code says 10 occupied bits, more than the 8 this path reads.
  c.pfnc_code = MONO10P;
  EXPECT_EQ(error_of(c), "지원하지 않는 팩 포맷: 10비트 none" + PACK_TAIL);
  // A 12-bit code on a name read as 10-bit packing.
  auto c10 = make(Bytes(10, 0), 8, 1, "Mono10p");
  // Ten bytes are just right for eight 10-bit samples, so only the code disagrees. The message
  // takes its bit count from the code and its mode from the name.
  c10.pfnc_code = MONO12P;
  EXPECT_EQ(error_of(c10), "지원하지 않는 팩 포맷: 12비트 lsb" + PACK_TAIL);

  // The node's name (and its code) wins over the buffer's "Mono8" label.
  const Bytes p12 = {0x12, 0x34, 0x56};
  // Read by its label this buffer would be refused, since 3 bytes for 2 pixels is above 1.4.
  // Success therefore shows that the node's name was used for the size check as well.
  auto node12 = make(p12, 2, 1, "Mono8");
  node12.pfnc_code = MONO12P;
  EXPECT_EQ(grey_of(to_bgr(node12, "Mono12p")), (std::vector<int>{0x41, 0x56}));
  // Fewer occupied bits never raise: Mono8 in 16-bit samples keeps the low byte.
  const Bytes wide = u16({0x1234, 0x00AB});
  auto m8w = make(wide, 2, 1, "Mono8", 1, 16);
  m8w.pfnc_code = MONO8;
  EXPECT_EQ(grey_of(to_bgr(m8w)), (std::vector<int>{0x34, 0xAB}));
  // RGB8 reads 24 bits a pixel, as its code occupies.
  const Bytes px = {1, 2, 3};
  auto rgb = make(px, 1, 1, "RGB8", 3);
  // Here 0x18 is 24, equal to three components of eight bits. The guard has to compare with the
  // bits of a whole pixel, not of one component.
  rgb.pfnc_code = 0x02180014;
  EXPECT_NO_THROW(to_bgr(rgb));
}

// BGR8 is the telling case, because it already has the output layout and could be returned as a
// view of the input without any conversion.
TEST(PixelFormatConvert, ResultOwnsItsMemory) {
  struct Case {
    const char* fmt;
    std::size_t ncomp;
    int elem_bits;
    std::size_t bytes_per_px;
  } cases[] = {{"Mono8", 1, 8, 1}, {"BGR8", 3, 8, 3}, {"RGB8", 3, 8, 3}, {"Mono16", 1, 16, 2},
               {"BayerRG8", 1, 8, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fmt);
    Bytes buf(4 * 4 * c.bytes_per_px);
    // The factor is odd, so the values differ from each other within these small buffers. Only the
    // first byte is zero, so clearing the buffer later really changes it.
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 37);
    const auto img = to_bgr(make(buf, 4, 4, c.fmt, c.ncomp, c.elem_bits));
    // A deep copy made before the buffer is cleared. A plain assignment would share the pixels
    // with img and follow any change.
    const cv::Mat before = img.clone();
    std::memset(buf.data(), 0, buf.size());  // the producer reuses the buffer
    EXPECT_TRUE(same(img, before));
    // Checks the address as well, so a result that merely starts inside the input buffer is caught
    // directly.
    EXPECT_FALSE(img.datastart >= buf.data() && img.datastart < buf.data() + buf.size());
  }
  // The packed path gets the same check on its own, since it goes through the unpacker first.
  Bytes p12 = {0x12, 0x34, 0x56};
  const auto img = to_bgr(make(p12, 2, 1, "Mono12p"));
  std::memset(p12.data(), 0, p12.size());
  EXPECT_EQ(grey_of(img), (std::vector<int>{0x41, 0x56}));
}

TEST(PixelFormatTables, BayerMapAndCodeNames) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"BayerRG", "COLOR_BayerRG2BGR"},
      {"BayerBG", "COLOR_BayerBG2BGR"},
      {"BayerGR", "COLOR_BayerGR2BGR"},
      {"BayerGB", "COLOR_BayerGB2BGR"},
  };
  // The map is a list of pairs, so its order is compared along with its contents.
  EXPECT_EQ(detail::BAYER_MAP(), want);
  EXPECT_EQ(detail::cv_color_code("COLOR_BayerRG2BGR"), cv::COLOR_BayerRG2BGR);
  EXPECT_EQ(detail::cv_color_code("COLOR_BayerBG2BGR"), cv::COLOR_BayerBG2BGR);
  EXPECT_EQ(detail::cv_color_code("COLOR_BayerGR2BGR"), cv::COLOR_BayerGR2BGR);
  EXPECT_EQ(detail::cv_color_code("COLOR_BayerGB2BGR"), cv::COLOR_BayerGB2BGR);
  // Names are matched with their case, and an unknown one gives no value. The converter reports
  // such a name as an unknown conversion code.
  EXPECT_EQ(detail::cv_color_code("COLOR_bayerrg2bgr"), std::nullopt);
}

}  // namespace
}  // namespace ostra::io::gentl
