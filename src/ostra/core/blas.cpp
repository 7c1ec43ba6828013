#include "ostra/core/blas.h"

#include <sched.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <cblas.h>

#include "ostra/core/logging.h"

namespace ostra::blas {
namespace {

std::once_flag g_configured;

// The cores the scheduler lets this process use (a container or taskset may allow fewer than
// the machine has).
int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void configure_once() {
  auto log = get_logger("ostra.blas");
  int n = usable_cores();
  const char* source = "";
  if (const char* env = std::getenv(THREADS_ENV); env != nullptr && *env != '\0') {
    const std::string_view text(env);
    int v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && end == text.data() + text.size() && v >= 1) {
      n = v;
      source = THREADS_ENV;
    } else {
      log->warn("{}={} is not a whole number from 1 up; using {} threads, one per core", THREADS_ENV, text, n);
    }
  }
  openblas_set_num_threads(n);
  std::string_view version(OPENBLAS_VERSION);  // " OpenBLAS 0.3.21 "
  while (!version.empty() && version.front() == ' ') version.remove_prefix(1);
  while (!version.empty() && version.back() == ' ') version.remove_suffix(1);
  log->info("{} ({} kernels): {} threads ({})", version, openblas_get_corename(), openblas_get_num_threads(),
            source == THREADS_ENV ? std::string(THREADS_ENV) : "one per core");
}

}  // namespace

int configure_threads() noexcept {
  try {
    std::call_once(g_configured, configure_once);
  } catch (...) {
    // Only the log line can fail; OpenBLAS keeps the count it started with.
  }
  return openblas_get_num_threads();
}

int set_threads(int n) noexcept {
  configure_threads();
  openblas_set_num_threads(std::max(1, n));
  return openblas_get_num_threads();
}

int threads() noexcept { return configure_threads(); }

void gemm_abt(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float beta,
              float* c, int ldc) noexcept {
  assert(m >= 1 && n >= 1 && k >= 1 && lda >= k && ldb >= k && ldc >= n);
  configure_threads();
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

}  // namespace ostra::blas
