/*
 * Finds and loads the plug-in behind OpenCV's 1-D reader and hands out its function table. The
 * first call tries the candidate paths in order and takes the first library whose table passes the
 * checks. Reasons for failure are gathered into one debug line, and the outcome, a table or null,
 * is kept for the life of the process.
 */
#include "ostra/inspection/modules/barcode/opencv_1d_plugin.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "ostra/core/logging.h"
#include "ostra/core/shared_library.h"
#include "ostra/package_data.h"

namespace ostra::barcode::detail {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> candidates() {
  // A non-empty environment setting replaces the usual places: if nothing loads from there, they
  // are not tried.
  if (const char* env = std::getenv(BARCODE1D_PLUGIN_ENV); env != nullptr && *env != '\0') {
    const fs::path given(env);
    std::error_code ec;
    return {fs::is_directory(given, ec) ? given / BARCODE1D_PLUGIN_FILE : given};
  }
  const fs::path exe = ostra::detail::executable();
  if (exe.empty()) return {};
  const fs::path dir = exe.parent_path();
  // For a program in /usr/bin this tries /usr/bin, then /usr/lib/ostra, then /usr/lib.
  return {dir / BARCODE1D_PLUGIN_FILE, dir.parent_path() / "lib" / "ostra" / BARCODE1D_PLUGIN_FILE,
          dir.parent_path() / "lib" / BARCODE1D_PLUGIN_FILE};
}

const Barcode1dPluginApi* load_first() {
  std::string why;
  for (const fs::path& path : candidates()) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      why += (why.empty() ? "" : "; ") + path.string() + ": no such file";
      continue;
    }
    try {
      // Kept for the process: OpenCV registers its module's state, which cannot be unloaded.
      SharedLibrary library = SharedLibrary::open(path.string(), SharedLibrary::DEFAULT_FLAGS | RTLD_NODELETE);
      const Barcode1dPluginApi* api = library.function<Barcode1dPluginEntry>(BARCODE1D_PLUGIN_ENTRY)();
      if (api == nullptr || api->abi != BARCODE1D_PLUGIN_ABI || api->detect_and_decode == nullptr) {
        why += (why.empty() ? "" : "; ") + path.string() + ": not a plug-in of this build";
        continue;
      }
      library.keep_loaded();
      return api;
    } catch (const std::exception& e) {
      // Typically libopencv_barcode missing: the contrib modules are only recommended.
      why += (why.empty() ? "" : "; ") + std::string(e.what());
    }
  }
  get_logger("ostra.barcode")->debug("OpenCV 1-D reader not available: {}", why.empty() ? "no place to look" : why);
  return nullptr;
}

}  // namespace

const Barcode1dPluginApi* barcode1d_plugin() {
  static std::once_flag once;
  static const Barcode1dPluginApi* api = nullptr;
  std::call_once(once, [] {
    try {
      api = load_first();
    } catch (...) {
      api = nullptr;
    }
  });
  return api;
}

}  // namespace ostra::barcode::detail
