#include <iconv.h>

#include <cerrno>
#include <climits>
#include <cmath>

#include "ostra/core/errors.h"
#include "ostra/core/logging.h"
#include "ostra/core/utf8.h"
#include "ostra/inspection/modules/barcode/backends.h"

namespace ostra::barcode::detail {

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::optional<std::string> sjis_to_utf8(std::string_view bytes) {
  // "SJIS" as zbar names it, so both read the same table.
  iconv_t cd = iconv_open("UTF-8", "SJIS");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string in(bytes), out(bytes.size() * 4 + 4, '\0');
  char* ip = in.data();
  char* op = out.data();
  std::size_t il = in.size(), ol = out.size();
  const std::size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (r == static_cast<std::size_t>(-1) || il != 0) return std::nullopt;
  out.resize(out.size() - ol);
  return out;
}

bool kanji_shaped(std::string_view bytes) {
  bool any = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) continue;
    if (!((lead >= 0x81 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xEB)) || i + 1 >= bytes.size()) return false;
    const auto trail = static_cast<unsigned char>(bytes[++i]);
    if (trail < 0x40 || trail == 0x7F || trail > 0xFC) return false;
    any = true;
  }
  return any;
}

std::string qr_text(std::string_view bytes, const std::function<std::optional<std::string>()>& zbar_text) {
  // Valid UTF-8: what zbar made of an ECI's charset, or UTF-8 written without a marker (most
  // generators do that).
  std::string utf8 = decode_utf8_replace(bytes);
  if (utf8 == bytes) return utf8;
  // Kanji-mode data is Shift-JIS by definition; zbar knows the mode and then converts from
  // Shift-JIS itself. Byte-mode text never goes that way here: zbar's guess would turn Latin-1
  // or UTF-8 into Shift-JIS look-alikes.
  if (kanji_shaped(bytes)) {
    const std::optional<std::string> sjis = sjis_to_utf8(bytes);
    if (sjis && zbar_text && zbar_text() == sjis) return *sjis;
  }
  return latin1_to_utf8(bytes);  // the standard's default charset
}

std::optional<std::vector<Point>> to_points(const cv::Mat& pts) {
  try {
    if (pts.empty()) return std::vector<Point>{};
    cv::Mat f;
    pts.convertTo(f, CV_32F);  // the library's own points are 32-bit floats
    f = f.isContinuous() ? f : f.clone();
    const std::size_t n = f.total() * static_cast<std::size_t>(f.channels());
    if (n % 2 != 0) return std::nullopt;
    const float* v = f.ptr<float>();
    std::vector<Point> out;
    for (std::size_t i = 0; i < n; i += 2) {
      Point p{};
      for (int j = 0; j < 2; ++j) {
        const double r = std::nearbyint(static_cast<double>(v[i + static_cast<std::size_t>(j)]));
        if (!std::isfinite(r) || r < INT_MIN || r > INT_MAX) return std::nullopt;
        p[static_cast<std::size_t>(j)] = static_cast<int>(r);
      }
      out.push_back(p);
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

void guarded(std::string_view label, std::vector<DecodedCode>& out, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    try {
      get_logger("ostra.barcode")->debug("{} 디코드 예외: {}", label, describe_current());
    } catch (...) {
      // Logging must not turn a swallowed decoding error into a failure of decode.
    }
  }
}

void append_detector_records(std::vector<DecodedCode>& out, bool ok, const std::vector<std::string>& texts,
                             const std::optional<std::vector<std::string>>& types,
                             const std::optional<std::vector<cv::Mat>>& points, const std::string& label,
                             const std::string& fallback_symbology) {
  if (!ok) return;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].empty()) continue;
    std::string symbology = fallback_symbology;
    if (types && i < types->size() && !(*types)[i].empty()) symbology = (*types)[i];
    std::optional<std::vector<Point>> pts;
    if (points && i < points->size()) pts = to_points((*points)[i]);
    out.push_back({texts[i], symbology, label, std::move(pts)});
  }
}

int dmtx_shrink(int rows, int cols) {
  return std::max(1, std::max(rows, cols) / DMTX_SHRINK_LONG_SIDE);
}

std::vector<Point> dmtx_corners(int left, int top, int width, int height, int shrink) {
  const int x = left * shrink, y = top * shrink, w = width * shrink, h = height * shrink;
  return {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
}

}  // namespace ostra::barcode::detail
