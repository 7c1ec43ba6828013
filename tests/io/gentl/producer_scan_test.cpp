// Producer discovery on temporary folder trees: explicit path, environment variable, vendor
// patterns (with "**" and links), de-duplication, and the summary record.
#include "ostra/io/camera/gentl/producer_scan.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "ostra/core/logging.h"
#include "support/support.h"

namespace ostra::io::gentl {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// The label is "env:" followed by the variable's name. It stands in the vendor field of a producer
// found through the variable, so the two constants must change together.
const char* ENV = "GENICAM_GENTL64_PATH";
const std::string ENV_LABEL = "env:GENICAM_GENTL64_PATH";

// Keeps the scans independent of the machine. Both search variables start out unset, and the empty
// vendor table stops discovery from finding SDKs that happen to be installed. Files live under a
// temporary root, and their content is a single letter because discovery is judged here by path
// alone.
class Scan : public ::testing::Test {
 protected:
  // A file (and its folders) under the temp root; returns its path text.
  std::string touch(const std::string& rel) {
    const fs::path p = tmp_ / rel;
    fs::create_directories(p.parent_path());
    test::write_file(p, "x");
    return p.string();
  }
  // Returns the same text as at() but creates the folder too. For paths that must not exist, the
  // tests use at().
  std::string dir(const std::string& rel) {
    fs::create_directories(tmp_ / rel);
    return (tmp_ / rel).string();
  }
  std::string at(const std::string& rel) const { return (tmp_ / rel).string(); }

  TempDir tmp_;
  ScopedEnv env64_{ENV, std::nullopt};
  ScopedEnv env32_{"GENICAM_GENTL32_PATH", std::nullopt};
  const detail::VendorTable no_vendors_{};
};

// A given path replaces the other sources instead of adding to them. The variable points at a
// folder with a producer throughout, so a case that wrongly fell through would list e.cti. An
// empty text behaves like no path at all and does reach the variable.
TEST_F(Scan, ExplicitPath) {
  const auto x = touch("one/x.dll");
  const auto a = touch("many/a.cti");
  const auto b = touch("many/b.cti");
  touch("many/notes.txt");
  const auto env_cti = touch("env/e.cti");
  ScopedEnv env(ENV, at("env"));
  struct Case {
    const char* name;
    std::optional<std::string> cti_path;
    std::vector<Producer> want;
    bool warns;
  } cases[] = {
      {"a file of any extension, and nothing else", x, {{"config", x}}, false},
      {"a folder's .cti entries in path order", at("many"), {{"config", a}, {"config", b}}, false},
      {"a path written with a trailing separator", at("many") + "//", {{"config", a}, {"config", b}}, false},
      {"a missing path: nothing, even with the variable set", at("missing"), {}, true},
      {"an empty folder", dir("empty"), {}, true},
      {"an empty text counts as not given", std::string(""), {{ENV_LABEL, env_cti}}, false},
      {"not given", std::nullopt, {{ENV_LABEL, env_cti}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps a warning from one from being counted in the next.
    LogCapture logs;
    EXPECT_EQ(detail::discover(c.cti_path, no_vendors_), c.want);
    // A given path that yields nothing must warn exactly once, quoting the path. Falling back to
    // the variable is normal and stays silent.
    const auto warnings = logs.messages("ostra.camera.gentl", spdlog::level::warn);
    if (c.warns)
      EXPECT_EQ(warnings, std::vector<std::string>{"no producer found at the given cti_path: " + *c.cti_path});
    else
      EXPECT_TRUE(warnings.empty());
  }
}

TEST_F(Scan, EnvironmentVariableEntries) {
  const auto p1 = touch("Producers/p1.cti");
  // The folder's own name begins and ends with a space, which tells trimming around an entry apart
  // from trimming inside its quotes.
  const auto sp = touch(" spaced /s.cti");
  const auto a = touch("A/a.cti");
  const auto b = touch("B/b.cti");
  const auto sub = dir("E/extra.cti");  // a folder named like a producer is taken
  const auto e = touch("E/e.cti");
  touch("E/readme.txt");
  // Entries are separated by colons. Spaces around an entry go first, then its quotes, and what
  // stood inside the quotes is kept. Folders keep the order of the variable, while the entries of
  // one folder come in path order: e.cti stands before extra.cti because '.' sorts before 'x'.
  struct Case {
    const char* name;
    std::string value;
    std::vector<Producer> want;
  } cases[] = {
      {"spaces and quotes around, an empty entry, a missing folder",
       "  \"" + at("Producers") + "\"  ::" + at("nope"), {{ENV_LABEL, p1}}},
      {"spaces inside the quotes are kept", " \"" + at(" spaced ") + "\" ", {{ENV_LABEL, sp}}},
      {"a folder listed twice keeps its first position", at("A") + ":" + at("B") + ":" + at("A"),
       {{ENV_LABEL, a}, {ENV_LABEL, b}}},
      {"subfolder extra.cti is listed", at("E"), {{ENV_LABEL, e}, {ENV_LABEL, sub}}},
      {"empty variable", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(ENV, c.value);
    EXPECT_EQ(detail::discover(std::nullopt, no_vendors_), c.want);
  }
  // Only the variable of the process's word size is read.
  ScopedEnv env(ENV, std::nullopt);
  // The other variable points at a folder that does hold a producer, so the empty result comes
  // from not reading it.
  ScopedEnv env32("GENICAM_GENTL32_PATH", at("A"));
  EXPECT_TRUE(detail::discover(std::nullopt, no_vendors_).empty());
}

TEST_F(Scan, VendorPatternsAndDeduplication) {
  const auto shared = touch("vendor/lib/shared.cti");
  const auto other = touch("vendor/lib/z.cti");
  dir("vendor/lib/folder.cti");  // vendor matches must be regular files
  // Two files whose names differ only in case, which needs a file system that tells them apart.
  // De-duplication ignores case and keeps one of them.
  const auto upper = touch("case/A.cti");
  touch("case/a.cti");
  // Expansion alone gives five matches: two from the first Vendor pattern, one more for shared.cti
  // from the second, two from Case and none from Drive. De-duplication then leaves three.
  const detail::VendorTable table = {
      {"Drive", {"C:/Program Files/Vendor/*.cti", "D:\\x\\*.cti"}},
      {"Vendor", {at("vendor") + "/lib/*.cti", at("vendor") + "/l*/shared.cti"}},
      {"Case", {at("case") + "/*.cti"}},
  };
  {
    // Reached through the variable first: keeps the env label.
    ScopedEnv env(ENV, at("vendor/lib"));
    // The variable is searched before the vendor table, so the later matches for shared.cti and
    // z.cti are dropped as duplicates. folder.cti appears because entries of a listed folder need
    // not be regular files.
    const auto got = detail::discover(std::nullopt, table);
    const std::vector<Producer> want = {{ENV_LABEL, at("vendor/lib/folder.cti")},
                                        {ENV_LABEL, shared},
                                        {ENV_LABEL, other},
                                        {"Case", upper}};
    EXPECT_EQ(got, want);
  }
  // From the vendor table alone: the file two patterns match is listed once; of two names
  // differing only in case, the first in path order ("A" < "a").
  const std::vector<Producer> want = {{"Vendor", shared}, {"Vendor", other}, {"Case", upper}};
  EXPECT_EQ(detail::discover(std::nullopt, table), want);
  // Before de-duplication the second pattern's match is there too.
  EXPECT_EQ(detail::from_vendor_paths(table).size(), 5u);
  // A drive-letter pattern has no anchor here.
  EXPECT_TRUE(detail::expand("C:/Program Files/Vendor/*.cti").empty());
  // The same holds for a pattern written with backslashes.
  EXPECT_TRUE(detail::expand("C:\\Windows\\*.cti").empty());
}

TEST_F(Scan, RecursivePatternsAndLinks) {
  const auto top = touch("sdk/top.cti");
  const auto deep = touch("sdk/x/y/deep.cti");
  const auto outside = touch("elsewhere/linked.cti");
  const auto real = touch("files/real.cti");
  fs::create_directory_symlink(at("elsewhere"), at("sdk/dirlink"));  // not descended by **
  // Points back at its own ancestor, so a walk that followed it would go round and find the same
  // files again under longer paths.
  fs::create_directory_symlink(at("sdk"), at("sdk/x/loop"));          // a link loop
  fs::create_symlink(real, at("sdk/x/filelink.cti"));                 // a link to a file: kept
  fs::create_symlink(at("nowhere.cti"), at("sdk/x/dangling.cti"));    // not a file
  // The double star stands for any number of folders, including none: top.cti lies directly in
  // sdk, and deep.cti two levels down.
  const auto got = detail::expand(at("sdk") + "/**/*.cti");
  // Sorted before comparing, because expansion by itself is not held to an order here. Order is
  // checked further down, through the table.
  std::vector<std::string> sorted = got;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> want = {top, at("sdk/x/filelink.cti"), deep};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sorted, want);
  (void)outside;
  // "*" in a middle component follows links to folders, as a plain folder listing does.
  EXPECT_EQ(detail::expand(at("sdk") + "/dir*/*.cti"), std::vector<std::string>{at("sdk/dirlink/linked.cti")});
  // Through the table, results come in path order.
  const detail::VendorTable table = {{"Deep", {at("sdk") + "/**/*.cti"}}};
  // Path order goes level by level: top.cti sorts before x, and inside x, filelink.cti sorts
  // before y.
  const std::vector<Producer> in_order = {
      {"Deep", top}, {"Deep", at("sdk/x/filelink.cti")}, {"Deep", deep}};
  EXPECT_EQ(detail::discover(std::nullopt, table), in_order);
}

// Repeated slashes, "." parts and a trailing slash disappear, but ".." stays: when a folder is a
// link, its ".." need not be the folder that holds the link. The root, a single "." and the empty
// text remain as they are.
TEST(ScanPaths, NormalFormAndOrder) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/a//b/./c/", "/a/b/c"}, {"/a/../b", "/a/../b"}, {"a/./b", "a/b"},
               {"./a", "a"},             {"/", "/"},               {".", "."},
               {"", ""},                 {"/A/B.cti", "/A/B.cti"}};
  for (const auto& c : cases) EXPECT_EQ(detail::normalise_path(c.in), c.out) << c.in;
  // The key is the normal form in lower case, and letters outside ASCII are folded too. It serves
  // comparison only: discovery still returns the path in its real case.
  EXPECT_EQ(detail::dedup_key("/Opt//Ä/X.CTI"), "/opt/ä/x.cti");
  // Component by component: "/a/b" sorts before "/a-b" though '-' < '/' as characters.
  EXPECT_TRUE(detail::path_less("/a/b", "/a-b"));
  // The reverse is checked as well, so that an order calling both paths smaller than each other
  // would fail.
  EXPECT_FALSE(detail::path_less("/a-b", "/a/b"));
  EXPECT_TRUE(detail::path_less("/x/A.cti", "/x/a.cti"));
}

// A full copy of the table, compared row by row, so an edit to the real one has to be repeated
// here. The order of rows counts: when two patterns reach the same file, the first keeps its
// label. The vendor text counts too, since it becomes the label of each producer found.
TEST(ScanTable, ShippedVendorTable) {
  const detail::VendorTable want = {
      {"Basler pylon",
       {"C:/Program Files/Basler/pylon*/Runtime/x64/*.cti", "/opt/pylon/lib/gentlproducer/gtl/*.cti",
        "/opt/pylon*/lib/gentlproducer/gtl/*.cti"}},
      {"Hikrobot MVS",
       {"C:/Program Files (x86)/MVS/Runtime/Win64_x64/*.cti", "C:/Program Files/MVS/Runtime/Win64_x64/*.cti",
        "/opt/MVS/lib/64/*.cti"}},
      {"Teledyne FLIR Spinnaker",
       {"C:/Program Files/Teledyne/Spinnaker/cti64/*/*.cti",
        "C:/Program Files/Point Grey Research/Spinnaker/cti64/*/*.cti", "/opt/spinnaker/lib/spinnaker-gentl/*.cti"}},
      {"Balluff / MATRIX VISION ImpactAcquire",
       {"C:/Program Files/Balluff/ImpactAcquire/bin/x64/mvGenTLProducer.cti",
        "C:/Program Files/MATRIX VISION/mvIMPACT Acquire/bin/x64/mvGenTLProducer.cti",
        "/opt/ImpactAcquire/lib/x86_64/*.cti", "/opt/mvIMPACT_Acquire/lib/x86_64/*.cti"}},
      {"Baumer GAPI",
       {"C:/Program Files/Baumer/Baumer GAPI SDK/Components/Bin/x64/*.cti",
        "C:/Program Files/Baumer/*/Components/Bin/x64/*.cti", "/opt/baumer*/lib/*.cti"}},
      {"Allied Vision Vimba",
       {"C:/Program Files/Allied Vision/Vimba_*/Vimba*TL/Bin/Win64/*.cti",
        "C:/Program Files/Allied Vision/Vimba X/cti/*.cti", "/opt/Vimba_*/Vimba*TL/CTI/x86_64bit/*.cti",
        "/opt/VimbaX*/cti/*.cti"}},
      {"Daheng Galaxy",
       {"C:/Program Files/Daheng Imaging/GalaxySDK/GenTL/Win64/*.cti", "/opt/Galaxy_camera/lib/GenTL/*.cti"}},
      {"IDS peak", {"C:/Program Files/IDS/ids_peak/**/*.cti", "/opt/ids-peak*/**/*.cti"}},
      {"OMRON Sentech", {"C:/Program Files/Common Files/OMRON_SENTECH/GenTL/*/*.cti"}},
      {"Euresys eGrabber",
       {"C:/Program Files/Euresys/eGrabber/cti/x86_64/*.cti", "/opt/euresys/egrabber/lib/x86_64/*.cti"}},
      {"JAI SDK", {"C:/Program Files/JAI/SDK/bin/*.cti", "/opt/jai/**/*.cti"}},
      {"Lucid Vision Arena", {"C:/Program Files/Lucid Vision Labs/Arena SDK/**/*.cti", "/opt/ArenaSDK*/**/*.cti"}},
  };
  const auto& got = detail::VENDOR_GLOBS();
  // Fatal, because the loop indexes the real table up to the length of the expected one.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].vendor, want[i].vendor) << "row " << i + 1;
    EXPECT_EQ(got[i].patterns, want[i].patterns) << "row " << i + 1;
  }
}

TEST_F(Scan, Summary) {
  const std::string hint =
      "If there are no producers, install the camera vendor SDK (runtime). If it is still not found, add "
      "the folder holding the .cti to GENICAM_GENTL64_PATH, or set camera.params.cti_path in the config.";
  // The summary lists the vendors alphabetically, not in table order.
  const Json vendors = {"Allied Vision Vimba", "Balluff / MATRIX VISION ImpactAcquire", "Basler pylon",
                        "Baumer GAPI", "Daheng Galaxy", "Euresys eGrabber", "Hikrobot MVS", "IDS peak",
                        "JAI SDK", "Lucid Vision Arena", "OMRON Sentech", "Teledyne FLIR Spinnaker"};
  ScopedEnv env32("GENICAM_GENTL32_PATH", "/x32");
  // An explicit empty folder keeps the result independent of the machine, since a given path stops
  // the search from going on to the vendor table.
  const Json none = producer_summary(dir("empty"));
  // A variable that is not set appears as null instead of being left out. The 32-bit one is
  // reported too, although discovery here does not read it.
  EXPECT_EQ(none.dump(), Json({{"producers", Json::array()},
                               {"count", 0},
                               {"genicam_env", {{"GENICAM_GENTL64_PATH", nullptr}, {"GENICAM_GENTL32_PATH", "/x32"}}},
                               {"known_vendors", vendors},
                               {"hint", hint}})
                             .dump());
  const auto p = touch("one/p.cti");
  // The summary shows the variable's text as it stands, with its spaces, whereas discovery trims
  // each entry.
  ScopedEnv env64(ENV, " raw text ");
  const Json some = producer_summary(p);
  EXPECT_EQ(some["producers"], Json::array({{{"vendor", "config"}, {"path", p}}}));
  EXPECT_EQ(some["count"], 1);
  EXPECT_EQ(some["genicam_env"]["GENICAM_GENTL64_PATH"], " raw text ");
  // The hint is present even when a producer was found.
  EXPECT_EQ(some["hint"], hint);
}

}  // namespace
}  // namespace ostra::io::gentl
