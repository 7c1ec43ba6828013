// The corpus replay of one fuzz target in the normal build: runs the target's entry function
// once on every file of the folders (or files) named on the command line, in name order, as
// libFuzzer would replay them, without libFuzzer. A fault shows as a crash or an escaped
// exception, exactly as in the fuzz build; an empty or missing corpus fails the run, so a
// target cannot lose its corpus unnoticed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <cerrno>
#include <cstdlib>

#include <unistd.h>

// Allocations are held to the fuzz runs' limit (libFuzzer's -malloc_limit_mb, 2 GiB at once), so
// an input that once made a decoder ask for gigabytes fails here too instead of passing on a
// machine with memory to spare. glibc's own allocator does the work; sanitizer builds bring
// theirs, and keep it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSTRA_REPLAY_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define OSTRA_REPLAY_OWN_ALLOCATOR 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
// The suppressions file of ThreadSanitizer builds (reports wholly inside third-party libraries,
// such as GDAL's registration under OpenCV's decoders), read by the sanitizer before main, as
// the test programs and `ostra` do.
extern "C" const char* __tsan_default_options() { return "suppressions=" OSTRA_TSAN_SUPPRESSIONS; }
#endif

#ifndef OSTRA_REPLAY_OWN_ALLOCATOR
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* ptr, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

constexpr std::size_t kAllocationLimit = std::size_t{2048} << 20;

void check_size(std::size_t size) {
  if (size <= kAllocationLimit) return;
  char line[96];
  const int n = std::snprintf(line, sizeof line, "replay: out-of-memory (malloc(%zu))\n", size);
  if (n > 0) (void)!::write(2, line, static_cast<std::size_t>(n));
  std::abort();
}

}  // namespace

extern "C" {
void* malloc(std::size_t size) {
  check_size(size);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count <= SIZE_MAX / size) check_size(count * size);
  return __libc_calloc(count, size);
}
void* realloc(void* ptr, std::size_t size) {
  check_size(size);
  return __libc_realloc(ptr, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  check_size(size);
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path p = argv[i];
    if (fs::is_directory(p)) {
      for (const auto& e : fs::directory_iterator(p))
        if (e.is_regular_file()) inputs.push_back(e.path());
    } else if (fs::is_regular_file(p)) {
      inputs.push_back(p);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "replay: no input files\n");
    return 1;
  }
  for (const fs::path& p : inputs) {
    std::ifstream in(p, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in && !in.eof()) {
      std::fprintf(stderr, "replay: cannot read %s\n", p.c_str());
      return 1;
    }
    // Shown first, so the input that crashes is the last name in the log.
    std::fprintf(stderr, "replay: %s\n", p.filename().c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::fprintf(stderr, "replay: %zu inputs, no fault\n", inputs.size());
  return 0;
}
