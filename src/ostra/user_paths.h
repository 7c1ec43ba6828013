// Where an installed copy keeps its per-user files: the configuration, user-data and cache
// folders at the operating system's standard places (fixed rules, so no library upgrade can move
// them), with environment overrides, and whether the process runs from a development tree.
// Stateless: every call reads the environment afresh; safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostra::user_paths {

namespace fs = std::filesystem;

// The name of the product's folder inside each standard location.
inline constexpr std::string_view APP_NAME = "ostra";

// The folder named by "OSTRA_" + `name` (e.g. "CACHE_DIR"), else by the former "BREVANE_" +
// `name` (then a warning naming the new variable is logged on "ostra.user_paths", at every such
// call), else none. An empty value counts as unset. The value has a leading "~" replaced by the
// home folder and is made absolute against the working folder with "." and ".." removed and
// symbolic links followed as far as they exist; the path need not exist.
// Throws RuntimeError only when a "~" needs a home folder and none can be determined.
std::optional<fs::path> env_path(std::string_view name);

// The cache folder (weights cache; deletable). OSTRA_CACHE_DIR / BREVANE_CACHE_DIR, taken as the
// folder itself, win; else Linux: $XDG_CACHE_HOME (only when absolute) or ~/.cache, then "ostra".
// Only computes the path: never creates or checks a folder.
// Throws RuntimeError when the home folder is needed and cannot be determined.
fs::path cache_dir();

// The user-data folder (products, artifacts, history). No override variable.
// Linux: $XDG_DATA_HOME (only when absolute) or ~/.local/share, then "ostra". Throws as cache_dir.
fs::path data_dir();

// The configuration folder (site.yaml). OSTRA_CONFIG_DIR / BREVANE_CONFIG_DIR win; else Linux:
// $XDG_CONFIG_HOME (only when absolute) or ~/.config, then "ostra". Throws as cache_dir.
fs::path config_dir();

// The root of the development source tree this program was built from when the running
// executable lies in a build folder (the file ostra-checkout beside it names the tree, see
// package_data.h) and the tree still holds its top-level CMakeLists.txt; none otherwise. An
// installed copy (its package data beside it at ../share/ostra/data) always answers none.
// Never throws.
std::optional<fs::path> source_tree_root();

namespace detail {

inline constexpr std::string_view LEGACY_ENV_PREFIX = "BREVANE_";
inline constexpr std::string_view ENV_PREFIX = "OSTRA_";

enum class OsKind { windows, macos, other };
enum class Folder { cache, data, config };

// Returns the raw value of an environment variable, or none when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
// Returns the home folder; called only when a result needs it, and may throw.
using HomeFn = std::function<fs::path()>;

// The operating system this build runs on.
OsKind current_os();
// The process environment as an EnvLookup.
std::optional<std::string> process_env(const std::string& name);
// $HOME, else the password database entry of the current user; throws RuntimeError
// "Could not determine home directory." when neither gives one.
fs::path home();

// env_path with its inputs made explicit (the public one passes the process's).
std::optional<fs::path> env_path(std::string_view name, const EnvLookup& env, const HomeFn& home);

// The folder `which` for the OS `os`, exactly as the public functions compute it.
fs::path resolve_dir(Folder which, OsKind os, const EnvLookup& env, const HomeFn& home);

// The decision of source_tree_root: `source_dir` when `exe` (already resolved) lies inside it
// or inside `build_dir` (none when empty), no installed data folder lies beside `exe`, and
// `source_dir` holds a regular file CMakeLists.txt whose text contains "project(ostra"; else none.
std::optional<fs::path> source_tree_root_for(const fs::path& exe, const fs::path& source_dir,
                                             const fs::path& build_dir = {});

}  // namespace detail
}  // namespace ostra::user_paths
