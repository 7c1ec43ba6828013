/*
 * Runs OpenCV's QR detector directly and its 1-D detector through the plug-in table, and brings
 * both results into one record form. Each decoder hands the detector's texts and per-code corner
 * blocks to append_detector_records inside guarded, so both fill `out` the same way.
 */
#include <opencv2/objdetect.hpp>

#include "ostra/inspection/modules/barcode/backends.h"
#include "ostra/inspection/modules/barcode/opencv_1d_plugin.h"

namespace ostra::barcode::detail {
namespace {

// One code's corner points per block of the detector's point output (N codes x 4 points, in
// whatever Mat shape the detector chose).
std::vector<cv::Mat> split_points(const cv::Mat& pts, std::size_t codes) {
  std::vector<cv::Mat> out;
  if (pts.empty() || codes == 0) return out;
  const cv::Mat whole = pts.isContinuous() ? pts : pts.clone();
  // Two codes with 4 two-channel points each make 16 values, so `per` is 8 and code 1 gets rows 8
  // to 15.
  const cv::Mat flat = whole.reshape(1, static_cast<int>(whole.total() * whole.channels()));  // one value per row
  const int per = flat.rows / static_cast<int>(codes);
  // Fewer values than codes cannot be shared out.
  if (per == 0) return out;
  for (std::size_t i = 0; i < codes; ++i)
    out.push_back(flat.rowRange(static_cast<int>(i) * per, static_cast<int>(i + 1) * per));
  return out;
}

}  // namespace

std::vector<DecodedCode> decode_cv2_qr(const cv::Mat& image) {
  std::vector<DecodedCode> out;
  guarded("opencv-qr", out, [&] {
    const cv::QRCodeDetector detector;
    std::vector<std::string> texts;
    cv::Mat points;
    const bool ok = detector.detectAndDecodeMulti(image, texts, points);
    std::optional<std::vector<cv::Mat>> per_code;
    // Without points the optional stays unset, which differs from a list of no blocks.
    if (!points.empty()) per_code = split_points(points, texts.size());
    append_detector_records(out, ok, texts, std::nullopt, per_code, "opencv-qr", "QR_CODE");
  });
  return out;
}

std::vector<DecodedCode> decode_cv2_barcode(const cv::Mat& image) {
  std::vector<DecodedCode> out;
  const Barcode1dPluginApi* plugin = barcode1d_plugin();
  // A missing plug-in means an empty result, not an error.
  if (plugin == nullptr) return out;
  guarded("opencv-barcode", out, [&] {
    std::vector<std::string> texts;
    std::vector<std::string> types;  // OpenCV's own names: "EAN_13", "UPC_A", ...
    cv::Mat points;
    const bool ok = plugin->detect_and_decode(image, texts, types, points);
    std::optional<std::vector<cv::Mat>> per_code;
    if (!points.empty()) per_code = split_points(points, texts.size());
    append_detector_records(out, ok, texts, types, per_code, "opencv-barcode", "BARCODE");
  });
  return out;
}

}  // namespace ostra::barcode::detail
