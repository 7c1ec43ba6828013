#include "ostra/core/blas.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <cblas.h>

#include "ostra/core/logging.h"

namespace ostra::blas {
namespace {

// The cores the scheduler lets this process use (a container or taskset may allow fewer than
// the machine has).
int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

using Job = void (*)(void*, int, int) noexcept;

// The product workers: threads() - 1 threads started once and kept (the object is never
// destroyed, so a product may still run while the process's statics are torn down).
class Workers {
 public:
  explicit Workers(int threads) {
    threads_.reserve(static_cast<std::size_t>(std::max(0, threads - 1)));
    for (int w = 1; w < threads; ++w) threads_.emplace_back([this, w] { loop(w); });
  }

  int capacity() const { return static_cast<int>(threads_.size()) + 1; }

  void run(Job fn, void* context, int workers) {
    std::lock_guard<std::mutex> one_job(job_mutex_);
    workers = std::clamp(workers, 1, capacity());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fn_ = fn;
      context_ = context;
      workers_ = workers;
      pending_ = workers - 1;
      ++generation_;
    }
    if (workers > 1) wake_.notify_all();
    fn(context, 0, workers);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
  }

 private:
  void loop(int w) {
    std::uint64_t seen = 0;
    for (;;) {
      Job fn = nullptr;
      void* context = nullptr;
      int workers = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        if (w >= workers_) continue;  // not taking part in this job
        fn = fn_;
        context = context_;
        workers = workers_;
      }
      fn(context, w, workers);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        --pending_;
        assert(pending_ >= 0);
      }
      done_.notify_one();
    }
  }

  std::mutex job_mutex_;  // held for a whole job: one job at a time

  std::mutex mutex_;
  std::condition_variable wake_;  // a new job
  std::condition_variable done_;  // a worker finished its part
  // Guarded by mutex_.
  Job fn_ = nullptr;
  void* context_ = nullptr;
  int workers_ = 0;
  int pending_ = 0;  // workers still running the current job, caller excluded
  std::uint64_t generation_ = 0;

  // Constant after construction. Never joined: the workers live as long as the process.
  std::vector<std::thread> threads_;
};

struct State {
  std::atomic<int> threads{1};
  std::unique_ptr<Workers> workers;  // set once, with `threads`
};

State& state() {
  static State* s = [] {
    auto* st = new State();  // never destroyed: workers may be in use while statics are torn down
    auto log = get_logger("ostra.blas");
    int n = usable_cores();
    bool from_env = false;
    if (const char* env = std::getenv(THREADS_ENV); env != nullptr && *env != '\0') {
      const std::string_view text(env);
      int v = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && end == text.data() + text.size() && v >= 1) {
        n = v;
        from_env = true;
      } else {
        log->warn("{}={} is not a whole number from 1 up; using {} threads, one per core", THREADS_ENV, text, n);
      }
    }
    // Our workers split the products; OpenBLAS's own pool would only fork and join inside each tile.
    openblas_set_num_threads(1);
    st->threads = n;
    st->workers = std::make_unique<Workers>(n);
    std::string_view version(OPENBLAS_VERSION);  // " OpenBLAS 0.3.21 "
    while (!version.empty() && version.front() == ' ') version.remove_prefix(1);
    while (!version.empty() && version.back() == ' ') version.remove_suffix(1);
    log->info("{} ({} kernels): products on {} threads ({})", version, openblas_get_corename(), n,
              from_env ? std::string(THREADS_ENV) : std::string("one per core"));
    return st;
  }();
  return *s;
}

}  // namespace

int threads() noexcept { return state().threads.load(); }

int set_threads(int n) noexcept {
  State& s = state();
  s.threads = std::clamp(n, 1, s.workers->capacity());
  return s.threads.load();
}

void run_on_workers(Job fn, void* context) noexcept {
  State& s = state();
  s.workers->run(fn, context, s.threads.load());
}

void gemm_abt(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float beta,
              float* c, int ldc) noexcept {
  assert(m >= 1 && n >= 1 && k >= 1 && lda >= k && ldb >= k && ldc >= n);
  state();  // OpenBLAS held to one thread before the first product
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void gemm_abt_on_openblas_pool(int threads, int m, int n, int k, float alpha, const float* a, int lda,
                               const float* b, int ldb, float beta, float* c, int ldc) noexcept {
  state();
  openblas_set_num_threads(std::max(1, threads));
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  openblas_set_num_threads(1);
}

}  // namespace ostra::blas
