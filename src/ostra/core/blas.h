// The process's one door to OpenBLAS (Debian's pthread build): the single-precision matrix
// product the nearest-neighbour kernels are built on, and the threads that run such products in
// parallel. This is the only file that includes cblas.h. Every function may be called from any
// thread.
//
// Threads: the count is set once, at the first use, to every core this process may run on, or
// to $OSTRA_BLAS_THREADS, and logged ("ostra.blas"). Products are split by their callers into
// tiles that run on our own workers (run_on_workers), each tile one single-threaded OpenBLAS
// call; OpenBLAS's own pool is held to one thread. Why: a search calls the product once per tile
// of bank rows, and every multi-threaded OpenBLAS call is a fork and join of a pool whose idle
// threads spin on sched_yield. Measured on 8 cores beside other work (1,024 patches x 8,000 bank
// rows x 384): tiles of 1,024 bank rows on OpenBLAS's 8 threads took 2.5 times the one whole
// product, tiles of 256 rows 4 times; the same tiles handed out to our 8 workers one by one, each
// on one OpenBLAS thread, took 0.83 to 0.94 times the whole product on OpenBLAS's pool. Our workers meet
// once per search and block (no spinning) between searches, so they take no core from ONNX
// Runtime's intra-op pool, which runs the backbone just before. That pool spins for a moment
// after each run: measured in the PatchCore line path on 8 cores (bench/frame_road_bench.cpp),
// the search right after a backbone run took 0.96 to 1.19 times the search alone with all 8
// threads, and 1.28 to 1.49 times with 4, whose cores the spinning workers hold longest; all
// cores gave the shortest search after the backbone in every run, so all cores it is. Since then
// ONNX Runtime's sessions stop spinning as soon as a run returns (inspection/ort_runtime.h, with
// its figures), so the search meets no spinning pool at all; measured on a stand-in of
// DINOv2-S/14's full cost (31.7 G multiply-adds, 540 ms per run on the shared machine at load
// 35), the search after a run took 79 ms against 86 ms alone on 8 threads and 74 ms against 76 ms
// on 4, and beside four busy loops 92 against 101 ms on 8 threads: sharing the cores by taking
// turns, each pool idle while the other works, is what the frame needs. A teach beside a run
// shares the workers: their jobs take turns, one search at a time.
#pragma once

namespace ostra::blas {

// Environment variable that overrides the thread count: a whole number from 1 up.
inline constexpr const char* THREADS_ENV = "OSTRA_BLAS_THREADS";

// The number of threads products run on (the caller and threads() - 1 workers). Set at the first
// call of any function here: $OSTRA_BLAS_THREADS when it holds a whole number >= 1 (another
// value is logged as a warning and ignored), else the number of cores this process may run on;
// logged once. Never throws.
int threads() noexcept;

// Replaces the thread count (tests and benchmarks comparing thread counts); `n` below 1 counts
// as 1, and no more threads take part than were started at the first use. Not while a job runs.
// Returns the count in force afterwards.
int set_threads(int n) noexcept;

// Runs fn(context, worker, workers) once on each of `workers` = threads() threads at once, the
// calling thread being worker 0, and returns when every call has returned. The other workers
// are started at the first call and kept for the life of the process; between jobs they block.
// One job at a time: a caller waits while another caller's job runs. `fn` must not throw and
// must not call run_on_workers (it would wait for itself).
void run_on_workers(void (*fn)(void* context, int worker, int workers) noexcept, void* context) noexcept;

// C = alpha * A * B^T + beta * C in float32 on the calling thread alone, all row-major: A is
// m x k (row stride lda), B is n x k (row stride ldb), C is m x n (row stride ldc), strides in
// elements. m, n, k >= 1. Never throws.
void gemm_abt(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float beta,
              float* c, int ldc) noexcept;

// The same product on OpenBLAS's own pool with `threads` threads (benchmarks: the floor a
// tiled search is compared with). Not while another product runs in this process: OpenBLAS's
// thread count is process-wide, and it is set back to one afterwards.
void gemm_abt_on_openblas_pool(int threads, int m, int n, int k, float alpha, const float* a, int lda,
                               const float* b, int ldb, float beta, float* c, int ldc) noexcept;

}  // namespace ostra::blas
