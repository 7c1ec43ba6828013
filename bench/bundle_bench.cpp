// Product bundle benchmarks, as ratios against baselines measured in the same run on the same
// product (one large weights-like file and 2,000 small JSON files; 1 GiB, or 64 MiB with
// --quick or OSTRA_BUNDLE_BENCH_MIB=<n>):
//  1. export_product beside SHA-256 + zlib deflate of every file in 1 MiB blocks: <= 1.3.
//  2. import_product beside libzip inflate + SHA-256 of every entry: <= 1.3.
//  3. peek beside a bare libzip open + manifest read: <= 1.5.
//  4. Growth of the peak resident memory during an export and during an import: <= 64 MiB.
// Exits 1 when a gate fails. Files live in a temporary folder (OSTRA_BENCH_DIR overrides it).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <zip.h>
#include <zlib.h>

#include "ostra/portability.h"
#include "ostra/weights/sha256.h"
#include "bench_util.h"

namespace fs = std::filesystem;
namespace p = ostra::portability;
using Clock = std::chrono::steady_clock;
using ostra::bench::best_seconds;
using ostra::bench::status_kib;

namespace {

constexpr std::size_t BLOCK = 1 << 20;
constexpr int SMALL_FILES = 2000;
constexpr std::size_t SMALL_SIZE = 4096;

// Float32 values of a narrow normal-like spread: the sign and exponent bytes repeat, the
// mantissa does not, so deflate saves a little, as on trained weights.
void make_weights(const fs::path& path, std::size_t bytes) {
  std::vector<float> block(BLOCK / sizeof(float));
  unsigned x = 12345;
  std::ofstream out(path, std::ios::binary);
  for (std::size_t done = 0; done < bytes; done += BLOCK) {
    for (auto& v : block) {
      x = x * 1664525u + 1013904223u;
      const float u = static_cast<float>(x >> 8) / 16777216.0f;
      v = (u - 0.5f) * (u - 0.5f) * 0.2f;
    }
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(BLOCK, bytes - done)));
  }
}

void make_product(const fs::path& dir, std::size_t total) {
  fs::create_directories(dir / "models");
  fs::create_directories(dir / "logs");
  std::ofstream(dir / "product.json") << R"({"modules": ["patchcore"]})";
  for (int i = 0; i < SMALL_FILES; ++i) {
    std::string text = "{\"index\": " + std::to_string(i) + ", \"scores\": [";
    while (text.size() < SMALL_SIZE - 16) text += std::to_string((i * 7919 + text.size()) % 1000) + ", ";
    text += "0]}\n";
    std::ofstream(dir / "logs" / ("r" + std::to_string(i) + ".json"), std::ios::binary) << text;
  }
  make_weights(dir / "models/patchcore.npz", total - SMALL_FILES * SMALL_SIZE);
}

// SHA-256 and raw deflate (the export's settings: level 6, libzip's memory level, no header)
// of every file.
void hash_and_deflate(const std::vector<fs::path>& files) {
  std::vector<char> in(BLOCK);
  std::vector<unsigned char> out(BLOCK + BLOCK / 8 + 1024);
  for (const auto& f : files) {
    ostra::weights::detail::Sha256 digest;
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, MAX_MEM_LEVEL, Z_DEFAULT_STRATEGY);
    std::FILE* fp = std::fopen(f.c_str(), "rb");
    std::size_t n;
    do {
      n = std::fread(in.data(), 1, in.size(), fp);
      digest.update(in.data(), n);
      z.next_in = reinterpret_cast<unsigned char*>(in.data());
      z.avail_in = static_cast<unsigned>(n);
      do {
        z.next_out = out.data();
        z.avail_out = static_cast<unsigned>(out.size());
        deflate(&z, n == 0 ? Z_FINISH : Z_NO_FLUSH);
      } while (z.avail_out == 0);
    } while (n > 0);
    std::fclose(fp);
    deflateEnd(&z);
    benchmark::DoNotOptimize(digest.hex_digest());
  }
}

// libzip inflate + SHA-256 of every entry.
void inflate_and_hash(const fs::path& bundle) {
  int err = 0;
  zip_t* z = zip_open(bundle.c_str(), ZIP_RDONLY, &err);
  std::vector<char> buf(BLOCK);
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    ostra::weights::detail::Sha256 digest;
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    zip_int64_t n;
    while ((n = zip_fread(f, buf.data(), buf.size())) > 0) digest.update(buf.data(), static_cast<std::size_t>(n));
    zip_fclose(f);
    benchmark::DoNotOptimize(digest.hex_digest());
  }
  zip_discard(z);
}

std::string bare_manifest(const fs::path& bundle) {
  int err = 0;
  zip_t* z = zip_open(bundle.c_str(), ZIP_RDONLY, &err);
  const zip_int64_t i = zip_name_locate(z, p::MANIFEST_NAME, 0);
  zip_stat_t st;
  zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
  std::string text(st.size, '\0');
  zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
  zip_fread(f, text.data(), text.size());
  zip_fclose(f);
  zip_discard(z);
  return text;
}


// Peak resident growth, in MiB, while `fn` runs.
template <typename Fn>
double peak_growth_mib(Fn fn) {
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
  const long before = status_kib("VmRSS:");
  fn();
  return static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
}

bool gate(const char* what, double ratio, double limit) {
  const bool ok = ratio <= limit;
  std::printf("  %-34s ratio %.3f (limit %.2f) %s\n", what, ratio, limit, ok ? "ok" : "FAILED");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::size_t mib = 1024;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--quick") == 0) mib = 64;
  if (const char* m = std::getenv("OSTRA_BUNDLE_BENCH_MIB")) mib = std::strtoul(m, nullptr, 10);
  const char* env = std::getenv("OSTRA_BENCH_DIR");
  const fs::path dir = fs::path(env ? env : fs::temp_directory_path().string()) /
                       ("ostra-bundle-bench-" + std::to_string(::getpid()));
  const fs::path root = dir / "art";
  const fs::path bundle = dir / "line-a.zip";
  make_product(root / "products/line-a", mib << 20);
  const auto files = p::detail::collect(root / "products/line-a", false);
  const int rounds = mib > 256 ? 2 : 3;
  std::printf("product: %zu MiB in %zu files; best of %d rounds\n", mib, files.size(), rounds);

  hash_and_deflate(files);  // warms the page cache
  const double base_export = best_seconds(rounds, [&] { hash_and_deflate(files); });
  const double export_s = best_seconds(rounds, [&] { p::export_product("line-a", bundle, false, root); });
  std::printf("export: %.2f s (%.0f MiB/s); SHA-256 + deflate: %.2f s\n", export_s, mib / export_s, base_export);

  const double base_import = best_seconds(rounds, [&] { inflate_and_hash(bundle); });
  int n = 0;
  double import_s = 1e300;
  for (int r = 0; r < rounds; ++r) {
    p::ImportOptions opt;
    opt.root = root;
    opt.product_id = "copy" + std::to_string(n++);
    const auto t0 = Clock::now();
    const fs::path folder = p::import_product(bundle, opt);
    import_s = std::min(import_s, std::chrono::duration<double>(Clock::now() - t0).count());
    fs::remove_all(folder);
  }
  std::printf("import: %.2f s (%.0f MiB/s); inflate + SHA-256: %.2f s\n", import_s, mib / import_s, base_import);

  const int peeks = 30;
  const double base_peek = best_seconds(peeks, [&] { benchmark::DoNotOptimize(bare_manifest(bundle)); });
  const double peek_s = best_seconds(peeks, [&] { benchmark::DoNotOptimize(p::peek(bundle)); });
  std::printf("peek: %.2f ms; bare open + manifest read: %.2f ms\n", peek_s * 1e3, base_peek * 1e3);

  const double export_mem = peak_growth_mib([&] { p::export_product("line-a", bundle, false, root); });
  const double import_mem = peak_growth_mib([&] {
    p::ImportOptions opt;
    opt.root = root;
    opt.product_id = "copy-mem";
    fs::remove_all(p::import_product(bundle, opt));
  });
  std::printf("peak resident growth: export %.1f MiB, import %.1f MiB\n", export_mem, import_mem);

  bool ok = true;
  ok &= gate("export / (SHA-256 + deflate)", export_s / base_export, 1.3);
  ok &= gate("import / (inflate + SHA-256)", import_s / base_import, 1.3);
  ok &= gate("peek / (open + manifest read)", peek_s / base_peek, 1.5);
  ok &= gate("export memory growth / 64 MiB", export_mem / 64.0, 1.0);
  ok &= gate("import memory growth / 64 MiB", import_mem / 64.0, 1.0);
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
