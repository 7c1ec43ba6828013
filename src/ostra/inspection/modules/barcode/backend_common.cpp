#include <climits>
#include <cmath>

#include "ostra/core/errors.h"
#include "ostra/core/logging.h"
#include "ostra/inspection/modules/barcode/backends.h"

namespace ostra::barcode::detail {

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
