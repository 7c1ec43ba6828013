/*
 * Decides whether the GPU has enough free memory for a list of modules to run. check takes one
 * fresh reading through gpu_status and hands it to detail::check_with, which compares it with the
 * estimate from required_mb and words the result. The reading comes from NVML, opened at run time
 * and shut down again within each call, so no state is kept between calls. Failure to get a
 * reading becomes an empty optional, which lets the modules run instead of blocking them.
 */
#include "ostra/inspection/vram_check.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "ostra/core/pyfmt.h"
#include "ostra/core/shared_library.h"

namespace ostra::inspection {
namespace {

constexpr std::uint64_t MB = 1048576;

// The few NVML declarations used here (nvml.h is not installed on hosts without a driver).
using nvmlReturn_t = int;
using nvmlDevice_t = void*;
// NVML writes straight into this struct, so the field order and widths must match its own memory
// struct.
struct NvmlMemory {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};
constexpr nvmlReturn_t NVML_SUCCESS = 0;

// Initialises NVML for the life of the object; shut down on destruction.
class NvmlSession {
 public:
  explicit NvmlSession(SharedLibrary& lib) : lib_(lib) {
    auto init = lib_.function<nvmlReturn_t (*)()>("nvmlInit_v2");
    // Remembered so that the destructor shuts NVML down only after an init that succeeded.
    ok_ = init() == NVML_SUCCESS;
  }
  ~NvmlSession() {
    if (!ok_) return;
    // Looking up the symbol can throw, and an exception leaving a destructor would end the
    // process.
    try {
      lib_.function<nvmlReturn_t (*)()>("nvmlShutdown")();
    } catch (...) {
    }
  }
  NvmlSession(const NvmlSession&) = delete;
  NvmlSession& operator=(const NvmlSession&) = delete;
  bool ok() const { return ok_; }

 private:
  SharedLibrary& lib_;
  bool ok_ = false;
};

std::optional<GpuStatus> read_device() {
  SharedLibrary lib = SharedLibrary::open("libnvidia-ml.so.1");
  // Declared after lib so that it is destroyed first: its destructor still calls into the library
  // through the reference it holds.
  NvmlSession session(lib);
  if (!session.ok()) return std::nullopt;

  // The process's current CUDA device is the first visible one.
  std::string first = "0";
  if (const char* visible = std::getenv("CUDA_VISIBLE_DEVICES"); visible != nullptr) {
    std::string_view v(visible);
    // "2,0" gives "2"; without a comma find returns npos and the whole value is taken. An unset
    // variable keeps "0", while one set to nothing means no device.
    first = std::string(v.substr(0, v.find(',')));
    if (first.empty() || first[0] == '-') return std::nullopt;  // no device visible to CUDA
  }
  nvmlDevice_t device = nullptr;
  nvmlReturn_t rc;
  // Digits alone are an index, anything else is looked up as a UUID. An index too large for stoul
  // throws, which gpu_status turns into no reading.
  if (std::all_of(first.begin(), first.end(), [](unsigned char c) { return std::isdigit(c); })) {
    auto by_index = lib.function<nvmlReturn_t (*)(unsigned int, nvmlDevice_t*)>("nvmlDeviceGetHandleByIndex_v2");
    rc = by_index(static_cast<unsigned int>(std::stoul(first)), &device);
  } else {
    auto by_uuid = lib.function<nvmlReturn_t (*)(const char*, nvmlDevice_t*)>("nvmlDeviceGetHandleByUUID");
    rc = by_uuid(first.c_str(), &device);
  }
  if (rc != NVML_SUCCESS) return std::nullopt;
  NvmlMemory mem{};
  auto get_mem = lib.function<nvmlReturn_t (*)(nvmlDevice_t, NvmlMemory*)>("nvmlDeviceGetMemoryInfo");
  if (get_mem(device, &mem) != NVML_SUCCESS) return std::nullopt;
  return GpuStatus::from_bytes(mem.free, mem.total);
}

}  // namespace

Json GpuStatus::to_json() const {
  Json j = Json::object();
  j["free_mb"] = free_mb;
  j["total_mb"] = total_mb;
  j["used_mb"] = used_mb;
  j["used_pct"] = used_pct;
  return j;
}

// Both sizes are cut to whole MB before the rest is derived: 2048 MB free of 8192 gives 6144 used
// and 75.0 percent. A total below 1 MB gives 0 percent instead of a division by zero.
GpuStatus GpuStatus::from_bytes(std::uint64_t free_bytes, std::uint64_t total_bytes) {
  GpuStatus s;
  s.free_mb = static_cast<std::int64_t>(free_bytes / MB);
  s.total_mb = static_cast<std::int64_t>(total_bytes / MB);
  s.used_mb = s.total_mb - s.free_mb;
  s.used_pct = s.total_mb != 0
                   ? py::round_to(static_cast<double>(s.used_mb) / static_cast<double>(s.total_mb) * 100.0, 1)
                   : 0.0;
  return s;
}

Json GuardResult::to_json() const {
  Json j = Json::object();
  j["ok"] = ok;
  j["cuda"] = cuda;
  j["required_mb"] = required_mb;
  // Without a reading the four memory keys are left out, not written as null.
  if (status) {
    j["free_mb"] = status->free_mb;
    j["total_mb"] = status->total_mb;
    j["used_mb"] = status->used_mb;
    j["used_pct"] = status->used_pct;
  }
  j["message"] = message;
  return j;
}

// Takes the largest single estimate, not the sum, then adds the headroom once: estimates of 500
// and 900 need 900 plus headroom. A name missing from the table, or an empty list, counts as the
// default.
int required_mb(const std::vector<std::string>& modules) {
  int need = modules.empty() ? detail::DEFAULT_REQ_MB : 0;
  for (const std::string& m : modules) {
    int req = detail::DEFAULT_REQ_MB;
    for (const auto& [name, mb] : detail::MODULE_REQ_MB) {
      if (name == m) {
        req = mb;
        break;
      }
    }
    need = std::max(need, req);
  }
  return need + detail::HEADROOM_MB;
}

std::optional<GpuStatus> gpu_status() noexcept {
  try {
    return read_device();
  } catch (...) {
    return std::nullopt;  // no driver library, or an incomplete one: no readable GPU
  }
}

GuardResult check(const std::vector<std::string>& modules) {
  return detail::check_with(modules, gpu_status());
}

namespace detail {

GuardResult check_with(const std::vector<std::string>& modules, const std::optional<GpuStatus>& status) {
  GuardResult r;
  r.required_mb = required_mb(modules);
  if (!status) {
    r.ok = true;
    r.cuda = false;
    r.message = "CPU 모드 또는 GPU 조회 불가 — 메모리 가드 비활성";
    return r;
  }
  r.cuda = true;
  r.status = status;
  // Exactly the required amount is enough.
  r.ok = status->free_mb >= r.required_mb;
  r.message = "GPU 여유 " + std::to_string(status->free_mb) + "MB / 필요 추정 " + std::to_string(r.required_mb) +
              "MB · 사용 " + std::to_string(status->used_mb) + "/" + std::to_string(status->total_mb) + "MB (" +
              py::float_repr(status->used_pct) + "%)";
  if (!r.ok) r.message += " — 학습이 GPU 를 점유 중입니다. 학습 완료 후 다시 검사하세요.";
  return r;
}

}  // namespace detail
}  // namespace ostra::inspection
