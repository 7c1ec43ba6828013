// The process's one door to OpenBLAS (Debian's pthread build): its thread count and the
// single-precision matrix product the nearest-neighbour kernels are built on. This is the only
// file that includes cblas.h. Every function may be called from any thread; products running
// on several threads at once share OpenBLAS's one pool.
//
// Thread count: set once, before the first product, to every core this process may run on, or
// to $OSTRA_BLAS_THREADS, and logged ("ostra.blas").
#pragma once

namespace ostra::blas {

// Environment variable that overrides the thread count: a whole number from 1 up.
inline constexpr const char* THREADS_ENV = "OSTRA_BLAS_THREADS";

// Sets OpenBLAS's thread count, once per process: $OSTRA_BLAS_THREADS when it holds a whole
// number >= 1 (another value is logged as a warning and ignored), else the number of cores this
// process may run on. Logs the count in force. Later calls only return it. Never throws.
int configure_threads() noexcept;

// Replaces the thread count in force (benchmarks and tests comparing thread counts); `n` below 1
// counts as 1. Configures first when that has not happened yet. Not for use while a product runs
// on another thread. Returns the count OpenBLAS reports afterwards.
int set_threads(int n) noexcept;

// The thread count in force (configures first when that has not happened yet).
int threads() noexcept;

// C = alpha * A * B^T + beta * C in float32, all row-major: A is m x k (row stride lda),
// B is n x k (row stride ldb), C is m x n (row stride ldc), strides in elements. m, n, k >= 1.
// Configures the thread count first when that has not happened yet. Never throws.
void gemm_abt(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float beta,
              float* c, int ldc) noexcept;

}  // namespace ostra::blas
