// PatchCore's scoring step (the nearest-neighbour search of a frame's patches in the prepared
// memory bank) against its floors, measured in the same run, at two sizes: 1,024 patches x
// 8,000 bank rows x 384 (one 448-pixel DINOv2-S frame, the largest default coreset) and
// 4,096 x 16,000 x 384:
//   - vs the product alone: one cblas_sgemm of the same two matrices into a full N x M result on
//     OpenBLAS's own pool with as many threads as the search uses (blas::gemm_abt_on_openblas_pool
//     passes straight to it; target <= 1.3);
//   - vs numpy doing the same step on OpenBLAS (bench/patchcore_nn_numpy.py in a /usr/bin/python3
//     child that times itself and prints its median; target <= 1.0);
//   - heap allocations per frame once the first frame has run, every thread counted through
//     the malloc family replaced in this program (target 0).
// Each round times both C++ sides alternately, then starts the numpy child; medians over all
// rounds are compared.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ostra/core/blas.h"
#include "ostra/core/npy.h"
#include "ostra/core/subprocess.h"
#include "ostra/inspection/modules/patchcore/nearest.h"

#include "bench_util.h"

// Every heap allocation of the process, on any thread: glibc's allocator entry points replaced
// here count, then forward to glibc's own. operator new of libstdc++ and cv::fastMalloc reach
// them too (checked at start-up).
namespace {
std::atomic<long long> g_allocations{0};
}

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
void* memalign(std::size_t align, std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(align, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = __libc_memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) { __libc_free(p); }
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int WIDTH = 384;

struct Size {
  int patches, bank, rounds, reps;
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void write_npy(const fs::path& path, const cv::Mat& m) {
  const std::string bytes = ostra::npy::to_npy(m);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

// One numpy child: its own median of `reps` steps, in ms; 0 when it could not run.
double numpy_round(const fs::path& p, const fs::path& b, int reps) {
  ostra::ChildOptions o;
  o.argv = {"/usr/bin/python3", std::string(OSTRA_SOURCE_DIR) + "/bench/patchcore_nn_numpy.py", p.string(), b.string(),
            std::to_string(reps)};
  o.env = ostra::EnvMap{{"OPENBLAS_NUM_THREADS", std::to_string(ostra::blas::threads())}, {"PATH", "/usr/bin:/bin"}};
  try {
    ostra::ChildProcess child(o);
    std::string last;
    while (auto line = child.read_line()) last = *line;
    if (child.wait() != 0) {
      std::fprintf(stderr, "numpy child failed: %s\n", last.c_str());
      return 0;
    }
    return std::atof(last.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "numpy child could not run: %s\n", e.what());
    return 0;
  }
}

void run(const Size& s, const fs::path& dir) {
  cv::Mat patches(s.patches, WIDTH, CV_32F), bank(s.bank, WIDTH, CV_32F);
  cv::RNG(1).fill(patches, cv::RNG::NORMAL, 0.5, 1.0);
  cv::RNG(2).fill(bank, cv::RNG::NORMAL, 0.5, 1.0);
  const fs::path pf = dir / "patches.npy", bf = dir / "bank.npy";
  write_npy(pf, patches);
  write_npy(bf, bank);

  const ostra::patchcore::EuclideanBank prepared(bank);
  cv::Mat out;
  std::vector<float> product(static_cast<std::size_t>(s.patches) * s.bank);
  auto step = [&] { ostra::patchcore::nearest_distances(patches, prepared, out); };
  auto gemm = [&] {
    ostra::blas::gemm_abt_on_openblas_pool(ostra::blas::threads(), s.patches, s.bank, WIDTH, -2.0f,
                                           patches.ptr<float>(), WIDTH, bank.ptr<float>(), WIDTH, 0.0f, product.data(),
                                           s.bank);
  };
  step();  // the first frame sizes the arena and the output
  gemm();

  const long long before = g_allocations.load();
  constexpr int COUNTED = 5;
  for (int i = 0; i < COUNTED; ++i) step();
  const double per_frame = static_cast<double>(g_allocations.load() - before) / COUNTED;

  std::vector<double> ours, floor, numpy;
  for (int r = 0; r < s.rounds; ++r) {
    for (int i = 0; i < s.reps; ++i) {
      const bool flip = (r + i) % 2 == 1;  // who goes first alternates
      for (int side = 0; side < 2; ++side) {
        const auto t0 = Clock::now();
        if ((side == 0) != flip) {
          step();
          ours.push_back(ms_since(t0));
        } else {
          gemm();
          floor.push_back(ms_since(t0));
        }
      }
    }
    if (const double n = numpy_round(pf, bf, s.reps); n > 0) numpy.push_back(n);
  }
  const double m = ostra::bench::median(ours), f = ostra::bench::median(floor), n = ostra::bench::median(numpy);
  std::printf("%d x %d x %d, %d threads each side, %d rounds x %d steps:\n", s.patches, s.bank, WIDTH,
              ostra::blas::threads(), s.rounds, s.reps);
  std::printf("  full step %.2f ms vs cblas_sgemm alone %.2f ms (medians): ratio %.2f (target <= 1.3)\n", m, f, m / f);
  if (n > 0)
    std::printf("  full step %.2f ms vs numpy %.2f ms (median of the child's medians): ratio %.2f (target <= 1.0)\n", m,
                n, m / n);
  else
    std::printf("  numpy: not measured (needs /usr/bin/python3 with numpy)\n");
  std::printf("  heap allocations per frame after the first: %.1f (target 0)\n", per_frame);
}

}  // namespace

int main() {
  {
    const long long before = g_allocations.load();
    delete new int(1);
    cv::Mat probe(64, 64, CV_32F);
    if (g_allocations.load() - before < 2) {
      std::fprintf(stderr, "the allocation counter does not see operator new or cv::Mat; figures would lie\n");
      return 1;
    }
  }
  const fs::path dir = fs::temp_directory_path() / ("ostra-nn-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  run({1024, 8000, 7, 5}, dir);
  run({4096, 16000, 5, 3}, dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
