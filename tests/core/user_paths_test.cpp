// User folders: overrides, legacy prefix, XDG rules, per-OS layouts and the source-tree test.
#include "ostra/user_paths.h"

#include <map>

#include <gtest/gtest.h>

#include "ostra/core/errors.h"
#include "ostra/core/logging.h"
#include "support/support.h"

namespace ostra::user_paths {
namespace {

using detail::Folder;
using detail::OsKind;
using ostra::test::ScopedEnv;
using ostra::test::TempDir;
using Env = std::map<std::string, std::string>;

// The map is captured by value, so the returned function outlives a temporary `{{...}}` argument.
// A missing name gives nullopt and a name set to "" gives an empty string, two different inputs
// that the prefix cases below need.
detail::EnvLookup lookup(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

detail::HomeFn fixed_home(fs::path p) {
  return [p] { return p; };
}

// Only a name to build paths from: these tests compare computed paths, so the folder need not
// exist.
const fs::path HOME = "/home/op";

// Filters by logger and level, so messages from other parts do not change the counts.
std::vector<std::string> warnings(const LogCapture& cap) {
  return cap.messages("ostra.user_paths", spdlog::level::warn);
}

// --- env_path ---------------------------------------------------------------------------------

TEST(EnvPath, TildeExpandsToHomeAndAddsNoProductFolder) {
  // The temporary folder may itself lie behind a symbolic link. Overrides come back with links
  // resolved, so the expected path is built from the canonical home.
  TempDir home;
  auto p = detail::env_path("CACHE_DIR", lookup({{"OSTRA_CACHE_DIR", "~/c"}}),
                            fixed_home(home.path()));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, fs::canonical(home.path()) / "c");
  // resolve_dir hands an override back as the folder itself: home/c, not home/c/ostra as it would
  // be under a default base.
  EXPECT_EQ(detail::resolve_dir(Folder::cache, OsKind::other, lookup({{"OSTRA_CACHE_DIR", "~/c"}}),
                        fixed_home(home.path())),
            fs::canonical(home.path()) / "c");
}

TEST(EnvPath, RelativeNameResolvesUnderWorkingFolderWithDotsRemoved) {
  // `a/..` cancels out and `.` is dropped, which leaves c/d under the working folder. None of
  // these folders has to exist.
  auto p = detail::env_path("CACHE_DIR", lookup({{"OSTRA_CACHE_DIR", "a/../c/./d"}}), fixed_home(HOME));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, fs::weakly_canonical(fs::current_path()) / "c" / "d");
}

TEST(EnvPath, FollowsSymbolicLinksAsFarAsTheyExist) {
  TempDir t;
  fs::create_directory(t / "real");
  fs::create_directory_symlink(t / "real", t / "link");
  // `link` exists and resolves to `real`; `missing` does not exist and is appended unchanged. A
  // resolver that demands the full path to exist would fail here.
  auto p = detail::env_path("CONFIG_DIR", lookup({{"OSTRA_CONFIG_DIR", (t / "link/missing").string()}}),
                            fixed_home(HOME));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, fs::canonical(t / "real") / "missing");
}

struct PrefixCase {
  const char* name;
  Env env;
  std::optional<fs::path> expected;
  // Warnings expected from a single env_path call.
  int warnings;
};

// An empty value counts as unset under both prefixes. The warning belongs to using the legacy
// value, not to its presence: with "/n" and "/old" both set the new name wins silently, while an
// empty new name falls back to "/old" with one warning, and two empty values give no path and no
// warning.
TEST(EnvPath, PrefixPrecedenceAndWarnings) {
  const PrefixCase cases[] = {
      {"new wins, no warning", {{"OSTRA_CACHE_DIR", "/n"}, {"BREVANE_CACHE_DIR", "/old"}}, "/n", 0},
      {"empty new falls back to legacy", {{"OSTRA_CACHE_DIR", ""}, {"BREVANE_CACHE_DIR", "/old"}}, "/old", 1},
      {"legacy alone", {{"BREVANE_CACHE_DIR", "/old"}}, "/old", 1},
      {"both empty", {{"OSTRA_CACHE_DIR", ""}, {"BREVANE_CACHE_DIR", ""}}, std::nullopt, 0},
      {"neither set", {}, std::nullopt, 0},
      {"other variable only", {{"OSTRA_CONFIG_DIR", "/x"}}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so its count starts at zero.
    LogCapture cap;
    EXPECT_EQ(detail::env_path("CACHE_DIR", lookup(c.env), fixed_home(HOME)), c.expected);
    EXPECT_EQ(static_cast<int>(warnings(cap).size()), c.warnings);
  }
}

TEST(EnvPath, LegacyWarningNamesBothVariablesOnEveryCall) {
  LogCapture cap;
  const auto env = lookup({{"BREVANE_CONFIG_DIR", "/old"}});
  // There is no "warn once" memory: three calls must give three messages, each naming the variable
  // found and its replacement.
  for (int i = 0; i < 3; ++i) detail::env_path("CONFIG_DIR", env, fixed_home(HOME));
  const auto w = warnings(cap);
  ASSERT_EQ(w.size(), 3u);
  for (const auto& m : w) EXPECT_EQ(m, "BREVANE_CONFIG_DIR is deprecated; use OSTRA_CONFIG_DIR");
}

TEST(EnvPath, OverrideNeedsNoHomeFolder) {
  // An override is used even when the home folder cannot be determined; without one, the home
  // failure reaches the caller.
  detail::HomeFn no_home = []() -> fs::path { throw RuntimeError("Could not determine home directory."); };
  EXPECT_EQ(detail::resolve_dir(Folder::cache, OsKind::other, lookup({{"OSTRA_CACHE_DIR", "/c"}}), no_home),
            fs::path("/c"));
  // With an empty environment the default needs the home folder, so home is asked for only after
  // the override lookup has found nothing.
  EXPECT_THROW(detail::resolve_dir(Folder::cache, OsKind::other, lookup({}), no_home), RuntimeError);
}

// --- per-OS layouts ---------------------------------------------------------------------------

struct DirCase {
  const char* name;
  Folder which;
  OsKind os;
  // The complete environment the case sees; variables of the real process play no part.
  Env env;
  fs::path expected;
};

// The system is an argument, so the Windows and macOS layouts are checked without running there.
// An XDG value counts only when it is absolute, and then it is not tidied: "/x/../cfg" gives
// "/x/../cfg/ostra", unlike an override, whose dots are removed. On Windows the cache lies inside
// the data folder (/L/ostra/Cache under /L/ostra), so removing the data folder removes the cache
// too.
TEST(ResolveDir, Layouts) {
  const DirCase cases[] = {
      // Other systems (XDG).
      {"xdg cache default", Folder::cache, OsKind::other, {}, HOME / ".cache/ostra"},
      {"xdg data default", Folder::data, OsKind::other, {}, HOME / ".local/share/ostra"},
      {"xdg config default", Folder::config, OsKind::other, {}, HOME / ".config/ostra"},
      {"xdg relative ignored", Folder::cache, OsKind::other, {{"XDG_CACHE_HOME", "rel/c"}}, HOME / ".cache/ostra"},
      {"xdg tilde ignored", Folder::cache, OsKind::other, {{"XDG_CACHE_HOME", "~/xc"}}, HOME / ".cache/ostra"},
      {"xdg empty ignored", Folder::cache, OsKind::other, {{"XDG_CACHE_HOME", ""}}, HOME / ".cache/ostra"},
      {"xdg absolute taken as is", Folder::config, OsKind::other, {{"XDG_CONFIG_HOME", "/x/../cfg"}}, "/x/../cfg/ostra"},
      {"xdg data absolute", Folder::data, OsKind::other, {{"XDG_DATA_HOME", "/d"}}, "/d/ostra"},
      // data_dir reads no override under either prefix.
      {"no data override", Folder::data, OsKind::other,
       {{"OSTRA_DATA_DIR", "/o"}, {"BREVANE_DATA_DIR", "/b"}}, HOME / ".local/share/ostra"},
      // Windows.
      {"win cache no LOCALAPPDATA", Folder::cache, OsKind::windows, {}, HOME / "AppData/Local/ostra/Cache"},
      {"win cache", Folder::cache, OsKind::windows, {{"LOCALAPPDATA", "/L"}}, "/L/ostra/Cache"},
      {"win data", Folder::data, OsKind::windows, {{"LOCALAPPDATA", "/L"}}, "/L/ostra"},
      {"win data no LOCALAPPDATA", Folder::data, OsKind::windows, {}, HOME / "AppData/Local/ostra"},
      {"win config", Folder::config, OsKind::windows, {{"APPDATA", "/R"}}, "/R/ostra"},
      {"win config no APPDATA", Folder::config, OsKind::windows, {{"LOCALAPPDATA", "/L"}}, HOME / "AppData/Roaming/ostra"},
      {"win APPDATA relative used unchanged", Folder::config, OsKind::windows, {{"APPDATA", "rel"}}, "rel/ostra"},
      // macOS.
      {"mac cache", Folder::cache, OsKind::macos, {{"XDG_CACHE_HOME", "/x"}}, HOME / "Library/Caches/ostra"},
      {"mac data", Folder::data, OsKind::macos, {}, HOME / "Library/Application Support/ostra"},
      {"mac config", Folder::config, OsKind::macos, {}, HOME / "Library/Application Support/ostra"},
      // An override is the folder itself on every system.
      {"override on windows", Folder::config, OsKind::windows, {{"OSTRA_CONFIG_DIR", "/cfg"}}, "/cfg"},
      {"override on macos", Folder::cache, OsKind::macos, {{"BREVANE_CACHE_DIR", "/bc"}}, "/bc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::resolve_dir(c.which, c.os, lookup(c.env), fixed_home(HOME)), c.expected);
  }
}

// --- the public functions on this system --------------------------------------------------------

TEST(PublicFolders, ReadTheProcessEnvironmentAtEveryCall) {
  TempDir t;
  ScopedEnv home("HOME", t.path().string());
  // nullopt takes the variable out of the environment. Otherwise a setting on the developer's
  // machine would win over the defaults expected below.
  ScopedEnv c1("OSTRA_CACHE_DIR", std::nullopt), c2("BREVANE_CACHE_DIR", std::nullopt);
  ScopedEnv f1("OSTRA_CONFIG_DIR", std::nullopt), f2("BREVANE_CONFIG_DIR", std::nullopt);
  ScopedEnv x1("XDG_CACHE_HOME", std::nullopt), x2("XDG_DATA_HOME", std::nullopt),
      x3("XDG_CONFIG_HOME", std::nullopt);

  // The defaults are built on HOME as given, without resolving links, so these three compare with
  // t.path() and not with its canonical form.
  EXPECT_EQ(cache_dir(), t.path() / ".cache" / "ostra");
  EXPECT_EQ(data_dir(), t.path() / ".local" / "share" / "ostra");
  EXPECT_EQ(config_dir(), t.path() / ".config" / "ostra");
  EXPECT_FALSE(env_path("CACHE_DIR"));
  {
    // The inner scope ends the override, so the last cache_dir() check below sees the environment
    // without it.
    ScopedEnv over("OSTRA_CACHE_DIR", (t / "mine").string());
    EXPECT_EQ(cache_dir(), fs::canonical(t.path()) / "mine");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", (t / "cfg").string());
    // An XDG base gets the "ostra" folder appended and keeps its links; the override above got
    // neither treatment.
    EXPECT_EQ(config_dir(), t / "cfg" / "ostra");
  }
  // The default is back once the override is gone, which shows that no earlier answer is cached.
  EXPECT_EQ(cache_dir(), t.path() / ".cache" / "ostra");
  // Only computes names: nothing was created.
  EXPECT_FALSE(fs::exists(t / ".cache"));
}

// --- source tree ------------------------------------------------------------------------------

class SourceTree : public ::testing::Test {
 protected:
  // Prepares a tree without its CMakeLists.txt, so each test decides through marker() what the
  // root looks like. The root is canonical because it is compared with resolved paths. `exe` is a
  // name only: no program is written there.
  void SetUp() override {
    root = fs::canonical(dir.path()) / "src_tree";
    fs::create_directories(root / "build" / "bin");
    exe = root / "build" / "bin" / "test_core";
  }
  void marker(const std::string& text) { ostra::test::write_file(root / "CMakeLists.txt", text); }

  TempDir dir;
  fs::path root, exe;
};

TEST_F(SourceTree, CheckoutAnswersItsRoot) {
  // The project name is followed by more arguments here, while other tests use plain
  // "project(ostra)"; both forms must be recognised.
  marker("cmake_minimum_required(VERSION 3.25)\nproject(ostra VERSION 0.1.0 LANGUAGES C CXX)\n");
  EXPECT_EQ(detail::source_tree_root_for(exe, root), root);
}

TEST_F(SourceTree, InstalledCopyAnswersNone) {
  marker("project(ostra)\n");
  // The marker is valid in this test, so the program's location alone decides the answer.
  const fs::path installed = fs::canonical(dir.path()) / "usr" / "bin" / "ostra";
  EXPECT_FALSE(detail::source_tree_root_for(installed, root));
  // A sibling folder whose name only begins like the root is not inside it.
  EXPECT_FALSE(detail::source_tree_root_for(root.string() + "2/bin/ostra", root));
}

TEST_F(SourceTree, MarkerMustBeThisProjectsRegularFile) {
  EXPECT_FALSE(detail::source_tree_root_for(exe, root)) << "no CMakeLists.txt";
  // Something with the right name exists, but it is a folder. It is removed again below, because
  // marker() could not write a file over it.
  fs::create_directory(root / "CMakeLists.txt");
  EXPECT_FALSE(detail::source_tree_root_for(exe, root)) << "a folder is not the marker";
  fs::remove(root / "CMakeLists.txt");
  marker("project(other)\n");
  EXPECT_FALSE(detail::source_tree_root_for(exe, root)) << "another project's tree";
}

TEST_F(SourceTree, BuildFolderOutsideTheTreeDevelopsTheTree) {
  marker("project(ostra)\n");
  const fs::path build = fs::canonical(dir.path()) / "elsewhere";
  fs::create_directories(build);
  // The third argument names the build folder. A program at any depth below it belongs to the
  // tree, although neither path lies under root.
  EXPECT_EQ(detail::source_tree_root_for(build / "ostra", root, build), root);
  EXPECT_EQ(detail::source_tree_root_for(build / "tests" / "test_core", root, build), root);
  EXPECT_FALSE(detail::source_tree_root_for(fs::canonical(dir.path()) / "usr/bin/ostra", root, build))
      << "a copy outside both folders";
  EXPECT_FALSE(detail::source_tree_root_for(build, root, build)) << "the folder itself is no program in it";
}

TEST_F(SourceTree, InstalledCopyInsideTheTreeAnswersNone) {
  marker("project(ostra)\n");
  // `cmake --install build --prefix <tree>/stage`: the data beside the program makes it an installed copy.
  fs::create_directories(root / "stage/share/ostra/data");
  EXPECT_FALSE(detail::source_tree_root_for(root / "stage/bin/ostra", root));
  // The installed data counts only for the program beside it: stage/share does not turn
  // build/ostra in the same tree into an installed copy.
  EXPECT_EQ(detail::source_tree_root_for(root / "build/ostra", root), root);
}

TEST(SourceTreeRoot, ThisTestRunsFromTheCheckout) {
  // The test binary lies in the build folder, inside the tree or not.
  auto root = source_tree_root();
  // Stops the test when there is no root, because reading an empty optional on the next line would
  // be undefined behaviour.
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, fs::weakly_canonical(OSTRA_SOURCE_DIR));
}

}  // namespace
}  // namespace ostra::user_paths
