// Manifest queries, lookup and status, hashing and verification, download sources, notices,
// progress text, disk check, ensure and purge.
#include <gmock/gmock.h>

#include <list>
#include <optional>

#include "ostra/config/config.h"
#include "weights/fixture.h"

namespace ostra::weights::testing {
namespace {

using ::testing::HasSubstr;

class Manifest : public WeightsTest {};

TEST_F(Manifest, SetErrorsListKnownNamesAndKeepTheCacheLoaded) {
  // The helper takes just the module table. The checks below show it ends up inside a set named v1
  // with tag t1, which is why neither name appears in this literal.
  use_manifest(Json{{"patchcore", Json::object()}});
  EXPECT_EQ(manifest()["tag"], "t1");
  // An empty set name selects the same set as leaving the argument out.
  EXPECT_EQ(manifest("")["tag"], "t1");
  try {
    manifest("v2");
    // FAIL() records a fatal failure and returns from the test body, so the catch block cannot
    // swallow it.
    FAIL();
  } catch (const WeightsError& e) {
    EXPECT_STREQ(e.what(), "unknown model set 'v2'. known: ['v1']");
  }
  // Asked after a failed lookup on purpose: the error for v2 must not have disturbed the manifest
  // that was already loaded.
  EXPECT_EQ(known_modules(), std::vector<std::string>{"patchcore"});
  try {
    module_files("nope");
    FAIL();
  } catch (const WeightsError& e) {
    EXPECT_STREQ(e.what(), "unknown module 'nope'. known: ['patchcore']");
  }
  // This document has no "sets" key at all. It still loads, the list of known sets is empty, and
  // the default name v1 is reported as unknown.
  use_raw_manifest(Json{{"other", 1}});
  // The inner catch checks the text and rethrows, so EXPECT_THROW sees the type as well. If
  // manifest() returned normally, the text check would be skipped and the outer macro would report
  // the failure.
  EXPECT_THROW(
      {
        try {
          manifest();
        } catch (const WeightsError& e) {
          EXPECT_STREQ(e.what(), "unknown model set 'v1'. known: []");
          throw;
        }
      },
      WeightsError);
}

TEST_F(Manifest, MissingManifestIsRetriedUntilItAppears) {
  const fs::path path = tmp_ / "later.json";
  detail::set_manifest_path_for_tests(path);
  try {
    known_modules();
    FAIL();
  } catch (const WeightsError& e) {
    EXPECT_EQ(std::string(e.what()), "weights manifest is missing from the package: " + path.string());
  }
  // The file appears at the same path after a failed call, with no reset in between, so this
  // passes only if the failure was not remembered. The modules are written as b, a and expected as
  // a, b: known_modules sorts by name, whereas the file lists of a module keep manifest order.
  write_file(path, R"({"sets": {"v1": {"modules": {"b": {"files": {}}, "a": {"files": {}}}}}})");
  EXPECT_EQ(known_modules(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Manifest, InvalidJsonFailsWithTheReadersErrorEveryTime) {
  write_file(tmp_ / "bad.json", "{not json");
  detail::set_manifest_path_for_tests(tmp_ / "bad.json");
  EXPECT_THROW(known_modules(), nlohmann::json::exception);
  // The second call matters: a failed parse must not leave an empty or half-read manifest behind
  // that a later call would take as loaded.
  EXPECT_THROW(known_modules(), nlohmann::json::exception);
}

TEST_F(Manifest, PurposeFilterKeepsUntaggedEntries) {
  // Four entries cover the filter: one per purpose, u.bin with no purpose, and x.bin with a
  // purpose but no size. A missing size adds 0 to module_size, so the unfiltered sum is 10 + 3 + 1
  // + 0 = 14.
  use_manifest(Json{{"vazud",
                     {{"t.bin", {{"sha256", "a"}, {"size", 10}, {"needs", "training"}}},
                      {"i.bin", {{"sha256", "b"}, {"size", 3}, {"needs", "inference"}}},
                      {"u.bin", {{"sha256", "c"}, {"size", 1}}},
                      {"x.bin", {{"sha256", "d"}, {"needs", "other"}}}}}});
  // With nullopt nothing is filtered out. With a purpose, entries of that purpose and untagged
  // ones stay, so "training" gives t.bin and u.bin, 10 + 1 = 11, and "other" gives u.bin and
  // x.bin, 1 + 0 = 1.
  struct Case {
    std::optional<std::string> needs;
    std::vector<std::string> names;
    std::int64_t size;
  } cases[] = {
      {std::nullopt, {"t.bin", "i.bin", "u.bin", "x.bin"}, 14},
      {"inference", {"i.bin", "u.bin"}, 4},
      {"training", {"t.bin", "u.bin"}, 11},
      {"other", {"u.bin", "x.bin"}, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    const Json files = module_files_for("vazud", c.needs);
    for (auto it = files.begin(); it != files.end(); ++it) got.push_back(it.key());
    // The vectors are compared in order, so the filter has to keep the order in which the manifest
    // lists the files.
    EXPECT_EQ(got, c.names) << c.needs.value_or("none");
    EXPECT_EQ(module_size("vazud", c.needs), c.size) << c.needs.value_or("none");
  }
}

TEST_F(Manifest, CacheDirLayoutIsPerSetAndModule) {
  EXPECT_EQ(cache_dir("patchcore"), cache("patchcore"));
  // Neither the set v9 nor the module x is set up here: the path is put together from the names
  // alone.
  EXPECT_EQ(cache_dir("x", "v9"), tmp_ / "cache" / "models" / "v9" / "x");
  // Asking for the folder must not create it.
  EXPECT_FALSE(fs::exists(cache("patchcore")));
}

class Lookup : public WeightsTest {};

TEST_F(Lookup, HandPlacedFolderWinsOverCacheAndFoldersDoNotCount) {
  use_manifest(Json{{"detect", {{"m.onnx", {{"sha256", "x"}, {"size", 5}}}}}});
  EXPECT_FALSE(available("detect", "m.onnx"));
  fs::create_directories(hand("detect") / "m.onnx");  // a folder at a candidate path
  EXPECT_FALSE(available("detect", "m.onnx"));
  // The hand-placed path is still occupied by a folder, so the lookup falls through to the cache.
  // The text matches neither the listed checksum nor the size 5: lookup tests presence and leaves
  // content to verify().
  write_file(cache("detect") / "m.onnx", "wrong content still counts");
  EXPECT_EQ(model_path("detect", "m.onnx"), cache("detect") / "m.onnx");
  // The folder is empty, so fs::remove can delete it and free the name for the link below.
  fs::remove(hand("detect") / "m.onnx");
  write_file(tmp_ / "real", "x");
  // A link to a regular file counts as a file, and the path reported is that of the link, not of
  // its target.
  fs::create_symlink(tmp_ / "real", hand("detect") / "m.onnx");
  EXPECT_EQ(model_path("detect", "m.onnx"), hand("detect") / "m.onnx");
  const Json st = status();
  EXPECT_EQ(st["detect"]["files"][0]["path"], (hand("detect") / "m.onnx").string());
  EXPECT_EQ(st["detect"]["ready"], true);
}

// The fix leads with the download only where one can work: a file the manifest knows the
// checksum of. Otherwise (no checksum, an unlisted module, no manifest) the import is the way.
TEST_F(Lookup, MissingFileMessageNamesBothPlacesAndTheFixThatWorks) {
  // The hand-placed folder is named before the cache, the same order in which model_path searches
  // them.
  const std::string looked_in = "'detect' weights not found: dfine_m_coco.onnx\n"
                                "        looked in:\n"
                                "          " + (hand("detect") / "dfine_m_coco.onnx").string() + "\n"
                                "          " + (cache("detect") / "dfine_m_coco.onnx").string() + "\n";
  const std::string download = "        fix: ostra models download --module detect\n"
                               "          or ostra models import <folder>";
  const std::string import = "        fix: ostra models import <folder> --module detect\n"
                             "          (the weights manifest holds no checksum for it, so it cannot be downloaded)";
  // The member fix is a reference to one of the two strings above, so those must outlive the
  // table; a temporary string in its place would dangle.
  struct Case {
    const char* name;
    std::optional<Json> modules;  // none: no manifest at all
    const std::string& fix;
  };
  const Case cases[] = {
      {"checksum known", Json{{"detect", {{"dfine_m_coco.onnx", {{"sha256", "ab"}, {"size", 5}}}}}}, download},
      {"no checksum", Json{{"detect", {{"dfine_m_coco.onnx", {{"sha256", nullptr}, {"size", nullptr}}}}}}, import},
      {"module not listed", Json{{"crane", Json::object()}}, import},
      {"no manifest", std::nullopt, import},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.modules)
      use_manifest(*c.modules);
    else
      detail::set_manifest_path_for_tests(tmp_ / "none.json");
    // Without a manifest, or with the module unlisted, available() has to answer false rather than
    // throw, because presence is a question about the folders.
    EXPECT_FALSE(available("detect", "dfine_m_coco.onnx"));
    try {
      model_path("detect", "dfine_m_coco.onnx");
      // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the test at
      // the first one.
      ADD_FAILURE() << "no WeightsNotFound";
    } catch (const WeightsNotFound& e) {
      EXPECT_EQ(std::string(e.what()), looked_in + c.fix);
    }
  }
}

TEST_F(Lookup, StatusListsEveryModuleInOrderWithManifestSizes) {
  // z is given before empty, yet the status lists empty first, so the module order is by name.
  use_manifest(Json{{"z", {{"a.onnx", {{"sha256", "x"}, {"size", 7}}},
                           {"b.onnx", {{"sha256", "y"}, {"size", 9}, {"needs", "training"}}}}},
                    {"empty", Json::object()}});
  // Three bytes are written for an entry of size 7. The status below still says 7: it reports the
  // manifest's size, not the size on disk.
  write_file(cache("z") / "a.onnx", "123");
  const Json st = status();
  // Comparing the dumped text makes key order and null values part of the check. The missing
  // training file keeps z from being ready, so the status does not filter by purpose, while a
  // module without files is ready.
  EXPECT_EQ(st.dump(),
            Json({{"empty", {{"ready", true}, {"files", Json::array()}}},
                  {"z",
                   {{"ready", false},
                    {"files",
                     {{{"name", "a.onnx"}, {"size", 7}, {"present", true},
                       {"path", (cache("z") / "a.onnx").string()}},
                      {{"name", "b.onnx"}, {"size", 9}, {"present", false}, {"path", nullptr}}}}}}})
                .dump());
}

// Files listed without a checksum: status says where each belongs and that it is not verified;
// an empty file is no weight file; a module is ready only when each of its files is present.
TEST_F(Lookup, UncheckedFilesAreUnverifiedAndEmptyFilesAreMissing) {
  const Json unchecked = {{"sha256", nullptr}, {"size", nullptr}};
  use_manifest(Json{{"detect", {{"dfine_m_coco.onnx", unchecked}, {"b.onnx", {{"sha256", "x"}, {"size", 1}}}}},
                    {"vazud", Json::object()}});
  // Each call builds a new status, so it sees the files written since the last one. The auto
  // return type copies the element out of the temporary status object.
  const auto file_of = [] { return status()["detect"]["files"][0]; };
  EXPECT_EQ(file_of().dump(), Json({{"name", "dfine_m_coco.onnx"}, {"size", nullptr}, {"present", false},
                                    {"path", nullptr}, {"verified", false}})
                                  .dump());
  // The key "verified" appears just for entries without a checksum; readers have to test for it
  // before using it.
  EXPECT_FALSE(status()["detect"]["files"][1].contains("verified"));
  // A null size counts as 0, so the sum is 0 + 1.
  EXPECT_EQ(module_size("detect"), 1);

  write_file(hand("detect") / "dfine_m_coco.onnx", "");
  // With b.onnx in place, the empty file is the one thing left that keeps the module from being
  // ready.
  write_file(hand("detect") / "b.onnx", "b");
  EXPECT_FALSE(available("detect", "dfine_m_coco.onnx"));
  EXPECT_THROW(model_path("detect", "dfine_m_coco.onnx"), WeightsNotFound);
  EXPECT_FALSE(file_of()["present"].get<bool>());
  EXPECT_EQ(status()["detect"]["ready"], false);

  // Any non-empty content makes the file present. It stays unverified, since there is no checksum
  // to compare it with.
  write_file(hand("detect") / "dfine_m_coco.onnx", "onnx");
  EXPECT_EQ(file_of()["present"], true);
  EXPECT_EQ(file_of()["verified"], false);
  EXPECT_EQ(file_of()["path"], (hand("detect") / "dfine_m_coco.onnx").string());
  EXPECT_EQ(status()["detect"]["ready"], true);
}

// vazud lists no files: its assets are linked through the site file, and it is not installed
// until every one of them is there.
TEST_F(Lookup, VazudIsReadyOnlyWithItsLinkedAssets) {
  use_manifest(Json{{"vazud", Json::object()}});
  // Both settings are replaced for the length of the test, so that the asset paths come from the
  // variables set below and not from the configuration of the machine running it.
  ScopedEnv config("OSTRA_CONFIG_DIR", (tmp_ / "config").string()), site("OSTRA_CONFIG", std::nullopt);
  // A list builds each guard in place and never moves it, while a growing vector would have to
  // relocate the guards it already holds.
  std::list<ScopedEnv> vars;
  for (const VazudAssetVariable& slot : VAZUD_ASSET_VARIABLES)
    vars.emplace_back(slot.variable, (tmp_ / "assets" / slot.key).string());
  Json st = status()["vazud"];
  EXPECT_EQ(st["ready"], false);
  // An ASSERT, because the next check reads element 0.
  ASSERT_EQ(st["assets"].size(), 4u);
  EXPECT_EQ(st["assets"][0].dump(), Json({{"key", "pretrained_dir"}, {"variable", "OSTRA_VAZUD_SAM_DIR"},
                                          {"path", (tmp_ / "assets/pretrained_dir").string()}, {"present", false}})
                                        .dump());
  // Plain folders are enough for all four assets: readiness here asks whether the path exists, not
  // what it holds.
  for (const VazudAssetVariable& slot : VAZUD_ASSET_VARIABLES) fs::create_directories(tmp_ / "assets" / slot.key);
  EXPECT_EQ(status()["vazud"]["ready"], true);
  // Declared after the list, so it is destroyed first and the environment is unwound in reverse
  // order. The asset keeps its entry in the status, with a null path, when nothing names a place
  // for it.
  ScopedEnv unset("OSTRA_VAZUD_SAM_DIR", std::nullopt);  // and none in the site file
  st = status()["vazud"];
  EXPECT_EQ(st["ready"], false);
  EXPECT_TRUE(st["assets"][0]["path"].is_null());
}

// The shipped manifest lists each module's file under the name the module looks it up by.
TEST_F(Lookup, ShippedManifestListsTheFilesTheModulesLookUp) {
  // The checkout's own file, also for a build folder outside the checkout.
  const char* source = std::getenv("OSTRA_SOURCE_DIR");
  detail::set_manifest_path_for_tests(
      source ? std::optional(fs::path(source) / "data" / "weights_manifest.json") : std::nullopt);
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"crane", {"crane_cranep_visa.onnx"}},
      {"detect", {"dfine_m_coco.onnx"}},
      {"patchcore", {"facebook__dinov2-small.onnx"}},
      {"vazud", {}}};
  // An ASSERT, because the loop looks up each of these modules by name and would throw on a
  // missing one.
  ASSERT_EQ(known_modules(), (std::vector<std::string>{"crane", "detect", "patchcore", "vazud"}));
  for (const auto& [module, names] : want) {
    std::vector<std::string> listed;
    for (const auto& [name, entry] : module_files(module).items()) {
      listed.push_back(name);
      // An entry is either complete or has both fields null. One with a size but no checksum fails
      // here.
      EXPECT_TRUE(has_checksum(entry) || (entry.at("size").is_null() && entry.at("sha256").is_null()))
          << name;
    }
    EXPECT_EQ(listed, names) << module;
    // Nothing has been placed for this test, so a module is ready exactly when it lists no files.
    // vazud is left out because its readiness depends on linked assets, which the environment of
    // the machine can supply.
    if (module != "vazud") EXPECT_EQ(status()[module]["ready"], names.empty()) << module;
  }
}

class Hashing : public WeightsTest {};

TEST_F(Hashing, DigestsMatchKnownVectors) {
  write_file(tmp_ / "empty", "");
  write_file(tmp_ / "abc", "abc");
  EXPECT_EQ(sha256(tmp_ / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The second argument must not influence the digest; this is still the standard SHA-256 of
  // "abc".
  EXPECT_EQ(sha256(tmp_ / "abc", 1),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // verify() reports by throwing, so returning normally is the check. A size of 0 is a real
  // expected size here, unlike nullopt, which asks for no size check.
  verify(tmp_ / "empty", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0);
  EXPECT_THROW(sha256(tmp_ / "missing"), RuntimeError);
  EXPECT_THROW(verify(tmp_ / "missing", "x"), RuntimeError);
}

TEST_F(Hashing, VerifyMessages) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  write_file(tmp_ / "f.bin", "abc");
  std::string upper = abc;
  // std::toupper is undefined for negative values, hence the cast to unsigned char before the
  // call.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The file is 3 bytes long. With the right digest and size 4 the message speaks of the size
  // alone. Digests are cut to 16 characters in messages, and a shorter one such as "0123456789" is
  // shown whole. The upper-case case fails, so the comparison is case-sensitive and manifests must
  // hold lower-case digests.
  struct Case {
    std::string expected;
    std::optional<std::int64_t> size;
    std::string message;  // empty: passes
  } cases[] = {
      {abc, 3, ""},
      {abc, std::nullopt, ""},
      {abc, 4, "f.bin: size 3 != expected 4"},
      {"0123456789", std::nullopt, "f.bin: sha256 ba7816bf8f01cfea\u2026 != expected 0123456789\u2026"},
      {upper, 3, "f.bin: sha256 ba7816bf8f01cfea\u2026 != expected BA7816BF8F01CFEA\u2026"},
  };
  for (const auto& c : cases) {
    if (c.message.empty()) {
      EXPECT_NO_THROW(verify(tmp_ / "f.bin", c.expected, c.size));
      continue;
    }
    try {
      verify(tmp_ / "f.bin", c.expected, c.size);
      ADD_FAILURE() << c.message;
    } catch (const ChecksumMismatch& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST_F(Hashing, SourcesAndMirrorAddresses) {
  const Json none = Json::object();
  // An empty origin is treated like a missing one, so it must not yield an empty address in the
  // list.
  const Json empty = {{"origin", ""}};
  const Json origin = {{"origin", "https://pub.example/m.onnx"}};
  const std::string release = "https://github.com/acme/w/releases/download/t1/m.onnx";
  EXPECT_EQ(detail::sources("acme/w", "t1", "m.onnx", none, false), std::vector<std::string>{release});
  EXPECT_EQ(detail::sources("acme/w", "t1", "m.onnx", empty, true), std::vector<std::string>{release});
  EXPECT_EQ(detail::sources("acme/w", "t1", "m.onnx", origin, false),
            (std::vector<std::string>{"https://pub.example/m.onnx", release}));
  // The last argument just swaps the order: the publisher's address comes first by default, the
  // release address when it is true.
  EXPECT_EQ(detail::sources("acme/w", "t1", "m.onnx", origin, true),
            (std::vector<std::string>{release, "https://pub.example/m.onnx"}));
  // Trailing slashes are dropped, however many there are, so exactly one separates base and file
  // name. With a base set, the repository and tag no longer appear in the address.
  for (const char* base : {"file:///srv/w", "file:///srv/w/", "file:///srv/w///"}) {
    ScopedEnv env("OSTRA_WEIGHTS_BASE_URL", base);
    EXPECT_EQ(detail::url("acme/w", "t1", "m.onnx"), "file:///srv/w/m.onnx") << base;
  }
  // An empty variable counts as unset and brings back the release address.
  ScopedEnv env("OSTRA_WEIGHTS_BASE_URL", "");
  EXPECT_EQ(detail::url("acme/w", "t1", "m.onnx"), release);
}

TEST(Progress, LineLayout) {
  // A megabyte is 1048576 bytes here, and 10 / 84 = 11.90% is shown as 11.9%. The leading carriage
  // return lets each line overwrite the one before.
  EXPECT_EQ(detail::format_progress("model.onnx", 10 * 1048576LL, 84 * 1048576LL),
            "\r  model.onnx     10.0 / 84.0MB   11.9%");
  // A total of 0 must print 0.0% instead of dividing by zero.
  EXPECT_EQ(detail::format_progress("p", 0, 0), "\r  p      0.0 / 0.0MB    0.0%");
}

TEST(Progress, SilentWhenStandardErrorIsNotATerminal) {
  ::testing::internal::CaptureStderr();
  // Created after the capture has begun, when standard error already goes to a file. The test
  // therefore holds whether the terminal check runs here or on each call.
  auto cb = detail::progress("x");
  for (int i = 0; i < 5; ++i) cb(i, 5);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

class Notices : public WeightsTest {};

TEST_F(Notices, LicensedFilesOnlyInManifestOrder) {
  // plain.onnx has no licence and must not be listed. The other two cover the optional fields: a
  // missing name is written as "see source", and a missing source or notice leaves its line out.
  const Json files = {
      {"plain.onnx", {{"sha256", "x"}, {"size", 1}}},
      {"a.onnx", {{"sha256", "x"}, {"size", 1}, {"license", {{"name", "MIT"}}}}},
      {"b.onnx",
       {{"sha256", "x"}, {"size", 1},
        {"license", {{"source", "https://x/LICENSE"}, {"notice", "(c) B"}}}}}};
  detail::write_notices("m", files, tmp_ / "out");
  EXPECT_EQ(read_file(tmp_ / "out" / "LICENSES.txt"),
            "Third-party assets used by the 'm' module of ostra.\n"
            "Each file below keeps the licence of its original author.\n"
            "\n"
            "a.onnx\n"
            "    licence : MIT\n"
            "\n"
            "b.onnx\n"
            "    licence : see source\n"
            "    source  : https://x/LICENSE\n"
            "    notice  : (c) B\n"
            "\n");
  // With no licensed file among those given, an existing notice file is left as it was, neither
  // emptied nor removed.
  write_file(tmp_ / "keep" / "LICENSES.txt", "old");
  detail::write_notices("m", Json{{"plain.onnx", files["plain.onnx"]}}, tmp_ / "keep");
  EXPECT_EQ(read_file(tmp_ / "keep" / "LICENSES.txt"), "old");
}

class Disk : public WeightsTest {};

TEST_F(Disk, ZeroNeedPassesAndShortageNamesNearestExistingFolder) {
  // 2^60 bytes, and the check asks for twice that: 2^61 / 2^30 = 2147483648 GB, more than a test
  // machine has free.
  use_manifest(Json{{"small", Json::object()},
                    {"huge", {{"h.bin", {{"sha256", "x"}, {"size", std::int64_t{1} << 60}}}}}});
  EXPECT_NO_THROW(check_disk("small"));
  // The module's own folder does not exist yet, so free space is measured at the closest parent
  // that does, and the message names that one.
  fs::create_directories(tmp_ / "cache");
  try {
    check_disk("huge");
    FAIL();
  } catch (const WeightsError& e) {
    const std::string msg = e.what();
    // Matched in two pieces because the free space between them differs from machine to machine.
    EXPECT_THAT(msg, HasSubstr("not enough disk space for 'huge': need about 2147483648.0GB free, "));
    EXPECT_THAT(msg, HasSubstr("GB available at " + (tmp_ / "cache").string() + "\n        (twice"));
  }
  EXPECT_THROW(check_disk("nope"), WeightsError);
}

class EnsurePurge : public WeightsTest {};

TEST_F(EnsurePurge, EnsureReportsMissingFilesWhenDownloadsAreOff) {
  use_manifest(Json{{"detect", {{"a.onnx", {{"sha256", "x"}, {"size", 1}}},
                                {"b.onnx", {{"sha256", "x"}, {"size", 1}, {"needs", "training"}}},
                                {"c.onnx", {{"sha256", "x"}, {"size", 1}}}}}});
  write_file(hand("detect") / "b.onnx", "hand placed counts");
  // b.onnx is not listed as missing: a hand-placed copy satisfies ensure() even though its content
  // does not match the checksum.
  const std::string expected =
      "'detect' weights are missing: a.onnx, c.onnx\n        fix: ostra models download --module detect";
  try {
    ensure("detect", {}, false);
    FAIL();
  } catch (const WeightsNotFound& e) {
    EXPECT_EQ(e.what(), expected);
  }
  {
    // The folder need not exist. Having the variable set is enough to keep ensure() from
    // downloading, so a.onnx and c.onnx are reported as missing.
    ScopedEnv site("OSTRA_MODEL_DIR", "/anything");
    EXPECT_THROW(ensure("detect"), WeightsNotFound);
  }
  // The content "1" does not match the checksum "x". ensure() asks for presence only, and it
  // prints nothing when there is nothing to do.
  write_file(cache("detect") / "a.onnx", "1");
  write_file(cache("detect") / "c.onnx", "1");
  ScopedEnv site("OSTRA_MODEL_DIR", "/anything");
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(ensure("detect"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(EnsurePurge, PurgeCountsBytesAndDeletesOnlyModuleFolders) {
  use_manifest(Json{{"a", Json::object()}, {"b", Json::object()}});
  write_file(cache("a") / "w.onnx", std::string(100, 'x'));
  write_file(cache("a") / "sub" / "deep.png", std::string(20, 'x'));
  write_file(cache("gone") / "old.onnx", std::string(7, 'x'));
  write_file(tmp_ / "cache" / "models" / "v2" / "a" / "f", std::string(5, 'x'));
  write_file(hand("a") / "w.onnx", "hand");
  // An empty list deletes nothing. It must not be confused with leaving the argument out, which
  // purges the set's modules.
  EXPECT_EQ(purge(std::vector<std::string>{}), 0u);
  // The name is in no manifest but has a folder in the cache, so old modules can still be cleared.
  // Given twice, it is counted once: 7, not 14.
  EXPECT_EQ(purge(std::vector<std::string>{"gone", "gone"}), 7u);
  // Subfolders count too: 100 + 20 = 120. Module b has no folder and adds nothing.
  EXPECT_EQ(purge(), 120u);
  EXPECT_FALSE(fs::exists(cache("a")));
  // The set folder itself stays; the module folders inside it go.
  EXPECT_TRUE(fs::is_directory(tmp_ / "cache" / "models" / "v1"));
  EXPECT_TRUE(fs::exists(hand("a") / "w.onnx"));
  EXPECT_TRUE(fs::exists(tmp_ / "cache" / "models" / "v2" / "a" / "f"));
  EXPECT_EQ(purge(), 0u);
  // The second argument picks the set, and this set is not described by the manifest of this test.
  EXPECT_EQ(purge(std::vector<std::string>{"a"}, "v2"), 5u);
}

TEST_F(EnsurePurge, PurgeRefusesNamesThatLeaveTheSetFolderBeforeDeletingAnything) {
  write_file(cache("a") / "w.onnx", "1");
  // This file lies beside the set folder, where a purge of ".." would reach it.
  write_file(tmp_ / "cache" / "models" / "precious", "1");
  for (const std::string bad : {"", ".", "..", "../v1", "a/b", "/etc", "a\\b"}) {
    // The valid name a comes first, so a purge that checked and deleted name by name would already
    // have removed its folder when it met the bad one. All names must be checked before the first
    // deletion.
    EXPECT_THROW(purge(std::vector<std::string>{"a", bad}), ValueError) << bad;
    EXPECT_TRUE(fs::exists(cache("a") / "w.onnx")) << bad;
  }
  EXPECT_TRUE(fs::exists(tmp_ / "cache" / "models" / "precious"));
}

}  // namespace
}  // namespace ostra::weights::testing
