#include "ostra/utils/imaging.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <string_view>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fmt/format.h>

#include "ostra/core/errors.h"
#include "ostra/utils/base64.h"

namespace ostra::utils {

namespace {

// Bounds-checked reads over the caller's bytes.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  bool has(std::uint64_t pos, std::uint64_t n) const { return pos <= b_.size() && n <= b_.size() - pos; }
  bool equals(std::uint64_t pos, std::string_view sig) const {
    return has(pos, sig.size()) &&
           std::equal(sig.begin(), sig.end(), b_.begin() + static_cast<std::ptrdiff_t>(pos),
                      [](char a, std::uint8_t v) { return static_cast<std::uint8_t>(a) == v; });
  }
  // `n` bytes from `pos` (which the caller has checked with has()), in either byte order.
  std::uint64_t be(std::uint64_t pos, int n) const {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b_[pos + static_cast<std::uint64_t>(i)];
    return v;
  }
  std::uint64_t le(std::uint64_t pos, int n) const {
    std::uint64_t v = 0;
    for (int i = n; i-- > 0;) v = (v << 8) | b_[pos + static_cast<std::uint64_t>(i)];
    return v;
  }
  std::uint8_t at(std::uint64_t pos) const { return b_[pos]; }
  std::uint64_t size() const { return b_.size(); }

 private:
  std::span<const std::uint8_t> b_;
};

using namespace std::string_view_literals;

// libpng refuses a file whose first chunk is not IHDR.
std::optional<ImageSize> png_size(const Reader& in) {
  if (!in.equals(12, "IHDR"sv) || !in.has(16, 8)) return std::nullopt;
  return ImageSize{in.be(16, 4), in.be(20, 4)};
}

// OpenCV reads a BMP info header of 12 bytes (16-bit sides) or of 36 and more (signed 32-bit
// sides; a negative height means rows top down).
std::optional<ImageSize> bmp_size(const Reader& in) {
  if (!in.has(14, 4)) return std::nullopt;
  const std::uint64_t header = in.le(14, 4);
  if (header == 12) {
    if (!in.has(18, 4)) return std::nullopt;
    return ImageSize{in.le(18, 2), in.le(20, 2)};
  }
  if (header < 36 || header > 0x7fffffff || !in.has(18, 8)) return std::nullopt;
  const auto width = static_cast<std::int32_t>(in.le(18, 4));
  const auto height = static_cast<std::int32_t>(in.le(22, 4));
  if (width <= 0) return std::nullopt;
  return ImageSize{static_cast<std::uint64_t>(width),
                   static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(height)))};
}

// Walks the markers as libjpeg does up to the first frame header: bytes other than 0xFF before
// a marker and 0xFF fill bytes are skipped, RSTn and TEM carry no length, every other marker
// segment is skipped by its stated length. A scan, a second SOI or the end before any frame
// header means libjpeg fails before it knows a size.
std::optional<ImageSize> jpeg_size(const Reader& in) {
  std::uint64_t pos = 2;
  for (;;) {
    std::uint8_t code = 0;
    while (code == 0) {
      while (pos < in.size() && in.at(pos) != 0xFF) ++pos;
      while (pos < in.size() && in.at(pos) == 0xFF) ++pos;
      if (pos >= in.size()) return std::nullopt;
      code = in.at(pos++);
    }
    const bool frame = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
    if (frame) {
      if (!in.has(pos, 7)) return std::nullopt;
      return ImageSize{in.be(pos + 5, 2), in.be(pos + 3, 2)};
    }
    if (code == 0xC8 || code == 0xD8 || code == 0xD9 || code == 0xDA) return std::nullopt;
    if ((code >= 0xD0 && code <= 0xD7) || code == 0x01) continue;
    if (!in.has(pos, 2)) return std::nullopt;
    pos += std::max<std::uint64_t>(in.be(pos, 2), 2);
  }
}

// ImageWidth and ImageLength of the first directory, as libtiff reads a single integer value.
std::optional<ImageSize> tiff_size(const Reader& in) {
  const bool big = in.equals(0, "MM"sv);
  const auto get = [&](std::uint64_t pos, int n) { return big ? in.be(pos, n) : in.le(pos, n); };
  if (!in.has(4, 4)) return std::nullopt;
  const std::uint64_t dir = get(4, 4);
  if (!in.has(dir, 2)) return std::nullopt;
  const std::uint64_t count = get(dir, 2);
  std::optional<std::uint64_t> side[2];
  for (std::uint64_t i = 0; i < count && in.has(dir + 2 + 12 * i, 12); ++i) {
    const std::uint64_t entry = dir + 2 + 12 * i;
    const std::uint64_t tag = get(entry, 2);
    if (tag != 256 && tag != 257) continue;
    const std::uint64_t type = get(entry + 2, 2);
    if (get(entry + 4, 4) != 1) return std::nullopt;  // libtiff wants exactly one value
    std::int64_t value;
    switch (type) {
      case 1: value = in.at(entry + 8); break;                                        // BYTE
      case 3: value = static_cast<std::int64_t>(get(entry + 8, 2)); break;            // SHORT
      case 4: value = static_cast<std::int64_t>(get(entry + 8, 4)); break;            // LONG
      case 6: value = static_cast<std::int8_t>(in.at(entry + 8)); break;              // SBYTE
      case 8: value = static_cast<std::int16_t>(get(entry + 8, 2)); break;            // SSHORT
      case 9: value = static_cast<std::int32_t>(get(entry + 8, 4)); break;            // SLONG
      default: return std::nullopt;  // 64-bit and other forms: not read here
    }
    if (value < 0) return std::nullopt;
    auto& slot = side[tag - 256];
    // A repeated tag with another value leaves the size open: refused rather than guessed.
    if (slot && *slot != static_cast<std::uint64_t>(value)) return std::nullopt;
    slot = static_cast<std::uint64_t>(value);
  }
  if (!side[0] || !side[1]) return std::nullopt;
  return ImageSize{*side[0], *side[1]};
}

// The size libwebp's WebPGetFeatures reports from the first bytes, which is what OpenCV
// allocates: the VP8X canvas when there is one, else the VP8 or VP8L frame header, with or
// without its chunk header.
std::optional<ImageSize> webp_size(const Reader& in) {
  if (in.equals(12, "VP8X"sv)) {
    if (!in.has(24, 6)) return std::nullopt;
    return ImageSize{in.le(24, 3) + 1, in.le(27, 3) + 1};
  }
  std::uint64_t data = 12;
  if (in.equals(12, "VP8 "sv) || in.equals(12, "VP8L"sv)) data = 20;
  const bool lossless = in.equals(12, "VP8L"sv) || (data == 12 && in.has(12, 1) && in.at(12) == 0x2f);
  if (lossless) {
    if (!in.has(data, 5)) return std::nullopt;
    const std::uint64_t bits = in.le(data + 1, 4);
    return ImageSize{(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
  }
  if (!in.has(data, 10) || !in.equals(data + 3, "\x9d\x01\x2a"sv)) return std::nullopt;
  return ImageSize{in.le(data + 6, 2) & 0x3fff, in.le(data + 8, 2) & 0x3fff};
}


// ---- Netpbm (PBM, PGM, PPM in their plain and raw forms) ----
// Decoded here rather than by OpenCV: the header is small and its size checks must come before
// any allocation, and the sample rules below are this system's own.

bool pnm_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Skips white space and "#" comments (to the end of the line).
void pnm_skip(const Reader& in, std::uint64_t& pos) {
  while (pos < in.size()) {
    const std::uint8_t c = in.at(pos);
    if (pnm_space(c)) {
      ++pos;
    } else if (c == '#') {
      while (pos < in.size() && in.at(pos) != '\n' && in.at(pos) != '\r') ++pos;
    } else {
      return;
    }
  }
}

// A decimal number of the header; none when there is no digit or it runs past `cap`.
std::optional<std::uint64_t> pnm_number(const Reader& in, std::uint64_t& pos, std::uint64_t cap) {
  pnm_skip(in, pos);
  std::uint64_t v = 0;
  const std::uint64_t start = pos;
  while (pos < in.size() && in.at(pos) >= '0' && in.at(pos) <= '9') {
    v = v * 10 + (in.at(pos) - '0');
    if (v > cap) return std::nullopt;
    ++pos;
  }
  if (pos == start) return std::nullopt;
  return v;
}

struct PnmHeader {
  int kind = 0;  // 1 to 6, from the magic number
  std::uint64_t width = 0, height = 0;
  std::uint64_t maxval = 1;
  std::uint64_t data = 0;  // where the raster begins
};

bool pnm_signature(const Reader& in) {
  return in.has(0, 3) && in.at(0) == 'P' && in.at(1) >= '1' && in.at(1) <= '6' &&
         (pnm_space(in.at(2)) || in.at(2) == '#');
}

// Sides beyond this are refused as corrupt (the pixel bound refuses far smaller pictures).
constexpr std::uint64_t kPnmSideCap = 1'000'000'000;

std::optional<PnmHeader> pnm_header(const Reader& in) {
  if (!pnm_signature(in)) return std::nullopt;
  PnmHeader h;
  h.kind = in.at(1) - '0';
  std::uint64_t pos = 2;
  const auto w = pnm_number(in, pos, kPnmSideCap);
  const auto ht = w ? pnm_number(in, pos, kPnmSideCap) : std::nullopt;
  if (!w || !ht || *w == 0 || *ht == 0) return std::nullopt;
  h.width = *w;
  h.height = *ht;
  if (h.kind != 1 && h.kind != 4) {
    const auto m = pnm_number(in, pos, 65535);
    if (!m || *m == 0) return std::nullopt;
    h.maxval = *m;
  }
  // One white-space character ends the header; in the raw forms the raster follows at once.
  if (pos >= in.size() || !pnm_space(in.at(pos))) return std::nullopt;
  h.data = pos + 1;
  return h;
}

// A sample of 0..maxval as 8 bits, rounded, maxval giving 255: a 12-bit sensor's file (maxval
// 4095) would come out 16 times too dark if 16-bit samples only kept their high byte.
std::uint8_t pnm_level(std::uint64_t v, std::uint64_t maxval) {
  if (maxval == 255) return static_cast<std::uint8_t>(v);
  return static_cast<std::uint8_t>((v * 255 + maxval / 2) / maxval);
}

[[noreturn]] void pnm_corrupt() { throw ValueError("image decode failed: unsupported format or corrupt data"); }

cv::Mat decode_pnm(const Reader& in, const PnmHeader& h) {
  const int channels = (h.kind == 3 || h.kind == 6) ? 3 : 1;
  const std::uint64_t samples = h.width * h.height * static_cast<std::uint64_t>(channels);
  const std::uint64_t left = in.size() - std::min(in.size(), h.data);
  // The raster must be there in full before the picture is allocated.
  if (h.kind == 4) {
    if (left / h.height < (h.width + 7) / 8) pnm_corrupt();
  } else if (h.kind >= 5) {
    if (left / (h.maxval > 255 ? 2 : 1) < samples) pnm_corrupt();
  } else if (h.kind == 1) {
    if (left < samples) pnm_corrupt();  // digits may stand without separators
  } else if (left / 2 + 1 < samples) {
    pnm_corrupt();  // a digit and a separator each
  }
  const int rows = static_cast<int>(h.height), cols = static_cast<int>(h.width);
  cv::Mat out(rows, cols, CV_8UC3);
  std::uint64_t pos = h.data;
  const auto plain_sample = [&]() -> std::uint64_t {
    if (h.kind == 1) {
      pnm_skip(in, pos);
      if (pos >= in.size() || (in.at(pos) != '0' && in.at(pos) != '1')) pnm_corrupt();
      return in.at(pos++) - '0';
    }
    const auto v = pnm_number(in, pos, h.maxval);
    if (!v) pnm_corrupt();  // missing, not a number, or above maxval
    return *v;
  };
  const auto raw_sample = [&]() -> std::uint64_t {
    if (h.maxval > 255) {
      const std::uint64_t v = in.be(pos, 2);
      pos += 2;
      if (v > h.maxval) pnm_corrupt();
      return v;
    }
    const std::uint64_t v = in.at(pos++);
    if (v > h.maxval) pnm_corrupt();
    return v;
  };
  for (int y = 0; y < rows; ++y) {
    auto* row = out.ptr<cv::Vec3b>(y);
    if (h.kind == 4) {
      const std::uint64_t base = h.data + static_cast<std::uint64_t>(y) * ((h.width + 7) / 8);
      for (int x = 0; x < cols; ++x) {
        const bool black = (in.at(base + static_cast<std::uint64_t>(x) / 8) >> (7 - x % 8)) & 1;
        row[x] = cv::Vec3b::all(black ? 0 : 255);
      }
      continue;
    }
    for (int x = 0; x < cols; ++x) {
      const bool plain = h.kind <= 3;
      if (channels == 1) {
        const std::uint64_t v = plain ? plain_sample() : raw_sample();
        // In a bitmap 1 is black.
        row[x] = cv::Vec3b::all(h.kind == 1 ? (v ? 0 : 255) : pnm_level(v, h.maxval));
      } else {
        std::uint8_t rgb[3];
        for (auto& c : rgb) c = pnm_level(plain ? plain_sample() : raw_sample(), h.maxval);
        row[x] = cv::Vec3b(rgb[2], rgb[1], rgb[0]);
      }
    }
  }
  return out;
}

}  // namespace

bool is_supported_image(std::span<const std::uint8_t> buf) {
  const Reader in(buf);
  // OpenCV offers a buffer to its decoders in a fixed order and the first one whose signature
  // check passes reads it. For PNG, JPEG, BMP and classic TIFF that check is these bytes alone.
  // The WebP check asks libwebp; a RIFF header it refuses travels on to the later decoders, of
  // which the DICOM one (which aborts the process on damaged files) looks for "DICM" at byte 128.
  if (in.equals(0, "\x89PNG\r\n\x1a\n"sv) || in.equals(0, "\xff\xd8\xff"sv) || in.equals(0, "BM"sv) ||
      in.equals(0, "II*\0"sv) || in.equals(0, "MM\0*"sv) || pnm_signature(in))
    return true;
  return in.equals(0, "RIFF"sv) && in.equals(8, "WEBP"sv) && !in.equals(128, "DICM"sv);
}

std::optional<ImageSize> image_header_size(std::span<const std::uint8_t> buf) {
  if (!is_supported_image(buf)) return std::nullopt;
  const Reader in(buf);
  if (in.equals(0, "\x89PNG"sv)) return png_size(in);
  if (in.equals(0, "\xff\xd8"sv)) return jpeg_size(in);
  if (in.equals(0, "BM"sv)) return bmp_size(in);
  if (in.equals(0, "RIFF"sv)) return webp_size(in);
  if (in.at(0) == 'P') {
    const auto h = pnm_header(in);
    if (!h) return std::nullopt;
    return ImageSize{h->width, h->height};
  }
  return tiff_size(in);
}

cv::Mat decode_image(std::span<const std::uint8_t> buf) {
  // Checked before imdecode, which would try every decoder OpenCV was built with and allocate
  // whatever size the header claims. An empty buffer (on which imdecode asserts) fails here too.
  const std::optional<ImageSize> size = image_header_size(buf);
  if (!size) throw ValueError("image decode failed: unsupported format or corrupt data");
  if (size->width != 0 && size->height > kMaxImagePixels / size->width)
    throw ValueError(fmt::format("image decode failed: the header claims {} x {} pixels, more than the {} an image may have",
                                 size->width, size->height, kMaxImagePixels));
  if (const Reader in(buf); pnm_signature(in)) return decode_pnm(in, *pnm_header(in));
  // A header over the caller's bytes, no copy; imdecode only reads it.
  const cv::Mat raw(1, static_cast<int>(buf.size()), CV_8UC1,
                    const_cast<std::uint8_t*>(buf.data()));
  cv::Mat img = cv::imdecode(raw, cv::IMREAD_COLOR);
  if (img.empty()) throw ValueError("image decode failed: unsupported format or corrupt data");
  return img;
}

cv::Mat decode_image(std::string_view buf) {
  return decode_image(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size()));
}

std::string encode_png_b64(const cv::Mat& img) {
  std::vector<std::uint8_t> png;
  if (!cv::imencode(".png", img, png)) throw ValueError("PNG encode failed");
  return base64_encode(png);
}

cv::Mat to_gray_resized(const cv::Mat& img, int size) {
  cv::Mat gray;
  if (image_rank(img) == 3) {
    cv::cvtColor(img, gray, cv::COLOR_BGR2GRAY);
  } else {
    gray = img;
  }
  cv::Mat small;
  cv::resize(gray, small, cv::Size(size, size), 0, 0, cv::INTER_AREA);
  cv::Mat out;
  small.convertTo(out, CV_32F);
  // A true float division, not a multiplication by 1/255: the values must match a float32
  // division bit for bit.
  assert(out.isContinuous());
  float* p = out.ptr<float>();
  const std::size_t n = out.total() * static_cast<std::size_t>(out.channels());
  for (std::size_t i = 0; i < n; ++i) p[i] = p[i] / 255.0f;
  return out;
}

int image_rank(const cv::Mat& img) { return img.dims + (img.channels() > 1 ? 1 : 0); }

std::string type_name(const ImageArg& arg) {
  struct Visitor {
    std::string operator()(const ImageArg::None&) const { return "NoneType"; }
    std::string operator()(const cv::Mat&) const { return "ndarray"; }
    std::string operator()(const ImageArg::Bytes&) const { return "bytes"; }
    std::string operator()(const ImageArg::List&) const { return "list"; }
    std::string operator()(const ImageArg::Shape&) const { return "ndarray"; }
  };
  return std::visit(Visitor{}, arg.value);
}

namespace {

void check_rank_and_size(int rank, bool empty) {
  if (rank != 2 && rank != 3) throw ValueError("bad image rank: ndim=" + std::to_string(rank));
  if (empty) throw ValueError("empty image");
}

}  // namespace

void validate_image(const cv::Mat& img) {
  // A default-constructed Mat has no shape at all (dims 0): it is an image that was never
  // filled, so it is reported as empty rather than as a rank-0 array.
  if (img.dims == 0) throw ValueError("empty image");
  check_rank_and_size(image_rank(img), img.total() == 0);
}

void validate_image(const ImageArg& arg) {
  if (const auto* m = std::get_if<cv::Mat>(&arg.value)) return validate_image(*m);
  if (const auto* s = std::get_if<ImageArg::Shape>(&arg.value)) {
    bool empty = false;
    for (int d : s->dims) empty = empty || d == 0;
    return check_rank_and_size(static_cast<int>(s->dims.size()), empty);
  }
  throw TypeError("image must be an n-dimensional array, got " + type_name(arg));
}

}  // namespace ostra::utils
