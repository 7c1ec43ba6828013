// Where this copy's read-only package data lies: the weights manifest and the place of the VAZUD
// training programs. An installed copy keeps it at <prefix>/share/ostra/data beside its
// <prefix>/bin; a development build reads the checkout's data folder. Stateless; safe from any
// thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace ostra {

namespace fs = std::filesystem;

// Where the data folder was found.
enum class PackageDataSource {
  installed,  // beside the executable: <exe>/../share/ostra/data
  checkout,   // the source tree this program was built from (development)
  missing,    // neither: `dir` names the installed place, where it was expected
};

struct PackageData {
  fs::path dir;
  PackageDataSource source = PackageDataSource::missing;
};

// The installed place, relative to the executable, wins; then, for a program in a build folder,
// the data folder of the checkout that folder was configured from (named by the file
// ostra-checkout beside the program), while that checkout still holds the project. No path of
// the build machine is compiled in. Never throws.
PackageData package_data();

// package_data().dir.
fs::path package_data_dir();

// "installed", "checkout" or "missing".
std::string_view to_string(PackageDataSource source);

namespace detail {

// The installed data folder of an executable at `exe` (resolved): <exe>/../../share/ostra/data.
fs::path installed_data_dir_for(const fs::path& exe);

// The file a build folder holds beside its programs: one line, the checkout's absolute path.
inline constexpr const char* CHECKOUT_FILE = "ostra-checkout";

// The checkout named by CHECKOUT_FILE beside `exe`; empty when the file is absent, empty or
// names a relative path.
fs::path checkout_of_build(const fs::path& exe);

// The decision of package_data for an executable at `exe` built from `source_dir`.
PackageData package_data_for(const fs::path& exe, const fs::path& source_dir);

// Whether `dir` holds this project's top-level CMakeLists.txt (the marker of a checkout).
bool is_checkout(const fs::path& dir);

// The running executable, symbolic links resolved: /proc/self/exe, else (no /proc) the path the
// program was started by; empty when neither tells.
fs::path executable();

}  // namespace detail
}  // namespace ostra
