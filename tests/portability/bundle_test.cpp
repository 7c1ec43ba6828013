// Export, reading and the round trip of product bundles, on real product folders and zip files;
// python3's zipfile as the outside reader and writer.
#include <sys/resource.h>

#include <csignal>

#include "portability/fixture.h"

namespace ostra::test::bundles {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// One archive entry as read back: name, libzip compression method number and uncompressed content.
struct ZipView {
  std::string name;
  int method;
  std::string bytes;
};

// Returns the entries in archive order, which the order checks rely on. An archive that can't be
// opened records a test failure and yields an empty list.
std::vector<ZipView> read_zip(const fs::path& path) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(z, nullptr);
  std::vector<ZipView> out;
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    // The buffer has the uncompressed size from the entry's header data, so a read returning fewer
    // bytes, or -1 on an error, fails the comparison.
    std::string bytes(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    EXPECT_EQ(zip_fread(f, bytes.data(), bytes.size()), static_cast<zip_int64_t>(bytes.size()));
    zip_fclose(f);
    out.push_back({st.name, st.comp_method, bytes});
  }
  // Closes the archive without writing anything back, which suits a handle that was only read
  // from.
  zip_discard(z);
  return out;
}

class Bundles : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so a test may alter or add to the
  // product without affecting the others.
  Bundles() { make_product(product()); }
  fs::path root() const { return tmp_.path() / "art"; }
  fs::path product(const std::string& id = "line-a") const { return root() / "products" / id; }
  // The constructor does not create the "out" folder. The refusal test depends on this: it takes
  // the folder's absence as proof that export wrote nothing.
  fs::path bundle() const { return tmp_.path() / "out" / "line-a.zip"; }

  // Checks the bundle against the folder it came from: entries in order, manifest last and
  // consistent, every entry deflated.
  void expect_bundle(const Json& manifest, const std::vector<std::string>& names) {
    const auto entries = read_zip(bundle());
    // The manifest does not list itself, hence one entry more than names. Stopping here on a
    // mismatch also keeps back() and names[i] below within bounds.
    ASSERT_EQ(entries.size(), names.size() + 1);
    EXPECT_EQ(entries.back().name, p::MANIFEST_NAME);
    EXPECT_EQ(py::json_loads(entries.back().bytes), manifest);
    std::vector<std::string> keys;
    // Collected in iteration order, because the comparison is ordered: the manifest must list the
    // files in the same sequence as the archive. "a/b" is expected before "a-b", which plain
    // sorting of the keys would reverse, so Json has to keep insertion order.
    for (auto it = manifest["files"].begin(); it != manifest["files"].end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ElementsAreArray(names));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].method, ZIP_CM_DEFLATE) << entries[i].name;
      // The last entry is the manifest. Its compression is checked like the others, but it has no
      // counterpart in names or in the product folder.
      if (i + 1 == entries.size()) break;
      EXPECT_EQ(entries[i].name, names[i]);
      EXPECT_EQ(entries[i].bytes, read_file(product() / names[i])) << names[i];
      EXPECT_EQ(manifest["files"][names[i]]["sha256"], sha_hex(entries[i].bytes)) << names[i];
      EXPECT_EQ(manifest["files"][names[i]]["size"], entries[i].bytes.size()) << names[i];
    }
  }

  TempDir tmp_;
  // Declared after tmp_ and so destroyed before it. The hooks are shared by the whole process, and
  // some tests install lambdas that refer to their own locals, so they must be cleared before the
  // next test runs.
  HooksReset reset_;
};

TEST_F(Bundles, ExportWithoutImagesCarriesEverythingButImagesTrainingCacheAndLinks) {
  // Fixes the version that export records, so the manifest can be compared with a known string.
  p::detail::hooks().version = [] { return "0.3.1"; };
  const Json m = p::export_product("line-a", bundle(), false, root());
  EXPECT_EQ(m["format"], 1);
  EXPECT_EQ(m["ostra"], "0.3.1");
  EXPECT_EQ(m["product_id"], "line-a");
  EXPECT_EQ(m["with_images"], false);
  expect_bundle(m, exported_without_images());
  EXPECT_FALSE(fs::exists(bundle().string() + ".part"));
  // The manifest text: indent 2, UTF-8 kept, no final line break.
  const std::string text = read_zip(bundle()).back().bytes;
  // The 18 characters run from the opening brace to the first space of the third line, which
  // covers the first key, the line breaks and the start of the indent together.
  EXPECT_EQ(text.substr(0, 18), "{\n  \"format\": 1,\n ");
  EXPECT_NE(text.find("\xea\xb2\x80\xec\x82\xac/"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
}

TEST_F(Bundles, ExportWithImagesCarriesEveryRegularFileButTheLink) {
  const Json m = p::export_product("line-a", bundle(), true, root());
  EXPECT_EQ(m["with_images"], true);
  std::vector<std::string> names = exported_without_images();
  for (const char* extra : {"_train/cache.bin", "good/a.png", "images/c.png", "ng/b.png",
                            "regions/r1/good/x.png", "samples/d.png"})
    names.push_back(extra);
  // Names are split into path components before sorting, since export orders by component. {"a",
  // "b"} sorts before {"a-b"} because "a" is a prefix of "a-b"; as whole strings "a-b" would come
  // first, '-' (0x2d) being less than '/' (0x2f).
  std::vector<std::vector<std::string>> keys;
  for (const auto& n : names) {
    std::vector<std::string> parts;
    for (const auto& c : fs::path(n)) parts.push_back(c.string());
    keys.push_back(parts);
  }
  std::sort(keys.begin(), keys.end());
  names.clear();
  for (const auto& k : keys) {
    fs::path joined;
    for (const auto& c : k) joined /= c;
    names.push_back(joined.generic_string());
  }
  expect_bundle(m, names);
}

TEST_F(Bundles, RoundTripUnderAnotherIdIsByteIdenticalMinusSkippedContent) {
  const Json m = p::export_product("line-a", bundle(), false, root());
  const fs::path other = tmp_.path() / "other";
  p::ImportOptions opt;
  opt.root = other;
  opt.product_id = "line-b";
  EXPECT_EQ(p::import_product(bundle(), opt), other / "products" / "line-b");
  auto imported = snapshot(other / "products" / "line-b");
  std::map<std::string, std::string> expected;
  const auto original = snapshot(product());
  for (const auto& [rel, what] : original) {
    // The first character of a snapshot value is the kind. Folders are checked separately below,
    // and the symlink is not expected to travel.
    if (what[0] != 'f') continue;
    if (std::find(exported_without_images().begin(), exported_without_images().end(), rel) ==
        exported_without_images().end())
      continue;
    // The source file's mode is replaced by the one import must give, and everything after the
    // first colon is content. A file with mode 0600, "f 384:x", becomes "f 420:x"; colons inside
    // the content are untouched.
    expected[rel] = "f 420:" + what.substr(what.find(':') + 1);  // 0644
  }
  // Folders are checked for their mode and then dropped, leaving only files for the comparison.
  // erase returns the next iterator, as the erased one can't be advanced.
  for (auto it = imported.begin(); it != imported.end();) {
    if (it->second[0] == 'd') {
      EXPECT_EQ(it->second, "d 493") << it->first;  // 0755
      it = imported.erase(it);
    } else {
      ++it;
    }
  }
  // Comparing whole maps also catches extras: an image, a training file or a link that was
  // imported would appear as an unexpected key.
  EXPECT_EQ(imported, expected);
  // Unchanged content: the definition is not rewritten for the new id; no manifest unpacked.
  EXPECT_EQ(read_file(other / "products/line-b/product.json"), read_file(product() / "product.json"));
  EXPECT_FALSE(fs::exists(other / "products/line-b" / p::MANIFEST_NAME));
  // Nothing but the product is left in products/: the working folder is gone.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(other / "products")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"line-b"});
}

TEST_F(Bundles, HistoryGrowingWhileItIsReadStillImports) {
  const fs::path history = product() / "logs/results.jsonl";
  write_file(history, std::string(3 << 20, 'h'));
  const std::string line = "{\"appended\": true}\n";
  p::detail::hooks().before_export_read = [&](const fs::path& file, std::uint64_t offset) {
    // Matches only if a read starts at exactly 1 MiB (1048576). If the export's read size changed
    // so that none did, nothing would be appended and the size check below would fail.
    if (file == history && offset == (1u << 20)) {
      std::FILE* f = std::fopen(history.c_str(), "ab");
      std::fputs(line.c_str(), f);
      std::fclose(f);
    }
  };
  const Json m = p::export_product("line-a", bundle(), false, root());
  // The appended line has 19 bytes, so the expected size is 3145728 + 19 = 3145747.
  EXPECT_EQ(m["files"]["logs/results.jsonl"]["size"], (3u << 20) + line.size());
  // The entry records what was read, not the size the file had when libzip looked at it.
  if (const auto python = debian_python("zipfile")) {
    std::string out;
    ASSERT_EQ(run_command(*python + " -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                          "assert z.testzip() is None; print(len(z.read('logs/results.jsonl')))\" " +
                              bundle().string(), &out), 0);
    EXPECT_EQ(out, std::to_string((3u << 20) + line.size()) + "\n");
  }
  p::ImportOptions opt;
  opt.root = tmp_.path() / "other";
  const fs::path dir = p::import_product(bundle(), opt);
  EXPECT_EQ(read_file(dir / "logs/results.jsonl"), read_file(history));
}

TEST_F(Bundles, ExportRefusalsComeBeforeAnythingIsWritten) {
  // Three products, each stopped by a different condition: only image content, no files at all,
  // and files without a definition.
  fs::create_directories(product("only-images") / "good");
  write_file(product("only-images") / "good/a.png", "x");
  write_file(product("no-def") / "models/m.json", "{}");
  fs::create_directories(product("empty"));
  struct Case {
    std::string id;
    std::string message;
  };
  // The order of the checks shows here: "only-images" also lacks product.json, yet without images
  // it is refused for having nothing to export.
  const Case cases[] = {
      {"nope", "no such product: nope\n        looked in " + product("nope").string()},
      {"only-images", "product 'only-images' has no files to export: " + product("only-images").string()},
      {"empty", "product 'empty' has no files to export: " + product("empty").string()},
      {"no-def",
       "product 'no-def' has no product.json - there is a trained bundle here but no product "
       "definition.\n        The receiving machine would unpack it and still not list the product."
       "\n        Create the product in the dashboard (or via the API) first, then export."},
  };
  for (const auto& c : cases) {
    try {
      p::export_product(c.id, bundle(), false, root());
      ADD_FAILURE() << c.id;
    } catch (const p::PortabilityError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Export may create the destination folder only after its checks have passed.
    EXPECT_FALSE(fs::exists(bundle().parent_path())) << c.id;
  }
  // Joined to products/, these would name the products folder itself, its parent, or a nested
  // folder instead of one product.
  for (const char* bad : {"", "..", "a/b"}) EXPECT_THROW(p::export_product(bad, bundle(), false, root()), ValueError);
  EXPECT_FALSE(fs::exists(bundle().parent_path()));
  // With images, teaching images alone are something to carry; without a definition the next
  // check stops them.
  EXPECT_THAT([&] { p::export_product("only-images", bundle(), true, root()); },
              ::testing::ThrowsMessage<p::PortabilityError>(HasSubstr("has no product.json")));
}

TEST_F(Bundles, FailedExportLeavesNoPartAndTheOldBundle) {
  p::export_product("line-a", bundle(), false, root());
  const std::string old = read_file(bundle());
  // Random bytes barely compress, so the new archive must pass the 1 MiB limit set further down.
  // The changed content also makes the final bundle differ from the old one.
  write_file(product() / "models/patchcore.npz", random_bytes(3 << 20, 9));

  // A read failure part-way through a file reaches the caller unchanged.
  p::detail::hooks().before_export_read = [](const fs::path& f, std::uint64_t offset) {
    // Offset 0 is let through, so the failure comes when part of the file has already been read.
    if (f.filename() == "patchcore.npz" && offset > 0) throw RuntimeError("injected read failure");
  };
  EXPECT_THAT([&] { p::export_product("line-a", bundle(), false, root()); },
              ::testing::ThrowsMessage<RuntimeError>(HasSubstr("injected read failure")));
  // Without this the injected failure would also end the next export, and the file-size limit
  // would never be reached.
  p::detail::hooks() = {};
  EXPECT_EQ(read_file(bundle()), old);
  // The snapshot leaves out the folder itself, so one entry means the old bundle alone, with no
  // ".part" beside it.
  EXPECT_EQ(snapshot(bundle().parent_path()).size(), 1u);

  // A write failure: the file-size limit stops the archive at 1 MiB.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays, so the process can raise the soft one
  // again without privileges. With SIGXFSZ ignored, a write past the limit fails with an error
  // instead of ending the process.
  small.rlim_cur = 1 << 20;
  setrlimit(RLIMIT_FSIZE, &small);
  EXPECT_ANY_THROW(p::export_product("line-a", bundle(), false, root()));
  // The limit applies to the whole process and has to be lifted before the later exports. The
  // macro above catches the exception, so this line is reached.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(read_file(bundle()), old);
  EXPECT_EQ(snapshot(bundle().parent_path()).size(), 1u);

  // dest being a folder: the rename fails, nothing is left beside it.
  fs::create_directories(tmp_.path() / "out/dir.zip/x");
  EXPECT_ANY_THROW(p::export_product("line-a", tmp_.path() / "out/dir.zip", false, root()));
  EXPECT_FALSE(fs::exists(tmp_.path() / "out/dir.zip.part"));

  // A second export replaces the first bundle.
  const Json m = p::export_product("line-a", bundle(), false, root());
  EXPECT_NE(read_file(bundle()), old);
  EXPECT_EQ(py::json_loads(read_zip(bundle()).back().bytes), m);
}

TEST_F(Bundles, PeekReturnsTheManifestUnjudged) {
  const ZipEntry f{"product.json", "{}"};
  fs::create_directories(bundle().parent_path());
  Json m = manifest_of({f});
  // A format other than the one export writes must come back as it stands, not be refused.
  m["format"] = 2;
  write_bundle(bundle().parent_path() / "b.zip", {f}, m);
  EXPECT_EQ(p::peek(bundle().parent_path() / "b.zip"), m);
}

TEST_F(Bundles, PeekRefusesWhatIsNoBundleNamingOnlyTheFile) {
  const fs::path dir = tmp_.path() / "in";
  write_file(dir / "text.zip", "just some text, not a zip\n");
  // A manifest name inside a subfolder does not count; it must be at the top of the archive.
  write_zip(dir / "plain.zip", {{"product.json", "{}"}, {"sub/ostra-product.json", "{}"}});
  // The manifest is stored, not deflated, so its text appears literally in the file and
  // patch_bytes can find it.
  write_zip(dir / "crc.zip", {{"product.json", "{}"}, {p::MANIFEST_NAME, "{\"format\": 1}", false}});
  // The changed text is still valid JSON of the same length, but no longer matches the CRC
  // recorded for the entry, so only the checksum can give it away.
  patch_bytes(dir / "crc.zip", "{\"format\": 1}", "{\"format\": 2}");
  write_zip(dir / "bad-json.zip", {{p::MANIFEST_NAME, "{not json"}});
  const std::pair<const char*, const char*> cases[] = {
      {"text.zip", "text.zip is not a readable zip file"},
      {"plain.zip", "plain.zip is not an ostra product package (no ostra-product.json inside)"},
      {"crc.zip", "crc.zip is not a readable zip file"},
  };
  for (const auto& [file, message] : cases) {
    try {
      p::peek(dir / file);
      ADD_FAILURE() << file;
    } catch (const p::PortabilityError& e) {
      EXPECT_EQ(std::string(e.what()), message);
      // Both searches give npos if the folder is not mentioned, or the same position if its first
      // mention is the bundle's own path. In "cannot read /t/in/text.zip" both give 12. A first
      // mention of the folder by itself, or of another file in it, makes them differ.
      EXPECT_EQ(describe(e).find(dir.string()), describe(e).find(dir.string() + "/" + file)) << describe(e);
    }
  }
  // Valid JSON of MAX_UNLISTED_SIZE + 2 bytes, so size is the only ground for refusal. The spaces
  // deflate to very little, so the limit has to apply to the unpacked size.
  write_zip(dir / "big.zip", {{p::MANIFEST_NAME, "{" + std::string(p::MAX_UNLISTED_SIZE, ' ') + "}"}});
  EXPECT_THAT([&] { p::peek(dir / "big.zip"); },
              ::testing::ThrowsMessage<p::PortabilityError>("package entry is larger than allowed: 'ostra-product.json'"));
  EXPECT_THROW(p::peek(dir / "missing.zip"), RuntimeError);
  EXPECT_THROW(p::peek(dir / "bad-json.zip"), ValueError);
}

TEST(ModulesIn, ReadsChainsAndRegions) {
  const Json def = Json::parse(R"({"modules": ["patchcore", {"type": "barcode"}, {"x": 1}, {"type": ""}, {"type": null}],
      "regions": [{"name": "r", "modules": ["patchcore", "count"]}, {"name": "s"}]})");
  // The result is sorted and without duplicates: "patchcore" occurs in the product and in region
  // "r" but is returned once. Objects whose type is missing, empty or null add nothing, nor does
  // region "s", which has no modules.
  EXPECT_EQ(p::modules_in(def), (std::vector<std::string>{"barcode", "count", "patchcore"}));
  EXPECT_TRUE(p::modules_in(Json::object()).empty());
  EXPECT_TRUE(p::modules_in(Json::parse(R"({"modules": null, "regions": null})")).empty());
  // A null list counts as empty, whereas a value of the wrong shape is an error.
  EXPECT_THROW(p::modules_in(Json::array()), TypeError);
  EXPECT_THROW(p::modules_in(Json::parse(R"({"regions": [1]})")), TypeError);
  EXPECT_THROW(p::modules_in(Json::parse(R"({"modules": [1]})")), TypeError);
}

TEST(ModulesIn, ReadsTheFolderDefinitionOrNothing) {
  TempDir tmp;
  EXPECT_TRUE(p::modules_in(tmp.path()).empty());
  write_file(tmp / "product.json", "{not json");
  EXPECT_TRUE(p::modules_in(tmp.path()).empty());
  write_file(tmp / "product.json", R"({"modules": ["vazud"], "regions": [{"modules": ["color"]}]})");
  EXPECT_EQ(p::modules_in(tmp.path()), (std::vector<std::string>{"color", "vazud"}));
  // The byte 0xff can't occur in UTF-8. Unlike the malformed JSON above, which counts as no
  // modules, undecodable text is an error.
  write_file(tmp / "product.json", "{\"modules\": [\"\xff\"]}");
  EXPECT_THROW(p::modules_in(tmp.path()), ValueError);
}

// python3's zipfile reads our bundles; a bundle it writes (folder entries, an empty and an
// incompressible file) imports.
TEST_F(Bundles, InteroperatesWithPythonZipfile) {
  const auto python = debian_python("zipfile");
  if (!python) GTEST_SKIP() << "no /usr/bin/python3";
  const Json m = p::export_product("line-a", bundle(), false, root());
  const std::string read_script =
      "import hashlib, json, sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "print(json.dumps({i.filename: [hashlib.sha256(z.read(i)).hexdigest(), i.file_size, i.compress_type]"
      " for i in z.infolist()}))\n";
  write_file(tmp_ / "read.py", read_script);
  std::string out;
  ASSERT_EQ(run_command(*python + " " + (tmp_ / "read.py").string() + " " + bundle().string(), &out), 0);
  const Json seen = Json::parse(out);
  for (auto it = m["files"].begin(); it != m["files"].end(); ++it) {
    EXPECT_EQ(seen[it.key()][0], it.value()["sha256"]) << it.key();
    EXPECT_EQ(seen[it.key()][1], it.value()["size"]) << it.key();
    // 8 is the zip format's number for deflate.
    EXPECT_EQ(seen[it.key()][2], 8) << it.key();
  }
  EXPECT_EQ(seen.size(), m["files"].size() + 1);

  // "deep/er/" has neither an entry for "deep/" nor a file below it, so import must create the
  // parents and keep an empty folder. The manifest lists only the three files, not the folder
  // entries.
  const std::string write_script =
      "import hashlib, json, os, sys, zipfile\n"
      "files = {'product.json': b'{}', 'empty.txt': b'', 'models/blob.bin': os.urandom(200000)}\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    z.writestr('models/', b'')\n"
      "    z.writestr('deep/er/', b'')\n"
      "    for n, b in files.items(): z.writestr(n, b)\n"
      "    z.writestr('ostra-product.json', json.dumps({'format': 1, 'ostra': 'py', 'product_id': 'py',"
      " 'with_images': False, 'files': {n: {'sha256': hashlib.sha256(b).hexdigest(), 'size': len(b)}"
      " for n, b in files.items()}}))\n";
  write_file(tmp_ / "write.py", write_script);
  ASSERT_EQ(run_command(*python + " " + (tmp_ / "write.py").string() + " " + (tmp_ / "py.zip").string()), 0);
  p::ImportOptions opt;
  // No product_id is set, so the product takes the id from the manifest, "py", and lands beside
  // line-a in the same root.
  opt.root = root();
  const fs::path dir = p::import_product(tmp_ / "py.zip", opt);
  EXPECT_EQ(dir, product("py"));
  EXPECT_TRUE(fs::is_directory(dir / "deep/er"));
  EXPECT_EQ(read_file(dir / "empty.txt"), "");
  // The content is random on each run, so the test can compare only its size; 200000 is the length
  // requested in the script.
  EXPECT_EQ(fs::file_size(dir / "models/blob.bin"), 200000u);
}

}  // namespace
}  // namespace ostra::test::bundles
