// Shared pieces of the bundle tests: a generated product, a tree snapshot that shows any change
// byte for byte, and a zip writer for hand-made bundles.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include "ostra/core/json.h"
#include "ostra/core/pyfmt.h"
#include "ostra/portability.h"
#include "ostra/weights/sha256.h"
#include "support/support.h"

namespace ostra::test::bundles {

namespace fs = std::filesystem;
namespace p = ostra::portability;

inline std::string random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

inline std::string sha_hex(const std::string& bytes) {
  ostra::weights::detail::Sha256 d;
  d.update(bytes.data(), bytes.size());
  return d.hex_digest();
}

// Every entry below `root` (links not followed): "f:" + content, "d", or "l:" + target; with
// the mode bits of files and folders.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    const std::string mode = " " + std::to_string(st.st_mode & 07777);
    if (it->is_symlink()) {
      out[rel] = "l:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "d" + mode;
    } else {
      out[rel] = "f" + mode + ":" + read_file(it->path());
    }
  }
  return out;
}

// The product every round trip uses: each kind of content a product folder holds.
// Files that travel without images, and those that need them, are listed by the caller's check.
inline void make_product(const fs::path& dir) {
  write_file(dir / "product.json", R"({"modules": ["patchcore", {"type": "barcode"}]})");
  write_file(dir / "models/patchcore.json", R"({"threshold": 0.5})");
  write_file(dir / "models/patchcore.npz", random_bytes(300000, 1));  // incompressible
  write_file(dir / "logs/results.jsonl", std::string(5000, 'r') + "\n");
  write_file(dir / "logs/1700000000000_ng.jpg", random_bytes(2000, 2));
  write_file(dir / "vazud/vazud_meta.json", R"({"requires_ostra": "0.1.0", "branches": ["logical"]})");
  write_file(dir / "good/a.png", "good");
  write_file(dir / "ng/b.png", "ng");
  write_file(dir / "regions/r1/good/x.png", "region good");
  write_file(dir / "images/c.png", "img");
  write_file(dir / "samples/d.png", "sample");
  write_file(dir / "_train/cache.bin", "cache");
  write_file(dir / "Images/kept.png", "capital I travels");
  write_file(dir / "good.png", "a file named good.png travels");
  write_file(dir / ".hidden", "dot file");
  write_file(dir / "\xea\xb2\x80\xec\x82\xac/\xea\xb2\xb0\xea\xb3\xbc.txt", "non-ascii");  // 검사/결과.txt
  write_file(dir / "a/b", "slash");
  write_file(dir / "a-b", "hyphen");
  write_file(dir / "blank.txt", "");
  fs::create_directories(dir / "empty");
  fs::create_symlink("/etc/passwd", dir / "passwd-link");
}

// Export order of make_product's travelling files without images, component by component.
inline const std::vector<std::string>& exported_without_images() {
  static const std::vector<std::string> names = {
      ".hidden", "Images/kept.png", "a/b", "a-b", "blank.txt", "good.png",
      "logs/1700000000000_ng.jpg", "logs/results.jsonl", "models/patchcore.json",
      "models/patchcore.npz", "product.json", "vazud/vazud_meta.json",
      "\xea\xb2\x80\xec\x82\xac/\xea\xb2\xb0\xea\xb3\xbc.txt"};
  return names;
}

struct ZipEntry {
  std::string name;
  std::string bytes;
  bool deflate = true;
};

// Writes `entries` in order as a zip file with libzip.
inline void write_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr) << err;
  for (const auto& e : entries) {
    zip_source_t* s = zip_source_buffer(z, e.bytes.data(), e.bytes.size(), 0);
    // Encoding guessed: UTF-8 names get their flag, others (control characters) are stored raw.
    const zip_int64_t i = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_GUESS);
    ASSERT_GE(i, 0) << e.name << ": " << zip_strerror(z);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

// The manifest listing `files` as they stand.
inline Json manifest_of(const std::vector<ZipEntry>& files, const std::string& product_id = "line-a") {
  Json m = Json::object();
  m["format"] = 1;
  m["ostra"] = "0.1.0";
  m["product_id"] = product_id;
  m["with_images"] = false;
  m["files"] = Json::object();
  for (const auto& f : files) {
    if (!f.name.empty() && f.name.back() == '/') continue;
    m["files"][f.name] = Json{{"sha256", sha_hex(f.bytes)}, {"size", f.bytes.size()}};
  }
  return m;
}

// A bundle of `files` with `manifest` as its last entry.
inline void write_bundle(const fs::path& path, std::vector<ZipEntry> files, const Json& manifest) {
  files.push_back({p::MANIFEST_NAME, py::json_dumps(manifest)});
  write_zip(path, files);
}

// Replaces the first `from` in the file's bytes by `to` (same length).
inline void patch_bytes(const fs::path& path, const std::string& from, const std::string& to, int times = 1) {
  std::string bytes = read_file(path);
  for (int i = 0; i < times; ++i) {
    const auto at = bytes.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    bytes.replace(at, from.size(), to);
  }
  write_file(path, bytes);
}

// Restores the test seams after each test.
class HooksReset {
 public:
  ~HooksReset() { p::detail::hooks() = {}; }
};

}  // namespace ostra::test::bundles
