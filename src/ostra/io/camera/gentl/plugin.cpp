/*
 * Turns a list of candidate paths into one checked plug-in entry table. Both public queries go
 * through the same search, which takes the lock, tries the paths in order and stops at the first
 * table that loads or is already recorded. Failed paths yield reasons instead of exceptions; one
 * query nests them in its error, the other reduces them to false.
 */
#include "ostra/io/camera/gentl/plugin.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "ostra/core/errors.h"
#include "ostra/core/shared_library.h"
#include "ostra/io/camera/base.h"
#include "ostra/package_data.h"

namespace ostra::io::gentl {

namespace {

namespace fs = std::filesystem;

// The places to try, in order (see the header).
std::vector<fs::path> candidates() {
  std::vector<fs::path> out;
  // A variable set to an empty text still counts as set: the one candidate is then an empty path,
  // which fails as missing.
  if (const char* env = std::getenv("OSTRA_GENICAM_PLUGIN"); env != nullptr) {
    const fs::path given(env);
    std::error_code ec;
    out.push_back(fs::is_directory(given, ec) ? given / GENICAM_PLUGIN_FILE : given);
    return out;
  }
  const fs::path exe = ostra::detail::executable();
  // For /opt/x/bin/app the places are /opt/x/bin, /opt/x/lib/ostra and /opt/x/lib.
  if (!exe.empty()) {
    out.push_back(exe.parent_path() / GENICAM_PLUGIN_FILE);
    out.push_back(exe.parent_path().parent_path() / "lib" / "ostra" / GENICAM_PLUGIN_FILE);
    out.push_back(exe.parent_path().parent_path() / "lib" / GENICAM_PLUGIN_FILE);
  }
  return out;
}

struct Loaded {
  std::mutex mutex;
  // Loaded plug-ins by path. They stay loaded for the process: the plug-in registers GLib
  // types, which cannot be unregistered (RTLD_NODELETE, and the handle kept).
  std::map<fs::path, const GenicamPluginApi*> by_path;  // guarded by mutex
};

Loaded& loaded() {
  static Loaded l;
  return l;
}

// The plug-in at `path`, or an explanation of why not.
const GenicamPluginApi* load(const fs::path& path, std::string& why) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    why = path.string() + ": no such file";
    return nullptr;
  }
  try {
    SharedLibrary library = SharedLibrary::open(path.string(), SharedLibrary::DEFAULT_FLAGS | RTLD_NODELETE);
    const auto entry = library.function<GenicamPluginEntry>(GENICAM_PLUGIN_ENTRY);
    const GenicamPluginApi* api = entry();
    // The ABI number is compared before open_node_map is read, since a table of another ABI may be
    // laid out differently.
    if (api == nullptr || api->abi != GENICAM_PLUGIN_ABI || api->open_node_map == nullptr) {
      why = path.string() + ": not a GenICam plug-in of this build (rebuild ostra)";
      return nullptr;
    }
    library.keep_loaded();
    return api;
  } catch (const std::exception& e) {
    why = e.what();
    return nullptr;
  }
}

// The lock is held through the loading, so two threads cannot load one path at once. Only
// successes are recorded: after a failure the next call tries every place again.
const GenicamPluginApi* find_plugin(std::string& why) {
  Loaded& l = loaded();
  std::lock_guard lock(l.mutex);
  std::vector<std::string> reasons;
  for (const fs::path& path : candidates()) {
    if (auto it = l.by_path.find(path); it != l.by_path.end()) return it->second;
    std::string reason;
    if (const GenicamPluginApi* api = load(path, reason)) {
      l.by_path.emplace(path, api);
      return api;
    }
    reasons.push_back(std::move(reason));
  }
  why.clear();
  for (const auto& r : reasons) why += (why.empty() ? "" : "; ") + r;
  if (why.empty()) why = "no place to look for " + std::string(GENICAM_PLUGIN_FILE);
  return nullptr;
}

}  // namespace

std::string plugin_missing_reason() {
  return std::string("GenICam support is not installed: the plug-in ") + GENICAM_PLUGIN_FILE +
         " is missing or cannot be loaded - run scripts/setup (it installs Aravis) and build ostra "
         "again, or point OSTRA_GENICAM_PLUGIN at the plug-in.";
}

const GenicamPluginApi& genicam_plugin() {
  std::string why;
  if (const GenicamPluginApi* api = find_plugin(why)) return *api;
  try {
    // Thrown only to be caught at once: throw_with_nested attaches the exception being handled, so
    // the reasons become the cause of the CameraError.
    throw RuntimeError(why);
  } catch (...) {
    std::throw_with_nested(
        CameraError(plugin_missing_reason() + " (to work without a camera, set camera.driver to file or drop_folder)"));
  }
}

bool genicam_plugin_installed() {
  try {
    std::string why;
    return find_plugin(why) != nullptr;
  } catch (...) {
    return false;
  }
}

}  // namespace ostra::io::gentl
