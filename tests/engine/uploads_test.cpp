// The multipart parser, the image check and the stored names of teaching-image uploads, as pure
// functions of the bytes a browser sends.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "ostra/api/uploads.h"
#include "ostra/core/errors.h"
#include "support/support.h"

namespace ostra::api {
namespace {

namespace fs = std::filesystem;

// Follows an upload through its stages, each tested on its own with input made in memory:
// parse_multipart splits a form body into named parts, decode_uploads turns parts into images with
// a reduced stem, and store_images writes them under numbered names. The helpers make the valid
// input, a small one-colour PNG and a form as a browser would send it, and the malformed bodies
// are cut from that form or written by hand. Refusals are recognised by a piece of the error's
// text.
std::string png(int level = 100) {
  std::vector<unsigned char> out;
  cv::imencode(".png", cv::Mat(6, 8, CV_8UC3, cv::Scalar::all(level)), out);
  return std::string(out.begin(), out.end());
}

// A browser's form: one part per (field name, file name or none, bytes).
std::string form(const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>>& parts,
                 const std::string& boundary = "----b0undary") {
  std::string body;
  for (const auto& [field, file, data] : parts) {
    // The boundary line is "--" plus the boundary, so the default one, which itself begins with
    // four dashes, shows six in the body.
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"";
    // No file name makes a plain field. An empty one still writes filename="", which is how a file
    // input left empty arrives.
    if (file) body += "; filename=\"" + *file + "\"\r\nContent-Type: application/octet-stream";
    // The CRLF after the data belongs to the next boundary line, so the parser must not return it
    // as part of the file.
    body += "\r\n\r\n" + data + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

TEST(ParseMultipart, FilePartsComeInOrderAndFieldsAndEmptyInputsAreLeftOut) {
  const std::string body = form({{"files", "a.png", "AAA"},
                                 {"note", std::nullopt, "just a field"},
                                 {"files", "", ""},  // a file input left empty
                                 {"files", "b\\c.png", "B\r\nB--"}});
  // The boundary in the header has to equal the default used by form(). Of the four parts only the
  // first and the last carry a named file.
  const auto parts = parse_multipart("multipart/form-data; boundary=----b0undary", body);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].filename, "a.png");
  EXPECT_EQ(parts[0].data, "AAA");
  EXPECT_EQ(parts[1].filename, "b\\c.png");  // a backslash is no escape in a browser's name
  EXPECT_EQ(parts[1].data, "B\r\nB--");     // CRLF and dashes inside the data stay data
}

TEST(ParseMultipart, ContentTypeVariantsAndPreambleAreAccepted) {
  // Text before the first boundary line has to be skipped. The boundary holds a space, so the
  // header has to quote it.
  const std::string body = "preamble\r\n" + form({{"f", "x.png", "X"}}, "q b");
  // The variants change the case of the type and of the parameter name, leave out the space after
  // the semicolon, and put another parameter before the boundary.
  for (const char* type : {"multipart/form-data; boundary=\"q b\"", "Multipart/Form-Data;BOUNDARY=\"q b\"",
                           "multipart/form-data; charset=utf-8; boundary=\"q b\""}) {
    SCOPED_TRACE(type);
    const auto parts = parse_multipart(type, body);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].data, "X");
  }
}

// Malformed forms are refused with a message, never read past their end.
TEST(ParseMultipart, MalformedFormsAreRefused) {
  const std::string good = form({{"f", "x.png", "X"}});
  struct Case {
    std::string type, body, message;
  };
  std::string many;
  // This makes one part more than the limit of 10000. Each has an empty header block: the blank
  // line follows the boundary line at once.
  for (int i = 0; i < 10001; ++i) many += "--B\r\n\r\nx\r\n";
  // The closing line of the good form is 18 bytes long, 2 + 12 + 2 + 2, so cutting 20 also takes
  // the CRLF before it and the data runs to the end of the body. The header of 20000 letters lies
  // above 16 KiB, which is 16384 bytes.
  const Case cases[] = {
      {"application/json", good, "not multipart/form-data"},
      {"multipart/form-data", good, "has no boundary"},
      {"multipart/form-data; boundary=", good, "has no boundary"},
      {"multipart/form-data; boundary=other", good, "no boundary line"},
      {"multipart/form-data; boundary=----b0undary", good.substr(0, good.size() - 20), "not closed by a boundary"},
      {"multipart/form-data; boundary=B", "--B\nContent-Disposition: form-data\n\nX\n--B--", "does not end with CRLF"},
      {"multipart/form-data; boundary=B", "--B\r\nContent-Disposition: form-data; filename=\"x\r\n\r\nX\r\n--B--",
       "unterminated quoted"},
      {"multipart/form-data; boundary=B", "--B\r\nno colon here\r\n\r\nX\r\n--B--", "without ':'"},
      {"multipart/form-data; boundary=B", "--B\r\nX-A: " + std::string(20000, 'a') + "\r\n\r\nX\r\n--B--",
       "exceed 16 KiB"},
      {"multipart/form-data; boundary=B", many + "--B--", "more than 10000 parts"},
      {"multipart/form-data; boundary=B", "", "no boundary line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string error = test::error_text([&] { parse_multipart(c.type, c.body); });
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(DecodeUploads, AFileThatIsNoImageIsNamedAndNoneIsAccepted) {
  const std::string a = png(), bad = "not an image at all";
  // The valid image comes first, yet the call fails as a whole: one bad file refuses the batch.
  // The line break in the second name must appear escaped in the message, so that the message
  // stays on one line.
  const std::vector<UploadPart> parts{{"good.png", a}, {"notes\n.txt", bad}};
  const std::string error = test::error_text([&] { decode_uploads(parts); });
  EXPECT_NE(error.find("'notes\\n.txt' is not an image"), std::string::npos) << error;
  EXPECT_NE(test::error_text([] { decode_uploads({}); }).find("holds no file"), std::string::npos);
  // The bytes are PNG while the name says JPG, and the image is still accepted. The folder and the
  // extension are dropped from the stem.
  const auto images = decode_uploads({{"dir/shot.JPG", a}});
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].stem, "shot");
  EXPECT_EQ(images[0].image.type(), CV_8UC3);
}

TEST(UploadStem, NamesAreReducedToOneSafeStem) {
  // Both kinds of slash end a folder, and only the last extension is removed. Other characters are
  // replaced byte by byte: two Korean characters of three bytes each become six underscores. A
  // name with nothing left becomes "image", and a long one is cut to 64 characters.
  const std::pair<std::string, std::string> cases[] = {
      {"part 1.png", "part_1"},    {"../x.png", "x"},          {"..\\..\\evil.bmp", "evil"},
      {"/etc/passwd", "passwd"},   {".hidden.png", "hidden"},  {"..", "image"},
      {"", "image"},               {"a.b.c.png", "a.b.c"},     {"\xEC\x82\xAC\xEC\xA7\x84.png", "______"},
      {"x;rm -rf.png", "x_rm_-rf"}, {std::string(100, 'a') + ".png", std::string(64, 'a')},
  };
  for (const auto& [name, stem] : cases) EXPECT_EQ(upload_stem(name), stem) << name;
}

TEST(StoreImages, NamesCountUpPastTakenOnes) {
  test::TempDir dir;
  const cv::Mat img(4, 4, CV_8UC3, cv::Scalar::all(7));
  test::write_file(dir / "good/x_1.png", "taken");
  // Two files share the stem x, and x_1.png is already on disk. The first therefore becomes
  // x_2.png and the second x_3.png, while y starts at 1.
  const std::vector<UploadImage> batch{{"x.png", "x", img}, {"../x.png", "x", img}, {"y.png", "y", img}};
  EXPECT_EQ(store_images(dir / "good", batch), (std::vector<std::string>{"x_2.png", "x_3.png", "y_1.png"}));
  EXPECT_EQ(test::read_file(dir / "good/x_1.png"), "taken");
  const cv::Mat back = cv::imread((dir / "good/y_1.png").string());
  // PNG loses nothing, so the largest difference between any two pixels must be exactly zero.
  EXPECT_EQ(cv::norm(back, img, cv::NORM_INF), 0);
}

}  // namespace
}  // namespace ostra::api
