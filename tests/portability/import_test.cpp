// Import of hand-made and exported bundles: every refusal leaves the artifacts root exactly as
// it was; accepted bundles land whole.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <ctime>
#include <functional>

#include "portability/fixture.h"

namespace ostra::test::bundles {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Tests pick entries from this list by position: [0] is the definition, [1] the small model file
// and [2] the large one. A new entry therefore belongs at the end.
const std::vector<ZipEntry>& good_files() {
  static const std::vector<ZipEntry> files = {
      {"product.json", R"({"modules": ["patchcore"]})"},
      {"models/patchcore.json", R"({"threshold": 1.5})"},
      {"models/patchcore.npz", random_bytes(70000, 3)},
  };
  return files;
}

// The contents go in unparsed, so a caller can also pass text that is not JSON.
ZipEntry meta(const std::string& json) { return {"vazud/vazud_meta.json", json}; }

// GoogleTest builds a fresh fixture for each test, so each starts with a line-a product already in
// place. The bundle lives in `in`, beside the artifacts root `art`, so writing a bundle never
// shows in a snapshot of the root.
class Import : public ::testing::Test {
 public:
  Import() {
    write_file(product() / "product.json", "old definition");
    write_file(product() / "logs/results.jsonl", "old history\n");
    fs::create_directories(tmp_ / "outside");
    // This link inside the product leads out of it. The "through a link" refusal needs it, and the
    // force test checks that it survives an import.
    fs::create_symlink(tmp_ / "outside", product() / "out");
  }
  fs::path root() const { return tmp_.path() / "art"; }
  fs::path product(const std::string& id = "line-a") const { return root() / "products" / id; }
  fs::path bundle() const { return tmp_.path() / "in" / "line-a.zip"; }

  // Without an id the one in the bundle's manifest decides. Because line-a already exists, a plain
  // import() into it is refused as a duplicate, so most tests pass force.
  fs::path import(bool force = false, std::optional<std::string> id = std::nullopt) {
    p::ImportOptions opt;
    opt.root = root();
    opt.force = force;
    opt.product_id = std::move(id);
    return p::import_product(bundle(), opt);
  }

  // A bundle of `files` plus `extra` unlisted entries, its manifest changed by `edit`.
  void bundle_of(std::vector<ZipEntry> files, const std::function<void(Json&)>& edit = {},
                 const std::vector<ZipEntry>& extra = {}) {
    // The manifest is made before `extra` is appended, so those entries are in the archive but not
    // listed. Changes made by `edit` touch only the manifest, which is how a test makes the two
    // disagree.
    Json m = manifest_of(files);
    // The default `edit` is an empty std::function, and calling that would throw
    // std::bad_function_call.
    if (edit) edit(m);
    files.insert(files.end(), extra.begin(), extra.end());
    fs::create_directories(bundle().parent_path());
    write_bundle(bundle(), files, m);
  }

  TempDir tmp_;
  HooksReset reset_;
};

// One row of the table below. The defaults suit a case that is refused with a fixed message, so a
// row spells out only what differs.
struct Refusal {
  const char* name;
  std::function<void(Import&)> make;      // writes bundle()
  std::string message;                    // the whole message, or its start when `prefix`
  // True by default, so that the existing line-a is not itself the reason for the refusal.
  bool force = true;
  bool prefix = false;
  // The version the hook reports as the running one. The "made by ostra" part of a message comes
  // from the manifest instead, which is why it reads "?" once that key is erased.
  const char* running = "0.1.0";
};

// Takes the list by value, so the shared good_files() stays unchanged. An entry added here is seen
// by manifest_of and thus listed, unlike one given as `extra` to bundle_of.
std::vector<ZipEntry> with(std::vector<ZipEntry> files, const ZipEntry& e) {
  files.push_back(e);
  return files;
}

// Rows are filled by position: name, make, message, force, prefix, running. Prefix is set where
// the message goes on with text the row leaves out, such as a path or an exact size. Version rows
// compare number by number: 0.3.0 is {0, 3, 0} and longer than {0, 3}, so a running 0.3 is too old
// for it; 0.3.0rc1 reads as {0, 3, 1} and so is above 0.3.0.
const Refusal REFUSALS[] = {
    {"format 2", [](Import& t) { t.bundle_of(good_files(), [](Json& m) { m["format"] = 2; }); },
     "unsupported package format 2 (this ostra reads 1).\n        The package was made by ostra 0.1.0"},
    {"format text", [](Import& t) { t.bundle_of(good_files(), [](Json& m) { m["format"] = "1"; }); },
     "unsupported package format '1' (this ostra reads 1).\n        The package was made by ostra 0.1.0"},
    {"no ostra", [](Import& t) { t.bundle_of(good_files(), [](Json& m) { m["format"] = 2; m.erase("ostra"); }); },
     "unsupported package format 2 (this ostra reads 1).\n        The package was made by ostra ?"},
    {"no format", [](Import& t) { t.bundle_of(good_files(), [](Json& m) { m.erase("format"); }); },
     "unsupported package format None (this ostra reads 1).\n        The package was made by ostra 0.1.0"},
    {"too old, no logical branch",
     [](Import& t) { t.bundle_of(with(good_files(), meta(R"({"requires_ostra": "0.3.0", "branches": ["structure"]})"))); },
     "this package needs ostra 0.3.0 or newer (this is 0.2.3). It has no logical branch, which older "
     "versions require.\n        Upgrade ostra on this machine, then import it again.",
     true, false, "0.2.3"},
    {"too old, logical branch",
     [](Import& t) { t.bundle_of(with(good_files(), meta(R"({"requires_ostra": "0.3.0", "branches": ["logical"]})"))); },
     "this package needs ostra 0.3.0 or newer (this is 0.2.3).\n        Upgrade ostra on this machine, then import it again.",
     true, false, "0.2.3"},
    {"0.3.0 on 0.3", [](Import& t) { t.bundle_of(with(good_files(), meta(R"({"requires_ostra": "0.3.0"})"))); },
     "this package needs ostra 0.3.0 or newer (this is 0.3).", true, true, "0.3"},
    {"rc counts its digits", [](Import& t) { t.bundle_of(with(good_files(), meta(R"({"requires_ostra": "0.3.0rc1"})"))); },
     "this package needs ostra 0.3.0rc1 or newer (this is 0.3.0).", true, true, "0.3.0"},
    {"a number requirement", [](Import& t) { t.bundle_of(with(good_files(), meta(R"({"requires_ostra": 0.4})"))); },
     "this package needs ostra 0.4 or newer (this is 0.3.0).", true, true, "0.3.0"},
    {"exists without force", [](Import& t) { t.bundle_of(good_files()); }, "product 'line-a' already exists here: ",
     false, true},
    {"climbs out", [](Import& t) { t.bundle_of(with(good_files(), {"../x", "x"})); },
     "package entry escapes the product folder: '../x'"},
    {"absolute", [](Import& t) { t.bundle_of(with(good_files(), {"/x", "x"})); },
     "package entry escapes the product folder: '/x'"},
    {"through a link", [](Import& t) { t.bundle_of(with(good_files(), {"out/x", "x"})); },
     "package entry escapes the product folder: 'out/x'"},
    {"the folder itself", [](Import& t) { t.bundle_of(with(good_files(), {"models/..", "x"})); },
     "package entry escapes the product folder: 'models/..'"},
    {"backslash", [](Import& t) { t.bundle_of(with(good_files(), {"a\\b", "x"})); },
     "package entry name is not portable: 'a\\\\b'"},
    {"drive letter", [](Import& t) { t.bundle_of(with(good_files(), {"C:/x", "x"})); },
     "package entry name is not portable: 'C:/x'"},
    {"control character", [](Import& t) { t.bundle_of(with(good_files(), {"a\x01" "b", "x"})); },
     "package entry name is not portable: 'a\\x01b'"},
    {"twice", [](Import& t) { t.bundle_of(with(good_files(), {"./models//patchcore.json", "x"})); },
     "package entry appears twice: './models//patchcore.json'"},
    {"manifest twice",
     [](Import& t) {
       // libzip will not write a name twice: patch the second one in.
       auto files = good_files();
       // Made before the two manifest entries are added, so it lists the good files only.
       const std::string text = py::json_dumps(manifest_of(files));
       files.push_back({p::MANIFEST_NAME, text});
       files.push_back({"ostra-product.jsoX", text});
       fs::create_directories(t.bundle().parent_path());
       write_zip(t.bundle(), files);
       patch_bytes(t.bundle(), "ostra-product.jsoX", p::MANIFEST_NAME, 2);  // local and central
     },
     "package entry appears twice: 'ostra-product.json'"},
    {"five missing",
     [](Import& t) {
       t.bundle_of(good_files(), [](Json& m) {
         // The message names the first three in byte order: upper case sorts before lower case, so
         // B, a, b/x come first, then z, and the two-byte letter last. Digest and size are
         // fillers, as the archive holds no such files.
         for (const char* n : {"z", "b/x", "\xc3\xa9", "a", "B"}) m["files"][n] = {{"sha256", "0"}, {"size", 0}};
       });
     },
     "package is incomplete - 5 file(s) listed but not present: B, a, b/x"},
    {"one replaced",
     [](Import& t) {
       // The listed size still matches, so only the digest can give the change away.
       t.bundle_of(good_files(), [](Json& m) { m["files"]["models/patchcore.json"]["sha256"] = sha_hex("other"); });
     },
     "1 file(s) did not survive the transfer: models/patchcore.json\n        copy the package again - it "
     "was damaged on the way"},
    {"over its size",
     [](Import& t) {
       // The digest is of the first byte only: writing just that byte would pass, so the excess
       // itself must count.
       t.bundle_of(good_files(), [](Json& m) {
         m["files"]["product.json"] = {{"sha256", sha_hex("{")}, {"size", 1}};
       });
     },
     "1 file(s) did not survive the transfer: product.json\n", true, true},
    {"unlisted 100 MiB",
     [](Import& t) { t.bundle_of(good_files(), {}, {{"big.bin", std::string(100 << 20, '\0')}}); },
     "package entry is larger than allowed: 'big.bin'"},
    {"a file another entry needs as a folder",
     [](Import& t) { t.bundle_of(with(with(good_files(), {"link", "models"}), {"link/x", "y"})); },
     "package entry 'link' is a file, but entry 'link/x' needs it as a folder", true, true},
    {"a definition that is not JSON",
     [](Import& t) { t.bundle_of({{"product.json", "modules: [patchcore]"}, good_files()[1]}); },
     "the package's product.json is not valid JSON: ", true, true},
    {"more than the disk holds",
     [](Import& t) {
       // The shift needs a 64-bit operand, since 1 << 50 overflows an int. The result is
       // 1125899906842624; the expected text stops after twelve digits, leaving the last four free
       // for what the other files add.
       t.bundle_of(good_files(), [](Json& m) { m["files"]["models/patchcore.npz"]["size"] = std::uint64_t{1} << 50; });
     },
     "the package unpacks to 112589990684", true, true},
    {"not a zip", [](Import& t) { write_file(t.bundle(), "plain text\n"); }, "line-a.zip is not a readable zip file"},
    {"no manifest", [](Import& t) { fs::create_directories(t.bundle().parent_path()); write_zip(t.bundle(), good_files()); },
     "line-a.zip is not an ostra product package (no ostra-product.json inside)"},
};

// All rows run in one fixture, one after another. An exception of another type than
// PortabilityError leaves the loop, so the rows after it would not run.
TEST_F(Import, RefusalsLeaveTheArtifactsRootAsItWas) {
  for (const auto& c : REFUSALS) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's bundle, so that a row cannot pass by being judged on an older
    // archive.
    fs::remove_all(bundle().parent_path());
    c.make(*this);
    p::detail::hooks().version = [&] { return std::string(c.running); };
    // Taken anew for each row, so a bundle that is wrongly imported is blamed on its own row and
    // not on those after it.
    const auto before = snapshot(root());
    try {
      import(c.force);
      ADD_FAILURE() << "imported";
    } catch (const p::PortabilityError& e) {
      // The message is a std::string, so EXPECT_EQ compares the characters and not the pointers.
      if (c.prefix)
        EXPECT_THAT(e.what(), StartsWith(c.message));
      else
        EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(snapshot(root()), before);
  }
}

TEST_F(Import, VersionsThatPass) {
  // A requirement equal to the running version passes, as 0.3.0rc1 does on 0.3.1, both {0, 3, 1}.
  // 0.3 passes on 0.3.0 because {0, 3} sorts before {0, 3, 0}. The last four state no usable
  // requirement, so even 0.1 may import them.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"requires_ostra": "0.3"})", "0.3.0"},
      {R"({"requires_ostra": "0.3.0rc1"})", "0.3.1"},
      {R"({"requires_ostra": null})", "0.1"},
      {R"({"requires_ostra": ""})", "0.1"},
      {R"({"branches": []})", "0.1"},
      {"not json", "0.1"},
  };
  for (const auto& [json, running] : cases) {
    SCOPED_TRACE(json);
    // The init-capture copies the pointer to the literal, so the hook does not refer to the loop's
    // binding.
    p::detail::hooks().version = [r = running] { return std::string(r); };
    bundle_of(with(good_files(), meta(json)));
    // Force is needed here: line-a exists from the start, and each round fills it again.
    EXPECT_NO_THROW(import(true));
  }
  // Only the first metadata file in archive order counts.
  p::detail::hooks().version = [] { return std::string("0.2"); };
  // Running 0.2 meets the 0.1 of the first file but not the 9.9 of the second, so passing shows
  // that the second is not consulted.
  bundle_of(with(with(good_files(), {"a/vazud_meta.json", R"({"requires_ostra": "0.1"})"}),
                 meta(R"({"requires_ostra": "9.9"})")));
  EXPECT_NO_THROW(import(true));
  // The digits of each dot-separated part are joined into one number: "0rc1" gives 01, which is 1,
  // and "12b4" gives 124. A part without digits, such as "x", counts as 0. A JSON number is read
  // through its text, 0.3 as {0, 3}.
  EXPECT_EQ(p::detail::tuple(Json("0.3.0rc1")), (std::vector<std::int64_t>{0, 3, 1}));
  EXPECT_EQ(p::detail::tuple(Json("12b4.x")), (std::vector<std::int64_t>{124, 0}));
  EXPECT_EQ(p::detail::tuple(Json(0.3)), (std::vector<std::int64_t>{0, 3}));
}

TEST_F(Import, FormatOneAsARealNumberPasses) {
  // The number 1.0 equals format 1, while the text "1" is refused in the table above.
  bundle_of(good_files(), [](Json& m) { m["format"] = 1.0; });
  EXPECT_EQ(import(true), product());
}

TEST_F(Import, ForceKeepsWhatTheBundleLacksAndReplacesWhatItCarries) {
  // A relative link that stays inside the product, next to `out`, whose target is absolute and
  // outside.
  fs::create_symlink("logs/results.jsonl", product() / "history-link");
  bundle_of(good_files());
  EXPECT_EQ(import(true), product());
  EXPECT_EQ(read_file(product() / "product.json"), good_files()[0].bytes);
  EXPECT_EQ(read_file(product() / "models/patchcore.npz"), good_files()[2].bytes);
  EXPECT_EQ(read_file(product() / "logs/results.jsonl"), "old history\n");
  // read_symlink returns the stored target and throws on anything that is not a link, so a link
  // replaced by a copy of its contents would fail here.
  EXPECT_EQ(fs::read_symlink(product() / "out"), tmp_ / "outside");
  EXPECT_EQ(fs::read_symlink(product() / "history-link"), "logs/results.jsonl");
  // The iterator also reports names that begin with a dot, so a work folder left beside the
  // product would show up.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root() / "products")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"line-a"});
}

TEST_F(Import, EmptyFolderFillsWithoutForceAndDotNamesAreAccepted) {
  // An existing folder counts as a conflict only when it holds something.
  fs::create_directories(product("fresh"));
  bundle_of(with(good_files(), {"./notes.txt", "n"}));
  EXPECT_EQ(import(false, "fresh"), product("fresh"));
  EXPECT_EQ(read_file(product("fresh") / "notes.txt"), "n");
  EXPECT_EQ(read_file(product("fresh") / "product.json"), good_files()[0].bytes);
}

TEST_F(Import, SymlinkEntryBecomesAPlainFile) {
  bundle_of(good_files(), {}, {{"passwd", "/etc/passwd"}});
  // Mark the entry as a symbolic link the way Unix zip tools do (external attributes).
  int err = 0;
  // Flags of 0 open the existing archive for changing.
  zip_t* z = zip_open(bundle().c_str(), 0, &err);
  ASSERT_NE(z, nullptr);
  // A missing name gives -1. The cast turns that into an index far out of range, so the next call
  // fails and the ASSERT reports it.
  const zip_int64_t i = zip_name_locate(z, "passwd", 0);
  // The Unix mode sits in the upper 16 bits: the link type 0120000 with permissions 0777. The
  // value must be unsigned, as the shifted result does not fit a signed 32-bit int.
  ASSERT_EQ(zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                             (0120777u) << 16), 0);
  // libzip writes the change to disk only on close, so this must come before the import.
  ASSERT_EQ(zip_close(z), 0);
  import(true);
  // symlink_status does not follow links. A plain is_regular_file(path) would also accept a link
  // to the real /etc/passwd.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(product() / "passwd")));
  EXPECT_EQ(read_file(product() / "passwd"), "/etc/passwd");
}

TEST_F(Import, NulInANameNeverCutsItShort) {
  bundle_of(good_files(), {}, {{"abXcd.txt", "nul"}});
  // The explicit length 9 keeps the characters after the NUL; built from the bare literal the
  // string would end at "ab". Both names are nine bytes long, and the name stands twice in the
  // archive, in the local header and in the central directory.
  patch_bytes(bundle(), "abXcd.txt", std::string("ab\0cd.txt", 9), 2);
  // libzip hands the NUL over as a space.
  import(true);
  EXPECT_EQ(read_file(product() / "ab cd.txt"), "nul");
  // A name cut at the NUL would have landed as "ab".
  EXPECT_FALSE(fs::exists(product() / "ab"));
}

TEST_F(Import, CorruptedStoredByteFailsTheCrcAndLeavesTheProduct) {
  const std::string payload(4000, 'p');
  // The false stores the entry uncompressed, so the payload can be found and patched byte for byte
  // in the archive.
  bundle_of(with(good_files(), {"stored.bin", payload, false}));
  patch_bytes(bundle(), payload.substr(0, 16), "pppppppppppppppq");
  const auto before = snapshot(root());
  // The manifest digest would no longer match either, but the archive's own checksum is what gets
  // reported.
  EXPECT_THAT([&] { import(true); }, ::testing::ThrowsMessage<ValueError>(HasSubstr("CRC")));
  EXPECT_EQ(snapshot(root()), before);
}

TEST_F(Import, TooManyEntries) {
  // The manifest is an entry too: 100001 files and the manifest make the 100002 in the message, so
  // the limit is 100000.
  std::vector<ZipEntry> files(p::MAX_ENTRIES + 1);
  for (std::size_t i = 0; i < files.size(); ++i) files[i] = {std::to_string(i), "", false};
  fs::create_directories(bundle().parent_path());
  write_bundle(bundle(), files, manifest_of({}));
  const auto before = snapshot(root());
  EXPECT_THAT([&] { import(true); },
              ::testing::ThrowsMessage<p::PortabilityError>("package has too many entries: 100002"));
  EXPECT_EQ(snapshot(root()), before);
}

TEST_F(Import, WriteFailingPartWayLeavesTheProduct) {
  // The 3 MiB file exceeds the 1 MiB limit set below. The bundle is itself larger than that limit,
  // so it has to be written first.
  bundle_of(with(good_files(), {"models/big.bin", random_bytes(3 << 20, 5)}));
  const auto before = snapshot(root());
  // By default this signal ends the process. Ignored, it lets the write fail with EFBIG, whose
  // text is "File too large".
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only the soft limit is lowered. The hard one stays, so the process may raise the soft limit
  // again without privileges.
  small.rlim_cur = 1 << 20;
  setrlimit(RLIMIT_FSIZE, &small);
  EXPECT_THAT([&] { import(true); }, ::testing::ThrowsMessage<RuntimeError>(HasSubstr("File too large")));
  // The limit holds for the whole process, so it is restored before anything else is done. An
  // EXPECT above, unlike an ASSERT, goes on to this line even when it fails.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(snapshot(root()), before);
}

TEST_F(Import, FailureIntoARootWithoutProductsLeavesNone) {
  // A wrong digest for a file that is present, so the import is refused over its contents.
  bundle_of(good_files(), [](Json& m) { m["files"]["product.json"]["sha256"] = sha_hex("x"); });
  // One root exists but is empty; the other lacks its parent folders too.
  for (const fs::path& fresh : {tmp_ / "fresh-root", tmp_ / "no/such/root"}) {
    if (fresh.filename() == "fresh-root") fs::create_directories(fresh);
    // Covers the whole temporary folder, since a newly made `no` or `no/such` would lie outside
    // the root itself.
    const auto before = snapshot(tmp_.path());
    p::ImportOptions opt;
    opt.root = fresh;
    EXPECT_THROW(p::import_product(bundle(), opt), p::PortabilityError);
    EXPECT_EQ(snapshot(tmp_.path()), before) << fresh;
  }
}

TEST_F(Import, UnusableProductIdsAreRefusedBeforeAnythingIsWritten) {
  // The empty id is tried only through the manifest; the other two also as the id the caller
  // passes. The snapshot covers the whole temporary folder because ".." and "a/b" could lead to
  // places other than a product's own folder.
  for (const char* id : {"", "..", "a/b"}) {
    SCOPED_TRACE(id);
    bundle_of(good_files(), [&](Json& m) { m["product_id"] = id; });
    const auto before = snapshot(tmp_.path());
    EXPECT_THROW(import(), ValueError);
    if (*id) EXPECT_THROW(import(false, std::string(id)), ValueError);
    EXPECT_EQ(snapshot(tmp_.path()), before);
  }
}

// The definition check the caller passes judges the bundle's product.json before anything is
// written, under the id it will have.
TEST_F(Import, TheDefinitionCheckRefusesBeforeAnythingIsWritten) {
  bundle_of(good_files());
  const auto before = snapshot(root());
  p::ImportOptions opt;
  opt.root = root();
  opt.force = true;
  opt.product_id = "line-b";
  std::string judged;
  // Notes what it was given before it throws, so the test can tell that the check ran and with
  // which arguments.
  opt.check_definition = [&](const std::string& id, const Json& def) {
    judged = id + " " + def.dump();
    throw ValueError("product 'line-b': unknown module 'patchcore' (known: anomaly)");
  };
  // The ValueError from the check comes out as a PortabilityError that carries its text.
  EXPECT_THAT([&] { p::import_product(bundle(), opt); },
              ::testing::ThrowsMessage<p::PortabilityError>(
                  "the package's product.json is refused: product 'line-b': unknown module 'patchcore' (known: "
                  "anomaly)\n        nothing was imported"));
  // The id is line-b from the options, not the line-a of the bundle. The dump has no spaces
  // because the check receives parsed JSON, not the file's text.
  EXPECT_EQ(judged, R"(line-b {"modules":["patchcore"]})");
  EXPECT_EQ(snapshot(root()), before);
  // With a check that accepts, the same bundle and options go through, so the refusal above came
  // from the check alone.
  opt.check_definition = [](const std::string&, const Json&) {};
  EXPECT_EQ(p::import_product(bundle(), opt), product("line-b"));
}

TEST(DiskRoom, TheReserveIsTheLargerOfAFloorAndAShare) {
  // The share is one twentieth: 5 GiB of a 100 GiB disk. For 1 MiB that is only about 51 KiB, so
  // the floor applies.
  EXPECT_EQ(p::detail::disk_reserve(1 << 20), p::IMPORT_RESERVE_MIN);
  EXPECT_EQ(p::detail::disk_reserve(std::uint64_t{100} << 30), std::uint64_t{5} << 30);
  TempDir tmp;
  // The path does not exist yet, so the room is measured at the nearest folder that does; the
  // message below names that folder.
  EXPECT_NO_THROW(p::detail::check_room(tmp / "not/yet", 1));
  try {
    p::detail::check_room(tmp / "not/yet", std::uint64_t{1} << 60);
    ADD_FAILURE() << "an exabyte fitted";
  } catch (const p::InsufficientSpace& e) {
    EXPECT_THAT(e.what(), HasSubstr("the package unpacks to 1152921504606846976 bytes, but the artifacts disk at " +
                                    tmp.path().string() + " has "));
    EXPECT_THAT(e.what(), HasSubstr(" are kept for the line's history"));
  }
}

// Returns void because ASSERT macros need it; a failure leaves only this helper, not the calling
// test. It sets access and modification time to whole seconds, and on a link changes the link
// itself.
void set_mtime(const fs::path& p, double epoch_s) {
  const timespec times[2] = {{static_cast<time_t>(epoch_s), 0}, {static_cast<time_t>(epoch_s), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// What killed imports and exports leave goes when it is older than the process; anything newer
// (work in progress) and every ordinary file stays.
TEST(Leftovers, OnlyOldWorkFilesOfImportsAndExportsGo) {
  TempDir tmp;
  const fs::path root = tmp / "art";
  // Six pieces of work, four single files and two folders with a file inside.
  const std::vector<std::string> old_work = {
      ".transfer/.import.zip.tmp-12-0", ".transfer/.export.zip.tmp-12-1", "products/.import-0123abcd/models/x.npz",
      "products/.line-a.tmp-12-3/product.json", "products/line-a/.product.json.tmp-12-4",
      "products/line-a/good/.shot_1.png.tmp-12-5"};
  // Two of these are aged below as well: the one in logs, which has the form of a work file, and
  // .hidden. They must stay for their place and name, not for being new.
  const std::vector<std::string> kept = {
      "products/line-a/product.json", "products/line-a/good/shot_1.png", "products/line-a/logs/.x.tmp-1-1",
      "products/line-a/models/a.tmp-1", "products/.hidden/readme"};
  for (const auto& f : old_work) write_file(root / f, "x");
  for (const auto& f : kept) write_file(root / f, "x");
  // These two have the names of work files and differ from the old ones by age alone.
  write_file(root / ".transfer/.import.zip.tmp-99-0", "in progress");
  write_file(root / "products/.import-fresh/product.json", "in progress");
  const double now = static_cast<double>(std::time(nullptr));
  // Ageing comes after all the writing, since creating something in a folder renews that folder's
  // time. For the two work folders only the folder is aged; the files inside stay new, so the
  // folder's own time decides.
  for (const char* top : {".transfer/.import.zip.tmp-12-0", ".transfer/.export.zip.tmp-12-1", "products/.import-0123abcd",
                          "products/.line-a.tmp-12-3", "products/line-a/.product.json.tmp-12-4",
                          "products/line-a/good/.shot_1.png.tmp-12-5", "products/line-a/logs/.x.tmp-1-1",
                          "products/.hidden"})
    set_mtime(root / top, now - 3600);
  // The cut-off lies between the aged items, an hour old, and those just written. A folder counts
  // once, whatever it holds.
  EXPECT_EQ(p::remove_leftovers(root, now - 60), 6u);
  for (const auto& f : old_work) EXPECT_FALSE(fs::exists(root / f)) << f;
  // The loop above looks only for the file inside; this makes sure the folder went too.
  EXPECT_FALSE(fs::exists(root / "products/.import-0123abcd"));
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(root / f)) << f;
  EXPECT_TRUE(fs::exists(root / ".transfer/.import.zip.tmp-99-0"));
  EXPECT_TRUE(fs::exists(root / "products/.import-fresh/product.json"));
  EXPECT_EQ(p::remove_leftovers(root, now - 60), 0u);
  // A root that does not exist gives 0 and no exception.
  EXPECT_EQ(p::remove_leftovers(tmp / "no-such-root", now), 0u);
  // `now` is cut to whole seconds, so a process started within the same second may lie a fraction
  // after it.
  EXPECT_LE(p::process_started_at(), now + 1);
  EXPECT_GT(p::process_started_at(), now - 24 * 3600.0);
}

}  // namespace
}  // namespace ostra::test::bundles
