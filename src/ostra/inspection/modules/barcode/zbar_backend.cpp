#if OSTRA_HAVE_ZBAR

#include <iconv.h>

#include <memory>

#include <opencv2/imgproc.hpp>
#include <zbar.h>

#include "ostra/core/errors.h"
#include "ostra/core/utf8.h"
#include "ostra/inspection/modules/barcode/backends.h"

namespace ostra::barcode::detail {
// zbar.h declares its C API inside namespace zbar when compiled as C++.
using namespace ::zbar;

namespace {

// zbar's scanner and image handles, each owned once; a scanner is not shared between threads,
// so every scan makes its own.
struct ScannerFree {
  void operator()(zbar_image_scanner_t* s) const { zbar_image_scanner_destroy(s); }
};
struct ImageFree {
  void operator()(zbar_image_t* i) const { zbar_image_destroy(i); }
};
using Scanner = std::unique_ptr<zbar_image_scanner_t, ScannerFree>;
using Image = std::unique_ptr<zbar_image_t, ImageFree>;

// zbar reads 8-bit grey ("Y800") rows without padding.
cv::Mat to_y800(const cv::Mat& image) {
  if (image.dims != 2 || image.empty() || image.depth() != CV_8U)
    throw ValueError("zbar needs a non-empty 8-bit image of rows x columns, got " + cv::typeToString(image.type()));
  cv::Mat grey;
  switch (image.channels()) {
    case 1: grey = image; break;
    case 3: cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY); break;
    case 4: cv::cvtColor(image, grey, cv::COLOR_BGRA2GRAY); break;
    default: throw ValueError("zbar needs a grey, BGR or BGRA image, got " + std::to_string(image.channels()) + " channels");
  }
  return grey.isContinuous() ? grey : grey.clone();
}

// One scan of `grey`; `binary_qr` asks for QR codes' bytes unconverted (but for an ECI's
// charset, which zbar applies itself).
struct Scan {
  Scanner scanner;
  Image img;
};
Scan scan(const cv::Mat& grey, bool binary_qr) {
  Scan s{Scanner(zbar_image_scanner_create()), Image(zbar_image_create())};
  if (!s.scanner || !s.img) throw RuntimeError("zbar could not create its scanner");
  if (binary_qr) zbar_image_scanner_set_config(s.scanner.get(), ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
  zbar_image_set_format(s.img.get(), zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(s.img.get(), static_cast<unsigned>(grey.cols), static_cast<unsigned>(grey.rows));
  // Borrowed: `grey` outlives `img`, and no cleanup handler is set, so zbar never frees it.
  zbar_image_set_data(s.img.get(), grey.data, grey.total(), nullptr);
  if (zbar_scan_image(s.scanner.get(), s.img.get()) < 0) throw RuntimeError("zbar_scan_image failed");
  return s;
}

std::string_view data_of(const zbar_symbol_t* sym) {
  const char* data = zbar_symbol_get_data(sym);
  return {data ? data : "", data ? zbar_symbol_get_data_length(sym) : 0};
}

std::optional<std::vector<Point>> points_of(const zbar_symbol_t* sym) {
  std::optional<std::vector<Point>> points;
  const unsigned n = zbar_symbol_get_loc_size(sym);
  if (n > 0) {
    points.emplace();
    for (unsigned i = 0; i < n; ++i) points->push_back({zbar_symbol_get_loc_x(sym, i), zbar_symbol_get_loc_y(sym, i)});
  }
  return points;
}

}  // namespace

std::vector<DecodedCode> decode_zbar(const cv::Mat& image) {
  std::vector<DecodedCode> out;
  guarded("zbar", out, [&] {
    const cv::Mat grey = to_y800(image);
    const Scan s = scan(grey, true);
    // zbar's own text of each QR code, read only when a code's bytes leave the charset open.
    std::optional<std::vector<std::pair<std::optional<std::vector<Point>>, std::string>>> converted;
    auto zbar_text = [&](const std::optional<std::vector<Point>>& at) -> std::optional<std::string> {
      if (!converted) {
        converted.emplace();
        const Scan again = scan(grey, false);
        for (const zbar_symbol_t* sym = zbar_image_first_symbol(again.img.get()); sym; sym = zbar_symbol_next(sym))
          if (zbar_symbol_get_type(sym) == ZBAR_QRCODE) converted->emplace_back(points_of(sym), std::string(data_of(sym)));
      }
      for (const auto& [where, text] : *converted)
        if (where == at) return text;
      return std::nullopt;
    };
    for (const zbar_symbol_t* sym = zbar_image_first_symbol(s.img.get()); sym; sym = zbar_symbol_next(sym)) {
      const std::string_view bytes = data_of(sym);
      std::optional<std::vector<Point>> points = points_of(sym);
      const zbar_symbol_type_t type = zbar_symbol_get_type(sym);
      std::string text = type == ZBAR_QRCODE ? qr_text(bytes, [&] { return zbar_text(points); })
                                             : decode_utf8_replace(bytes);
      out.push_back({std::move(text), zbar_get_symbol_name(type), "zbar", std::move(points)});
    }
  });
  return out;
}

}  // namespace ostra::barcode::detail

#endif
