// The plug-in libostra_barcode1d.so: OpenCV's 1-D barcode reader behind the table of
// opencv_1d_plugin.h. Nothing but the entry point is exported.
#include <opencv2/barcode.hpp>

#include <sstream>

#include "ostra/inspection/modules/barcode/opencv_1d_plugin.h"

namespace {

using ostra::barcode::detail::Barcode1dPluginApi;

bool detect_and_decode(const cv::Mat& image, std::vector<std::string>& texts, std::vector<std::string>& types,
                       cv::Mat& points) {
  const cv::barcode::BarcodeDetector detector;
  std::vector<cv::barcode::BarcodeType> kinds;
  const bool ok = detector.detectAndDecode(image, texts, kinds, points);
  types.clear();
  for (cv::barcode::BarcodeType k : kinds) {
    std::ostringstream name;
    name << k;
    types.push_back(name.str());
  }
  return ok;
}

const Barcode1dPluginApi API{ostra::barcode::detail::BARCODE1D_PLUGIN_ABI, detect_and_decode};

}  // namespace

extern "C" __attribute__((visibility("default"))) const Barcode1dPluginApi* ostra_barcode1d_plugin() { return &API; }
