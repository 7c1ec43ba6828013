/*
 * Locates the read-only data folder by probing the file system afresh on every call, with nothing
 * cached. package_data resolves the running program, reads the checkout path recorded beside it
 * and hands both to package_data_for, which decides. A step that finds nothing passes on an empty
 * path instead of an error, and the next step accepts it.
 */
#include "ostra/package_data.h"

#include <sys/auxv.h>

#include <fstream>
#include <sstream>
#include <system_error>

namespace ostra {
namespace detail {

fs::path executable() {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (!ec) return exe;
  // Without /proc (a chroot, a container that does not mount it): the name the program was
  // started by, as the kernel handed it over; a shell's search of PATH gives the full path.
  const auto* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (started == nullptr || *started == '\0') return {};
  // If fs::absolute fails it yields an empty path, which canonical refuses in turn, so the last ec
  // covers both calls.
  exe = fs::canonical(fs::absolute(started, ec), ec);
  return ec ? fs::path() : exe;
}

fs::path installed_data_dir_for(const fs::path& exe) {
  // Drops the program name, then its folder: /opt/x/bin/prog gives /opt/x/share/ostra/data.
  return (exe.parent_path().parent_path() / "share" / "ostra" / "data").lexically_normal();
}

bool is_checkout(const fs::path& dir) {
  std::error_code ec;
  const fs::path marker = dir / "CMakeLists.txt";
  if (dir.empty() || !fs::is_regular_file(marker, ec)) return false;
  std::ifstream in(marker, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str().find("project(ostra") != std::string::npos;
}

fs::path checkout_of_build(const fs::path& exe) {
  if (exe.empty()) return {};
  std::ifstream in(exe.parent_path() / CHECKOUT_FILE);
  std::string line;
  if (!in || !std::getline(in, line) || line.empty()) return {};
  const fs::path dir(line);
  // A relative path would change meaning with the working directory.
  return dir.is_absolute() ? dir : fs::path();
}

PackageData package_data_for(const fs::path& exe, const fs::path& source_dir) {
  std::error_code ec;
  const fs::path installed = installed_data_dir_for(exe);
  // With an empty exe, installed is the relative share/ostra/data, which would be looked up in the
  // working directory.
  if (!exe.empty() && fs::is_directory(installed, ec)) return {installed, PackageDataSource::installed};
  if (is_checkout(source_dir)) {
    const fs::path root = fs::weakly_canonical(source_dir, ec);
    return {(ec ? source_dir : root) / "data", PackageDataSource::checkout};
  }
  return {installed, PackageDataSource::missing};
}

}  // namespace detail

PackageData package_data() {
  const fs::path exe = detail::executable();
  return detail::package_data_for(exe, detail::checkout_of_build(exe));
}

fs::path package_data_dir() { return package_data().dir; }

std::string_view to_string(PackageDataSource source) {
  switch (source) {
    case PackageDataSource::installed: return "installed";
    case PackageDataSource::checkout: return "checkout";
    // Leaves the switch so that a value outside the enum also gets a text.
    case PackageDataSource::missing: break;
  }
  return "missing";
}

}  // namespace ostra
