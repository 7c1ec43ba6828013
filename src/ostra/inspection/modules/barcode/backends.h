// The decoding back ends of code reading, one per outside library, and the helpers they share.
// Each back end never throws: it catches every error of its library, logs one debug line
// ("<label> 디코드 예외: <message>") on "ostra.barcode" and returns the records made so far.
// Stateless: every back end may run on any number of threads at once (each call makes its own
// detector or scanner).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "ostra/inspection/modules/barcode/decoder.h"

namespace ostra::barcode::detail {

// The zbar and libdmtx back ends exist only when their HAS_* flag is true, the 1-D one when
// has_cv2_barcode() (it reads nothing without its plug-in). The QR back end
// is always built; without quirc in OpenCV it reads nothing (HAS_CV2_QR is then false).
std::vector<DecodedCode> decode_cv2_qr(const cv::Mat& image);       // "opencv-qr", "QR_CODE"
std::vector<DecodedCode> decode_cv2_barcode(const cv::Mat& image);  // "opencv-barcode", the type or "BARCODE"
std::vector<DecodedCode> decode_zbar(const cv::Mat& image);         // "zbar", zbar's type name
std::vector<DecodedCode> decode_libdmtx(const cv::Mat& image);      // "libdmtx", "DATA_MATRIX"

// The text of a QR code from the bytes of zbar's binary mode (in which zbar applies an ECI's
// charset itself, giving UTF-8, and hands over every other code's bytes unconverted): valid
// UTF-8 as it is; Shift-JIS when the bytes are kanji-mode shaped (kanji_shaped) and zbar's own
// conversion, `zbar_text()` (asked only then), gives the same text, as it does for kanji-mode
// data; else ISO-8859-1.
std::string qr_text(std::string_view bytes, const std::function<std::optional<std::string>()>& zbar_text);

// Every byte of 0x80 and above read as one ISO-8859-1 character.
std::string latin1_to_utf8(std::string_view bytes);
// Shift-JIS bytes as UTF-8; none when they are not valid Shift-JIS.
std::optional<std::string> sjis_to_utf8(std::string_view bytes);
// True when the bytes hold at least one byte pair and every byte of 0x80 and above starts a
// pair of QR kanji mode's range (lead 0x81-0x9F or 0xE0-0xEB, trail 0x40-0xFC but 0x7F).
bool kanji_shaped(std::string_view bytes);

// Corner points: the values of `pts` (any shape, any depth) in pairs, each rounded half to
// even. An empty array gives an empty list; an odd count or a value that is not finite or does
// not fit an int gives none (never throws).
std::optional<std::vector<Point>> to_points(const cv::Mat& pts);

// Runs `body`, which appends records to `out`; any error it throws is logged at debug level as
// "<label> 디코드 예외: <message>" and swallowed, keeping what was appended before it.
void guarded(std::string_view label, std::vector<DecodedCode>& out, const std::function<void()>& body);

// The records of one OpenCV multi-code result: nothing when `ok` is false; a code with an empty
// text is skipped; code i takes types[i] as its symbology (`fallback_symbology` when `types` is
// none or too short, or types[i] is empty) and the points of points[i] (none when absent).
void append_detector_records(std::vector<DecodedCode>& out, bool ok, const std::vector<std::string>& texts,
                             const std::optional<std::vector<std::string>>& types,
                             const std::optional<std::vector<cv::Mat>>& points, const std::string& label,
                             const std::string& fallback_symbology);

// Shrink factor of the DataMatrix scan for an image of rows x cols: max(1, long side / 1000).
int dmtx_shrink(int rows, int cols);

// Four corners of a DataMatrix rectangle found at `shrink`: (x, y), (x + w, y), (x + w, y + h),
// (x, y + h) with every value multiplied by `shrink`.
std::vector<Point> dmtx_corners(int left, int top, int width, int height, int shrink);

}  // namespace ostra::barcode::detail
