// Weights benchmarks, as ratios against baselines measured in the same run:
//  1. verify() throughput beside a plain OpenSSL EVP SHA-256 loop over the same file (the work
//     sha256sum does); the ratio should be at least 0.9.
//  2. Placing a 1 GiB local file (copy, verify, rename): growth of the peak resident memory,
//     which must stay under 16 MiB whatever the file size.
// Files live in a temporary folder (OSTRA_BENCH_DIR overrides it) and are removed at the end.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "ostra/weights.h"
#include "bench_util.h"

namespace fs = std::filesystem;
namespace w = ostra::weights;
using Clock = std::chrono::steady_clock;
using ostra::bench::best_seconds;
using ostra::bench::status_kib;

namespace {

void make_file(const fs::path& p, std::size_t bytes) {
  std::vector<char> block(1 << 20);
  unsigned x = 12345;
  for (auto& c : block) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
  std::ofstream out(p, std::ios::binary);
  for (std::size_t done = 0; done < bytes; done += block.size()) {
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
  }
}

std::string evp_sha256(const fs::path& p) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::FILE* f = std::fopen(p.c_str(), "rb");
  std::vector<char> buf(1 << 20);
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) EVP_DigestUpdate(ctx, buf.data(), n);
  std::fclose(f);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    s += hex[md[i] >> 4];
    s += hex[md[i] & 15];
  }
  return s;
}


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* env = std::getenv("OSTRA_BENCH_DIR");
  const fs::path dir = fs::path(env ? env : fs::temp_directory_path().string()) /
                       ("ostra-weights-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  // 1. Hash throughput.
  const std::size_t hash_bytes = 512u << 20;
  const fs::path hf = dir / "hash.bin";
  make_file(hf, hash_bytes);
  const std::string digest = evp_sha256(hf);  // also warms the page cache
  const double base = best_seconds(3, [&] { benchmark::DoNotOptimize(evp_sha256(hf)); });
  const double ours = best_seconds(3, [&] { w::verify(hf, digest, static_cast<std::int64_t>(hash_bytes)); });
  const double mib = static_cast<double>(hash_bytes) / 1048576.0;
  std::printf("verify: %.0f MiB/s, OpenSSL EVP baseline: %.0f MiB/s, ratio %.3f (target >= 0.9)\n",
              mib / ours, mib / base, base / ours);
  fs::remove(hf);

  // 2. Memory while placing a 1 GiB local file.
  const std::size_t big = 1u << 30;
  const fs::path src = dir / "big.src";
  make_file(src, big);
  const std::string big_digest = evp_sha256(src);
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // resets the peak resident size to the current one
  }
  const long rss_before = status_kib("VmRSS:");
  const auto t0 = Clock::now();
  w::detail::place(w::detail::url_opener("file://" + src.string()), dir / "out" / "big.bin",
                   big_digest, static_cast<std::int64_t>(big), {});
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const long peak = status_kib("VmHWM:");
  std::printf("place 1 GiB: %.1f s, peak resident growth %.1f MiB (limit 16 MiB)\n", secs,
              static_cast<double>(peak - rss_before) / 1024.0);
  fs::remove_all(dir);
  return 0;
}
