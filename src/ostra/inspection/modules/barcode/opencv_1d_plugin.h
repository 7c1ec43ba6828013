// OpenCV's 1-D barcode reader lives in the plug-in libostra_barcode1d.so, the only part of ostra
// that links libopencv_barcode (Debian's contrib modules, which bring a desktop's worth of
// libraries with them). It is loaded at first use; without it, or without OpenCV's contrib
// modules, the "opencv-barcode" back end is simply absent and zbar reads 1-D codes alone.
// The plug-in is built with the same compiler and OpenCV as the program, so C++ types cross the
// boundary; the ABI number guards against a stale plug-in. Thread-safe: loading is serialised by
// one lock; the loaded reader may run on any number of threads at once.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace ostra::barcode::detail {

// Raised whenever the table below changes shape.
inline constexpr int BARCODE1D_PLUGIN_ABI = 1;
inline constexpr const char* BARCODE1D_PLUGIN_FILE = "libostra_barcode1d.so";
// The exported symbol: `extern "C" const Barcode1dPluginApi* ostra_barcode1d_plugin();`
inline constexpr const char* BARCODE1D_PLUGIN_ENTRY = "ostra_barcode1d_plugin";
// Names the plug-in file (or a folder holding it) and is then the only place looked at.
inline constexpr const char* BARCODE1D_PLUGIN_ENV = "OSTRA_BARCODE1D_PLUGIN";

struct Barcode1dPluginApi {
  int abi = BARCODE1D_PLUGIN_ABI;
  // OpenCV's BarcodeDetector::detectAndDecode on `image`: false when nothing was found; `types`
  // holds OpenCV's own names ("EAN_13", ...), one per text. Throws what OpenCV throws.
  bool (*detect_and_decode)(const cv::Mat& image, std::vector<std::string>& texts,
                            std::vector<std::string>& types, cv::Mat& points) = nullptr;
};

using Barcode1dPluginEntry = const Barcode1dPluginApi* (*)();

// The loaded plug-in, or null when no place holds a loadable one of this ABI (the first call
// decides for the life of the process; the reason is logged once at debug level on
// "ostra.barcode"). Where it is looked for: $OSTRA_BARCODE1D_PLUGIN alone when set; else beside
// the running executable, then <executable's folder>/../lib/ostra, then <executable's
// folder>/../lib. Never throws.
const Barcode1dPluginApi* barcode1d_plugin();

}  // namespace ostra::barcode::detail
