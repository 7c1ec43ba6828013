// GPU memory guard: may an inference run on the GPU while a training process holds it?
// Reads the device-wide free and total memory (every process counted) through NVML, loaded
// with dlopen when present; a host without it simply has no readable GPU.
// Stateless: every function may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostra/core/json.h"

namespace ostra::inspection {

namespace detail {
// Estimated free GPU memory (MB) one inspection module needs, in the order of the modules.
inline const std::vector<std::pair<std::string, int>> MODULE_REQ_MB = {
    {"crane", 4096}, {"patchcore", 2560}, {"vazud", 3072}, {"object_detect", 2048}, {"ocr", 1024},
    {"presence", 512}, {"anomaly", 512},  {"barcode", 256}, {"count", 256},         {"color", 256},
};
inline constexpr int DEFAULT_REQ_MB = 1024;  // a module not in the table, and an empty chain
inline constexpr int HEADROOM_MB = 512;      // added once per chain
}  // namespace detail

// Device memory in whole MB (2^20 bytes).
struct GpuStatus {
  std::int64_t free_mb = 0;
  std::int64_t total_mb = 0;
  std::int64_t used_mb = 0;  // total_mb - free_mb, of the truncated figures
  double used_pct = 0.0;     // used/total*100 rounded half-even to one decimal; 0.0 when total is 0

  // {"free_mb", "total_mb", "used_mb", "used_pct"} in this order.
  Json to_json() const;
  // Builds the record from the device's byte counts (bytes are truncated to whole MB).
  static GpuStatus from_bytes(std::uint64_t free_bytes, std::uint64_t total_bytes);
};

struct GuardResult {
  bool ok = true;
  bool cuda = false;
  int required_mb = 0;
  std::optional<GpuStatus> status;  // absent when no GPU could be read
  std::string message;

  // {"ok", "cuda", "required_mb", [the four status keys,] "message"} in this order.
  Json to_json() const;
};

// The largest need among `modules` (exact, case-sensitive names; unknown names and an empty
// chain count 1024) plus 512 headroom. Never throws.
int required_mb(const std::vector<std::string>& modules);

// The device-wide memory of the current CUDA device (CUDA_VISIBLE_DEVICES' first entry, index
// or UUID, else device 0), asked afresh on every call. nullopt when NVML is missing, no device is
// visible or the query fails. Never throws.
std::optional<GpuStatus> gpu_status() noexcept;

// The guard: ok when the GPU has at least required_mb(modules) free (equality passes), or when
// no GPU can be read (then cuda false and the "guard inactive" message). Messages are Korean,
// for the operator. Never throws for a missing GPU or library.
GuardResult check(const std::vector<std::string>& modules);

namespace detail {
// check() with the status given instead of read from the device (tests; no GPU here).
GuardResult check_with(const std::vector<std::string>& modules, const std::optional<GpuStatus>& status);
}  // namespace detail

}  // namespace ostra::inspection
