/*
 * Works out per-user folder paths from environment variables, the home folder and fixed rules per
 * operating system, and tells whether the executable belongs to a development tree. The public
 * functions at the end pass the process's environment and home lookup to the functions in detail,
 * which take both as arguments and so can be run with made-up ones. A folder request tries its
 * override first, then the platform's rule. Nothing is kept between calls.
 */
#include "ostra/user_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "ostra/core/errors.h"
#include "ostra/core/logging.h"
#include "ostra/package_data.h"

namespace ostra::user_paths {
namespace detail {

namespace {

std::optional<std::string> non_empty(const EnvLookup& env, const std::string& name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Only "~" alone and "~/..." are expanded; "~bob/x" reaches the last branch and becomes a name
// under the working folder. The home lookup, which may throw, runs just in the first two branches,
// so other values work without a home folder.
fs::path expand_and_resolve(const std::string& value, const HomeFn& home) {
  fs::path p;
  if (value == "~") {
    p = home();
  } else if (value.size() > 1 && value[0] == '~' && value[1] == '/') {
    // Both leading characters go, because appending a path that starts with "/" would replace the
    // home folder. With home /home/u, "~/a/b" gives /home/u/a/b.
    p = home() / value.substr(2);
  } else {
    p = value;
  }
  // weakly_canonical follows the links of the part that exists and normalises the rest, so a
  // folder that is not created yet still gets a clean absolute name.
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path resolved = fs::weakly_canonical(abs, ec);
  // When links cannot be followed, the name is still tidied as text: /a/b/../c becomes /a/c.
  if (ec) return abs.lexically_normal();
  return resolved;
}

// XDG base-directory rule: only an absolute value counts (a "~" value is relative here).
fs::path xdg(const EnvLookup& env, const std::string& var, const fs::path& rel_default,
             const HomeFn& home) {
  if (auto v = non_empty(env, var); v && fs::path(*v).is_absolute()) return fs::path(*v);
  return home() / rel_default;
}

fs::path windows_base(const EnvLookup& env, const std::string& var, const char* roaming_or_local,
                      const HomeFn& home) {
  // Used as given: not expanded, resolved or required to be absolute.
  if (auto v = non_empty(env, var)) return fs::path(*v);
  return home() / "AppData" / roaming_or_local;
}

}  // namespace

OsKind current_os() {
#if defined(_WIN32)
  return OsKind::windows;
#elif defined(__APPLE__)
  return OsKind::macos;
#else
  return OsKind::other;
#endif
}

std::optional<std::string> process_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

fs::path home() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  // getpwuid_r: the plain getpwuid result is shared process-wide.
  struct passwd pw{};
  struct passwd* result = nullptr;
  // The strings in pw point into this buffer, so it must outlive the path built from them. An
  // entry too large for it makes the call fail, which ends in the throw below.
  std::string buf(16384, '\0');
  // A return of 0 does not prove an entry was found: for an unknown user id, result is left null.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
      result->pw_dir && *result->pw_dir) {
    return fs::path(result->pw_dir);
  }
  throw RuntimeError("Could not determine home directory.");
}

std::optional<fs::path> env_path(std::string_view name, const EnvLookup& env, const HomeFn& home) {
  const std::string n(name);
  // The current name is tried first, so when both are set the former one is neither used nor
  // warned about.
  if (auto v = non_empty(env, std::string(ENV_PREFIX) + n)) return expand_and_resolve(*v, home);
  if (auto v = non_empty(env, std::string(LEGACY_ENV_PREFIX) + n)) {
    get_logger("ostra.user_paths")->warn("{}{} is deprecated; use OSTRA_{}", LEGACY_ENV_PREFIX, n, n);
    return expand_and_resolve(*v, home);
  }
  return std::nullopt;
}

fs::path resolve_dir(Folder which, OsKind os, const EnvLookup& env, const HomeFn& home) {
  const std::string app(APP_NAME);
  if (which == Folder::cache) {
    if (auto p = env_path("CACHE_DIR", env, home)) return *p;
  } else if (which == Folder::config) {
    if (auto p = env_path("CONFIG_DIR", env, home)) return *p;
  }
  switch (os) {
    case OsKind::windows:
      switch (which) {
        // Cache and data share a base on Windows; the extra "Cache" level lets the cache be
        // deleted without touching the data.
        case Folder::cache: return windows_base(env, "LOCALAPPDATA", "Local", home) / app / "Cache";
        case Folder::data: return windows_base(env, "LOCALAPPDATA", "Local", home) / app;
        case Folder::config: return windows_base(env, "APPDATA", "Roaming", home) / app;
      }
      break;
    case OsKind::macos:
      switch (which) {
        case Folder::cache: return home() / "Library" / "Caches" / app;
        case Folder::data:
        case Folder::config: return home() / "Library" / "Application Support" / app;
      }
      break;
    case OsKind::other:
      switch (which) {
        case Folder::cache: return xdg(env, "XDG_CACHE_HOME", ".cache", home) / app;
        case Folder::data: return xdg(env, "XDG_DATA_HOME", fs::path(".local") / "share", home) / app;
        case Folder::config: return xdg(env, "XDG_CONFIG_HOME", ".config", home) / app;
      }
      break;
  }
  throw RuntimeError("unknown user folder kind");
}

namespace {

// Lexical containment on resolved names: every component of `dir` starts `exe`, and `exe` is
// something inside it, not the folder itself.
bool lies_inside(const fs::path& exe, const fs::path& dir) {
  // Without this the loop would not run, and an executable would count as inside an empty build
  // folder.
  if (dir.empty()) return false;
  auto d = dir.begin(), e = exe.begin();
  for (; d != dir.end(); ++d, ++e) {
    if (d->empty()) continue;  // trailing separator of the folder
    // Whole components are compared, so /src/ostra-old/x is not inside /src/ostra.
    if (e == exe.end() || *d != *e) return false;
  }
  return e != exe.end();
}

}  // namespace

std::optional<fs::path> source_tree_root_for(const fs::path& exe, const fs::path& source_dir,
                                             const fs::path& build_dir) {
  std::error_code ec;
  fs::path root = fs::weakly_canonical(source_dir, ec);
  if (ec || root.empty()) return std::nullopt;
  // An installed copy, even one installed into a folder of the tree, keeps the user folders.
  if (fs::is_directory(ostra::detail::installed_data_dir_for(exe), ec)) return std::nullopt;
  fs::path build;
  if (!build_dir.empty()) build = fs::weakly_canonical(build_dir, ec);
  // An unresolved build folder is emptied, which lies_inside answers with false, leaving just the
  // tree to match.
  if (ec) build.clear();
  if (!lies_inside(exe, root) && !lies_inside(exe, build)) return std::nullopt;
  if (!ostra::detail::is_checkout(root)) return std::nullopt;
  return root;
}

}  // namespace detail

std::optional<fs::path> env_path(std::string_view name) {
  return detail::env_path(name, detail::process_env, detail::home);
}

fs::path cache_dir() {
  return detail::resolve_dir(detail::Folder::cache, detail::current_os(), detail::process_env,
                             detail::home);
}

fs::path data_dir() {
  return detail::resolve_dir(detail::Folder::data, detail::current_os(), detail::process_env,
                             detail::home);
}

fs::path config_dir() {
  return detail::resolve_dir(detail::Folder::config, detail::current_os(), detail::process_env,
                             detail::home);
}

std::optional<fs::path> source_tree_root() {
  const fs::path exe = ostra::detail::executable();
  if (exe.empty()) return std::nullopt;
  const fs::path checkout = ostra::detail::checkout_of_build(exe);
  if (checkout.empty()) return std::nullopt;
  // The executable's own folder serves as build folder, so a build outside the tree passes
  // containment: /tmp/b/ostra lies in /tmp/b though the tree is /src/ostra.
  return detail::source_tree_root_for(exe, checkout, exe.parent_path());
}

}  // namespace ostra::user_paths
