// Image helpers: decoding to 8-bit BGR, the PNG/Base64 overlay text, the grey float resize and
// the input check, plus the Base64 codec they rely on.
#include "ostra/utils/imaging.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ostra/core/errors.h"
#include "ostra/utils/base64.h"
#include "support/support.h"

namespace ostra::utils {
namespace {

// The extension alone picks the OpenCV encoder. A std::string holds the file so that cases can cut
// it with substr and pass it on as a string_view. EXPECT is used because a gtest ASSERT cannot
// stand in a function that returns a value.
std::string encode(const std::string& ext, const cv::Mat& img) {
  std::vector<std::uint8_t> buf;
  EXPECT_TRUE(cv::imencode(ext, img, buf));
  return std::string(buf.begin(), buf.end());
}

// OpenCV writes lossless WebP for a quality above 100. That is what allows a tolerance of 0 for
// this format in the colour checks.
std::string encode_webp_lossless(const cv::Mat& img) {
  std::vector<std::uint8_t> buf;
  EXPECT_TRUE(cv::imencode(".webp", img, buf, {cv::IMWRITE_WEBP_QUALITY, 101}));
  return std::string(buf.begin(), buf.end());
}

// The copy goes by the view's length, so NUL bytes and bytes above 0x7f arrive unchanged.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Size and type are compared first because cv::norm throws when they differ. NORM_INF is the
// largest difference of a single sample, so 0 means identical pixels.
bool equal(const cv::Mat& a, const cv::Mat& b) {
  return a.size == b.size && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Turns a throw into its message so that a test can compare the full text. A call that does not
// throw gives "<no error>", which matches none of the expected messages. The exception's type is
// lost here, so tests that care about it add EXPECT_THROW.
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// --- Base64 -----------------------------------------------------------------------------------

TEST(Base64, Rfc4648VectorsBothWays) {
  // The lengths cover each remainder modulo 3: "f" needs two padding signs, "fo" one and "foo"
  // none. The last case, fb ff bf, splits into the six-bit values 62, 63, 62, 63, hence "+/+/".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},  // the last two alphabet letters
  };
  for (const auto& [raw, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64_encode(bytes_of(raw)), text);
    EXPECT_EQ(base64_decode(text), bytes_of(raw));
  }
}

TEST(Base64, DecodeRefusesMalformedText) {
  // Between them these have a length that is not a multiple of 4, too much padding, padding in
  // front, text after the padding, a line break, and "-" from the URL alphabet. The decoder must
  // refuse the whole text and not return the part it could read.
  for (const char* bad : {"Zg=", "Zg", "Z===", "=Zg=", "Zg==Zm8=", "Zm9v\n", "Zm-v", "Zm9v===="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64_decode(bad));
  }
}

// --- decode_image -----------------------------------------------------------------------------

TEST(DecodeImage, EveryFormatGivesEightBitBgr) {
  // The half-transparent alpha must be dropped, not blended: the expected colour below is still
  // 10, 20, 30.
  cv::Mat bgra(4, 5, CV_8UC4, cv::Scalar(10, 20, 30, 128));
  cv::Mat grey(6, 7, CV_8UC1, cv::Scalar(90));
  // Samples of 16 bits are reduced to their high byte: 0x1234 gives 0x12, 0x5678 gives 0x56 and
  // 0xFFFF gives 0xFF.
  cv::Mat deep(3, 2, CV_16UC3, cv::Scalar(0x1234, 0x5678, 0xFFFF));

  struct Case {
    const char* name;
    std::string file;
    // cv::Size is width then height while a Mat is built from rows then columns, so the 4 x 5 Mat
    // above is {5, 4} here.
    cv::Size size;
    cv::Scalar bgr;
    double tolerance;  // JPEG is lossy
  } cases[] = {
      {"png with alpha", encode(".png", bgra), {5, 4}, {10, 20, 30}, 0},
      {"grey jpeg", encode(".jpg", grey), {7, 6}, {90, 90, 90}, 2},
      {"16-bit png", encode(".png", deep), {2, 3}, {0x12, 0x56, 0xFF}, 0},
      {"bmp", encode(".bmp", grey), {7, 6}, {90, 90, 90}, 0},
      {"tiff", encode(".tiff", bgra), {5, 4}, {10, 20, 30}, 0},
      {"lossless webp", encode_webp_lossless(bgra), {5, 4}, {10, 20, 30}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat img = decode_image(std::string_view(c.file));
    ASSERT_EQ(img.type(), CV_8UC3);
    EXPECT_EQ(img.size(), c.size);
    // The largest error of any sample is held to the tolerance, so one wrong pixel fails the case;
    // an average could hide it.
    EXPECT_LE(cv::norm(img, cv::Mat(img.size(), CV_8UC3, c.bgr), cv::NORM_INF), c.tolerance);
  }
}

TEST(DecodeImage, UndecodableBytesRaiseValueError) {
  const std::string png = encode(".png", cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3)));
  // Twenty bytes of a PNG are the 8-byte signature, the chunk length, "IHDR" and the width. The
  // cut falls just before the height, so the signature looks right but the header is incomplete.
  for (const std::string& bad : {std::string("not an image"), std::string(), png.substr(0, 20)}) {
    SCOPED_TRACE(bad.size());
    EXPECT_THROW(decode_image(std::string_view(bad)), ValueError);
    EXPECT_EQ(error_of([&] { decode_image(std::string_view(bad)); }),
              "image decode failed: unsupported format or corrupt data");
  }
}

// Fixed-width integers in either byte order, for hand-made headers.
std::string be32(std::uint32_t v) {
  // Each cast keeps the low eight bits of the shifted value: be32(13) is 00 00 00 0d. The braces
  // build the string from a list of characters, so zero bytes do not end it.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
std::string le16(std::uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

// A damaged DICOM file (its "DICM" mark at byte 128): Debian's OpenCV hands it to GDCM, which
// aborts the process on it. With a damaged WebP header in front, OpenCV's WebP check refuses it
// and the buffer travels on to GDCM all the same. Both came in as uploads or drop-folder files.
TEST(DecodeImage, OtherFormatsNeverReachTheirDecoders) {
  // The pieces add up to 6 + 1 + 3 + 108 + 2 + 8 = 128 bytes, which puts "DICM" at byte 128. The
  // literal is split after \x0f because the following "C" is a hex digit and would be taken into
  // the escape.
  std::string dicom = "NITF=(\xdd" "Ra." + std::string(108, '\xf5') + "T\x0f" "CIsisCub" + "DICMe\n\n";
  ASSERT_EQ(dicom.size(), 135u);
  // A VP8 frame header this system reads as 8 x 8, behind a RIFF size libwebp refuses.
  const std::string webp_front = "RIFF" + le32(4) + "WEBPVP8 " + le32(100) + std::string("\0\0\0\x9d\x01\x2a", 6) +
                                 le16(8) + le16(8) + dicom.substr(30);
  // The WebP front is 4 + 4 + 8 + 4 + 6 + 2 + 2 = 30 bytes and stands in for the first 30 of
  // dicom. Equal lengths therefore mean that "DICM" is still at byte 128.
  ASSERT_EQ(webp_front.size(), dicom.size());
  const cv::Mat grey(6, 7, CV_8UC1, cv::Scalar(90));
  for (const std::string& bad : {dicom, webp_front, encode(".jp2", cv::Mat(64, 64, CV_8UC1, cv::Scalar(90))),
                                 encode(".pfm", cv::Mat(4, 4, CV_32FC1, cv::Scalar(0.5)))}) {
    SCOPED_TRACE(bad.substr(0, 4));
    // The JPEG 2000 and PFM files in the list are intact, so they are refused for their format and
    // not for damage.
    EXPECT_FALSE(is_supported_image(bytes_of(bad)));
    EXPECT_EQ(error_of([&] { decode_image(std::string_view(bad)); }),
              "image decode failed: unsupported format or corrupt data");
  }
}

// Headers of a few hundred bytes that claim pictures of gigabytes: refused before the decoder
// allocates anything, with the claimed size in the message.
TEST(DecodeImage, HugeClaimedSizesAreRefusedBeforeDecoding) {
  // Zero bytes behind each header, so that a case is not refused merely for ending right after the
  // size fields.
  const std::string tail(200, '\0');
  struct Case {
    const char* name;
    // In the JPEG case the APP0 length 6 counts its own two bytes plus "JFIF". A reader must then
    // skip "xx" and the fill byte ff to reach the frame marker ff c0, where the height comes
    // before the width. The TIFF cases hold a directory at offset 8 with tags 256 and 257 for
    // width and height. A SHORT fills only the first half of its four-byte value field, hence the
    // be16(0) behind it.
    std::string file;
    // The size as the message must print it. A negative BMP height only means rows stored top
    // down, so -30000 reads as 30000. The WebP canvas stores each side minus one in 24 bits: ff ff
    // 00 is 65535, so the side is 65536.
    const char* claim;
  } cases[] = {
      {"png", std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(32000) + be32(32000) + tail,
       "32000 x 32000"},
      {"bmp info header, rows top down", "BM" + std::string(8, '\0') + le32(54) + le32(40) + le32(30000) +
                                             le32(static_cast<std::uint32_t>(-30000)) + tail,
       "30000 x 30000"},
      {"bmp core header", "BM" + std::string(8, '\0') + le32(26) + le32(12) + le16(65535) + le16(65535) + tail,
       "65535 x 65535"},
      {"jpeg after an APP0 segment, garbage and fill bytes",
       std::string("\xff\xd8\xff\xe0", 4) + be16(6) + "JFIF" + "xx\xff\xff" + std::string("\xc0", 1) + be16(11) +
           "\x08" + be16(60000) + be16(60000) + tail,
       "60000 x 60000"},
      {"little-endian tiff, LONG sides", "II*" + std::string(1, '\0') + le32(8) + le16(2) + le16(256) + le16(4) +
                                             le32(1) + le32(40000) + le16(257) + le16(4) + le32(1) + le32(40000) + tail,
       "40000 x 40000"},
      {"big-endian tiff, SHORT sides", std::string("MM\0*", 4) + be32(8) + be16(2) + be16(256) + be16(3) + be32(1) +
                                           be16(60000) + be16(0) + be16(257) + be16(3) + be32(1) + be16(60000) +
                                           be16(0) + tail,
       "60000 x 60000"},
      {"webp canvas", "RIFF" + le32(200) + "WEBPVP8X" + le32(10) + le32(0) + std::string("\xff\xff\x00\xff\xff\x00", 6) + tail,
       "65536 x 65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bound is on the product of the sides, 2^28 pixels. Even the smallest claim here, 30000 x
    // 30000 = 900000000, is more than three times that.
    EXPECT_EQ(error_of([&] { decode_image(std::string_view(c.file)); }),
              std::string("image decode failed: the header claims ") + c.claim +
                  " pixels, more than the 268435456 an image may have");
  }
}

TEST(DecodeImage, HeaderSizeIsTheDecodedSize) {
  // Different, odd sides reveal swapped width and height as well as rounding to a block size.
  cv::Mat img(37, 53, CV_8UC3);
  cv::randu(img, 0, 256);
  // Lossy and lossless WebP keep their sizes in different chunks with different bit layouts, so
  // the header reader needs a case for each.
  std::vector<std::uint8_t> lossy_webp;
  ASSERT_TRUE(cv::imencode(".webp", img, lossy_webp, {cv::IMWRITE_WEBP_QUALITY, 80}));
  for (const std::string& file : {encode(".png", img), encode(".jpg", img), encode(".bmp", img), encode(".tiff", img),
                                   encode_webp_lossless(img), std::string(lossy_webp.begin(), lossy_webp.end())}) {
    SCOPED_TRACE(file.substr(0, 4));
    const auto size = image_header_size(bytes_of(file));
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 53u);
    EXPECT_EQ(size->height, 37u);
    // The size read from the header must agree with what the decoder really produces, since the
    // pixel bound is judged on the header alone.
    EXPECT_EQ(decode_image(std::string_view(file)).size(), cv::Size(53, 37));
  }
}

// --- Netpbm ---------------------------------------------------------------------------------

// Files and the BGR pixels they must give, made by numpy with the format's rules written out
// again (bitmap 1 is black; every maxval, 8 or 16 bits, scaled to 255 with rounding).
constexpr const char* kNetpbmMaker = R"PY(
import sys, os
import numpy as np
out = sys.argv[1]
rng = np.random.default_rng(7)
def save(name, data, expect):
    open(os.path.join(out, name), "wb").write(data)
    open(os.path.join(out, name + ".bgr"), "wb").write(np.ascontiguousarray(expect, dtype=np.uint8).tobytes())
def grey3(g):
    return np.repeat(g[:, :, None], 3, axis=2)
h, w = 5, 11
def scaled(v, maxval):
    return ((v.astype(np.uint64) * 255 + maxval // 2) // maxval).astype(np.uint8)
g8 = rng.integers(0, 256, (h, w), dtype=np.uint8)
save("p5_8bit.pgm", b"P5\n# made by numpy\n%d %d\n255\n" % (w, h) + g8.tobytes(), grey3(g8))
g16 = rng.integers(0, 65536, (h, w), dtype=np.uint16)
save("p5_16bit.pgm", b"P5 %d %d 65535\n" % (w, h) + g16.astype(">u2").tobytes(), grey3(scaled(g16, 65535)))
# A 12-bit sensor's file: its full scale (4095) must come out white, not 1/16 of it.
g12 = rng.integers(0, 4096, (h, w), dtype=np.uint16)
g12[0, :3] = [0, 2048, 4095]
save("p5_maxval4095.pgm", b"P5\n%d %d\n4095\n" % (w, h) + g12.astype(">u2").tobytes(), grey3(scaled(g12, 4095)))
assert scaled(g12, 4095)[0, 2] == 255
g15 = rng.integers(0, 16, (h, w), dtype=np.uint8)
save("p5_maxval15.pgm", b"P5\n%d %d\n15\n" % (w, h) + g15.tobytes(), grey3(scaled(g15, 15)))
g1000 = rng.integers(0, 1001, (h, w, 3), dtype=np.uint16)
save("p6_maxval1000.ppm", b"P6\n%d %d\n1000\n" % (w, h) + g1000.astype(">u2").tobytes(), scaled(g1000, 1000)[:, :, ::-1])
rgb = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
save("p6.ppm", b"P6\n%d %d\n255\n" % (w, h) + rgb.tobytes(), rgb[:, :, ::-1])
rgb16 = rng.integers(0, 65536, (h, w, 3), dtype=np.uint16)
save("p6_16bit.ppm", b"P6\n%d %d\n65535\n" % (w, h) + rgb16.astype(">u2").tobytes(), scaled(rgb16, 65535)[:, :, ::-1])
bits = rng.integers(0, 2, (h, w), dtype=np.uint8)
save("p4.pbm", b"P4\n%d %d\n" % (w, h) + np.packbits(bits, axis=1).tobytes(), grey3(np.where(bits == 1, 0, 255).astype(np.uint8)))
save("p1.pbm", b"P1\n# plain\n%d %d\n" % (w, h) + b"\n".join(b"".join(b"%d" % v for v in r) for r in bits) + b"\n",
     grey3(np.where(bits == 1, 0, 255).astype(np.uint8)))
save("p2.pgm", b"P2\n%d %d\n255\n" % (w, h) + b"\n".join(b" ".join(b"%d" % v for v in r) for r in g8) + b"\n", grey3(g8))
save("p3.ppm", b"P3\n%d %d\n255\n" % (w, h) + b"\n".join(b" ".join(b"%d" % v for v in r.reshape(-1)) for r in rgb) + b"\n",
     rgb[:, :, ::-1])
)PY";

// The script writes each picture together with a .bgr file of the raw pixels expected from it. The
// expectation thus comes from numpy and not from the code under test.
TEST(DecodeImage, NetpbmFormatsGiveTheirPixels) {
  const auto python = test::debian_python("numpy");
  if (!python) GTEST_SKIP() << "needs /usr/bin/python3 with numpy";
  test::TempDir dir;
  test::write_file(dir / "make.py", kNetpbmMaker);
  // The script takes the output folder as its argument. Its own assert on white at 4095 would give
  // a non-zero exit code and stop the test here.
  ASSERT_EQ(test::run_command(*python + " " + (dir / "make.py").string() + " " + dir.path().string()), 0);
  int cases = 0;
  // All pictures are 11 x 5. Eleven pixels do not fill whole bytes, so each P4 row takes two bytes
  // with five padding bits, and a reader that ignores them goes wrong from the second row. For
  // maxval 4095 the rounding gives 2048 -> (2048 * 255 + 2047) / 4095 = 128, and 4095 -> 255.
  for (const char* name : {"p5_8bit.pgm", "p5_16bit.pgm", "p5_maxval4095.pgm", "p5_maxval15.pgm", "p6.ppm",
                           "p6_16bit.ppm", "p6_maxval1000.ppm", "p4.pbm", "p1.pbm", "p2.pgm", "p3.ppm"}) {
    SCOPED_TRACE(name);
    const std::string file = test::read_file(dir / name);
    const std::string expect = test::read_file(dir / (std::string(name) + ".bgr"));
    EXPECT_TRUE(is_supported_image(bytes_of(file)));
    const auto size = image_header_size(bytes_of(file));
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 11u);
    EXPECT_EQ(size->height, 5u);
    const cv::Mat img = decode_image(std::string_view(file));
    ASSERT_EQ(img.type(), CV_8UC3);
    ASSERT_EQ(img.size(), cv::Size(11, 5));
    // The comparison below reads 11 * 5 * 3 = 165 bytes in one run from img.data, which is valid
    // only if the rows have no gaps between them.
    ASSERT_TRUE(img.isContinuous());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(img.data), img.total() * 3), expect);
    ++cases;
  }
  EXPECT_EQ(cases, 11);
}

// Two refusals are kept apart: a readable header whose size is over the bound names that size,
// while other damage gives the general corrupt message.
TEST(DecodeImage, DamagedNetpbmIsCorruptAndHugeHeadersAreRefusedFirst) {
  const std::string corrupt = "image decode failed: unsupported format or corrupt data";
  for (const std::string& bad : {
           // A 4 x 4 picture with maxval 255 needs 16 raster bytes and this one has 15.
           std::string("P5\n4 4\n255\n") + std::string(15, 'x'),  // one byte short
           std::string("P5\n2 1\n200\n\xff\x01", 12),               // a sample above maxval
           std::string("P2\n2 2\n255\n1 2 3\n"),                    // a sample missing
           std::string("P2\n2 1\n255\n1 x\n"),                      // not a number
           std::string("P1\n3 1\n1 2 0\n"),                         // a bitmap digit other than 0 or 1
           std::string("P5\n0 4\n255\n"),                           // no width
           std::string("P5\n4 4\n0\n") + std::string(16, '\0'),     // maxval 0
           std::string("P5\n4 4\n70000\n") + std::string(32, '\0'), // maxval above 16 bits
           std::string("P5\n4 4 255"),                              // the header never ends
           std::string("P7\nWIDTH 4\n"),                            // PAM is not read
           std::string("P5x4 4 255\n"),                             // no white space after the magic
       }) {
    SCOPED_TRACE(bad.substr(0, 12));
    EXPECT_EQ(error_of([&] { decode_image(std::string_view(bad)); }), corrupt);
  }
  // 100000 x 100000 claimed by a 20-byte file: refused from the header, nothing allocated.
  EXPECT_EQ(error_of([] { decode_image(std::string_view("P5\n100000 100000\n255\n")); }),
            "image decode failed: the header claims 100000 x 100000 pixels, more than the 268435456 an image may have");
  // These sides do not fit in 32 bits. They count as a corrupt header, so the message claims no
  // size, unlike the case above.
  EXPECT_EQ(error_of([] { decode_image(std::string_view("P4 99999999999 99999999999\n")); }), corrupt);
  // Within the bound but with no raster behind it: corrupt, before the picture is allocated.
  EXPECT_EQ(error_of([] { decode_image(std::string_view("P6\n10000 10000\n255\n")); }), corrupt);
  // 100 million pixels are within the bound, but the plain format would need 300 million numbers
  // and only three follow.
  EXPECT_EQ(error_of([] { decode_image(std::string_view("P3\n10000 10000\n255\n0 0 0\n")); }), corrupt);
}

// --- encode_png_b64 ---------------------------------------------------------------------------

TEST(EncodePngB64, RoundTripsPixelsAndChannels) {
  cv::Mat colour(9, 11, CV_8UC3);
  cv::randu(colour, 0, 256);
  cv::Mat grey(5, 3, CV_8UC1);
  cv::randu(grey, 0, 256);

  // One three-channel and one single-channel image, both with unequal sides, so a conversion to
  // colour or a transposed picture would show.
  for (const cv::Mat& img : {colour, grey}) {
    SCOPED_TRACE(img.channels());
    const std::string text = encode_png_b64(img);
    // Looks for any character outside the alphabet, which rules out line breaks and a "data:"
    // prefix. Where "=" may stand is left to base64_decode below.
    EXPECT_EQ(text.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    auto png = base64_decode(text);
    ASSERT_TRUE(png);
    // A PNG signature has 8 bytes, with "PNG" in bytes 1 to 3. The length must be asserted before
    // the iterators reach for them.
    ASSERT_GE(png->size(), 8u);
    EXPECT_EQ(std::string(png->begin() + 1, png->begin() + 4), "PNG");
    // Read back unchanged: a grey image must give a one-channel PNG.
    cv::Mat back = cv::imdecode(*png, cv::IMREAD_UNCHANGED);
    EXPECT_TRUE(equal(back, img));
  }
}

TEST(EncodePngB64, EmptyImageIsOpenCvsOwnError) {
  // The exception is cv::Exception and not the project's ValueError, so a caller that catches only
  // ValueError will not see it.
  EXPECT_THROW(encode_png_b64(cv::Mat()), cv::Exception);
}

// --- to_gray_resized --------------------------------------------------------------------------

TEST(ToGrayResized, ShapeTypeAndRange) {
  cv::Mat img(480, 640, CV_8UC3);
  cv::randu(img, 0, 256);
  // 256 goes through the call without a size, which pins the default argument; 128 passes it. The
  // 640 x 480 input becomes a square either way, so its proportions are not kept.
  for (int size : {256, 128}) {
    SCOPED_TRACE(size);
    cv::Mat g = size == 256 ? to_gray_resized(img) : to_gray_resized(img, size);
    EXPECT_EQ(g.type(), CV_32FC1);
    EXPECT_EQ(g.size(), cv::Size(size, size));
    double lo, hi;
    cv::minMaxLoc(g, &lo, &hi);
    EXPECT_GE(lo, 0.0);
    EXPECT_LE(hi, 1.0);
  }
}

TEST(ToGrayResized, UsesBt601WeightsInBgrOrder) {
  // The weights are 0.299 for red, 0.587 for green and 0.114 for blue. Pure red gives 76.245 ->
  // 76, green 149.685 -> 150 and blue 29.07 -> 29. The grey is rounded to a whole number before
  // the division by 255. If the channels were read as RGB, the red and blue results would change
  // places.
  const struct {
    cv::Scalar bgr;
    float grey;
  } cases[] = {{{0, 0, 255}, 76}, {{0, 255, 0}, 150}, {{255, 0, 0}, 29}, {{255, 255, 255}, 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grey);
    // A uniform image stays uniform when resized, so any one pixel shows the conversion by itself.
    cv::Mat g = to_gray_resized(cv::Mat(10, 10, CV_8UC3, c.bgr), 4);
    EXPECT_EQ(g.at<float>(2, 3), c.grey / 255.0f);
  }
}

TEST(ToGrayResized, GreyImageEqualsItsColourCopy) {
  cv::Mat grey(480, 640, CV_8UC1);
  cv::randu(grey, 0, 256);
  cv::Mat colour;
  cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
  // The copy has the grey value in all three channels and the weights add up to 1, so the
  // conversion must return the same grey. The match is exact, with no tolerance.
  EXPECT_TRUE(equal(to_gray_resized(grey), to_gray_resized(colour)));
}

TEST(ToGrayResized, DividesInFloatByTwoHundredFiftyFive) {
  // Same size: area resizing is the identity, so each sample must be exactly v / 255.0f (a
  // multiplication by the reciprocal differs in the last bit for some values).
  cv::Mat ramp(16, 16, CV_8UC1);
  // Places each 8-bit value once in the 16 x 16 picture: 37, for example, goes to row 2, column 5.
  for (int i = 0; i < 256; ++i) ramp.at<std::uint8_t>(i / 16, i % 16) = static_cast<std::uint8_t>(i);
  cv::Mat g = to_gray_resized(ramp, 16);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(g.at<float>(i / 16, i % 16), static_cast<float>(i) / 255.0f) << i;

  // The divisor stays 255 for 16-bit input: 65535 / 255 = 257. The range 0 to 1 therefore holds
  // for 8-bit images only.
  cv::Mat deep(8, 8, CV_16UC1, cv::Scalar(65535));
  EXPECT_EQ(to_gray_resized(deep, 4).at<float>(0, 0), 257.0f);
}

// --- validate_image ---------------------------------------------------------------------------

cv::Mat nd(std::vector<int> dims, int type = CV_8UC1) { return cv::Mat(static_cast<int>(dims.size()), dims.data(), type); }

// Type comes before rank and rank before emptiness. Cases with two faults fix that order: {2, 0,
// 3, 4} is empty as well as four-dimensional, and the rank is what gets reported.
TEST(ValidateImage, ChecksInOrderTypeRankEmptiness) {
  const struct {
    const char* name;
    // The channels of a Mat count as one more axis when there are several: a 2-d colour Mat has
    // rank 3 and passes, while a 3-d colour Mat has rank 4 and is refused. A single channel adds
    // no axis, so {3, 4, 1} stays at rank 3.
    ImageArg arg;
    std::string error;  // empty: passes
  } cases[] = {
      {"list", {ImageArg::List{}}, "image must be an n-dimensional array, got list"},
      {"none", {ImageArg::None{}}, "image must be an n-dimensional array, got NoneType"},
      {"bytes", {ImageArg::Bytes("\x89PNG")}, "image must be an n-dimensional array, got bytes"},
      {"1-d", {ImageArg::Shape{{12}}}, "bad image rank: ndim=1"},
      {"4-d empty: rank first", {nd({2, 0, 3, 4})}, "bad image rank: ndim=4"},
      {"4-d shape empty", {ImageArg::Shape{{0, 1, 1, 1}}}, "bad image rank: ndim=4"},
      {"3-d colour Mat is 4-d", {nd({2, 3, 4}, CV_8UC3)}, "bad image rank: ndim=4"},
      {"rows x 0", {cv::Mat(5, 0, CV_8UC1)}, "empty image"},
      {"rows x cols x 0", {nd({5, 4, 0})}, "empty image"},
      {"shape rows x cols x 0", {ImageArg::Shape{{5, 4, 0}}}, "empty image"},
      {"default Mat", {cv::Mat()}, "empty image"},
      {"2-d float64", {cv::Mat(3, 4, CV_64FC1)}, ""},
      {"3-d one channel", {nd({3, 4, 1})}, ""},
      {"seven channels", {cv::Mat(3, 4, CV_8UC(7))}, ""},
      {"bgr", {cv::Mat(3, 4, CV_8UC3)}, ""},
      {"shape 3-d", {ImageArg::Shape{{3, 4, 3}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_NO_THROW(validate_image(c.arg));
      continue;
    }
    EXPECT_EQ(error_of([&] { validate_image(c.arg); }), c.error);
    // The message's prefix decides which exception class is expected: TypeError for a wrong kind
    // of argument, ValueError for a wrong rank or an empty image. error_of keeps only the text, so
    // the call is made again to check the class.
    const bool type_error = c.error.starts_with("image must");
    if (type_error) {
      EXPECT_THROW(validate_image(c.arg), TypeError);
    } else {
      EXPECT_THROW(validate_image(c.arg), ValueError);
    }
  }
}

TEST(ValidateImage, MatOverloadAgreesAndChangesNothing) {
  cv::Mat img(3, 4, CV_8UC3, cv::Scalar(1, 2, 3));
  // Copying a cv::Mat shares its pixels, so a plain copy would change along with img and prove
  // nothing. clone() gives it pixels of its own.
  const cv::Mat before = img.clone();
  validate_image(img);
  EXPECT_TRUE(equal(img, before));
  // Zero rows with four columns is the other way to be empty; the table above has columns of 0.
  EXPECT_EQ(error_of([] { validate_image(cv::Mat(0, 4, CV_8UC3)); }), "empty image");
}

}  // namespace
}  // namespace ostra::utils
