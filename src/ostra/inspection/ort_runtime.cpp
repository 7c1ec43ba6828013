#include "ostra/inspection/ort_runtime.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "ostra/core/logging.h"
#include "ostra/core/shared_library.h"
#include "ostra/package_data.h"

namespace ostra::ort {
namespace {

namespace fs = std::filesystem;
using ostra::SharedLibrary;
constexpr const char* LIB_NAME = "libonnxruntime.so.1";

std::mutex& load_mutex() {
  static std::mutex m;
  return m;
}
std::atomic<bool> g_loaded{false};
const OrtApiBase* g_base = nullptr;  // set once before g_loaded; Ort::GetVersionString would need a link-time symbol

std::shared_ptr<spdlog::logger> ort_log() {
  static auto l = get_logger("ostra.onnxruntime");
  return l;
}

// Set while this thread appends an execution provider: ONNX Runtime logs a failed provider load
// as an error before throwing, yet a provider that cannot be had is an expected outcome here
// (reported once by the runner's own warning), so those lines go to debug.
thread_local bool t_appending_provider = false;

// ONNX Runtime calls this from its own threads; nothing may escape into it.
void forward_log(void*, OrtLoggingLevel severity, const char* category, const char*, const char*,
                 const char* message) noexcept {
  try {
    spdlog::level::level_enum level = spdlog::level::info;
    switch (severity) {
      case ORT_LOGGING_LEVEL_VERBOSE: level = spdlog::level::trace; break;
      case ORT_LOGGING_LEVEL_INFO: level = spdlog::level::debug; break;
      case ORT_LOGGING_LEVEL_WARNING: level = spdlog::level::warn; break;
      case ORT_LOGGING_LEVEL_ERROR: level = spdlog::level::err; break;
      case ORT_LOGGING_LEVEL_FATAL: level = spdlog::level::critical; break;
    }
    if (t_appending_provider && level > spdlog::level::debug) level = spdlog::level::debug;
    ort_log()->log(level, "[{}] {}", category ? category : "", message ? message : "");
  } catch (...) {
  }
}

fs::path executable_dir() {
  const fs::path exe = ostra::detail::executable();
  return exe.empty() ? fs::path() : exe.parent_path();
}

}  // namespace

namespace detail {

std::vector<std::string> library_candidates() {
  if (const char* env = std::getenv(LIBRARY_ENV); env != nullptr && *env != '\0') {
    std::error_code ec;
    fs::path p(env);
    return {fs::is_directory(p, ec) ? (p / LIB_NAME).string() : p.string()};
  }
  std::vector<std::string> out;
  if (fs::path dir = executable_dir(); !dir.empty()) {
    // The installed copy's private folder (<prefix>/lib/ostra), then a plain <prefix>/lib, then
    // beside the program (a build folder links the library there). Only places of the program's
    // own prefix: a path of the build machine could lie in a folder anyone may write to.
    out.push_back((dir / ".." / "lib" / "ostra" / LIB_NAME).lexically_normal().string());
    out.push_back((dir / ".." / "lib" / LIB_NAME).lexically_normal().string());
    out.push_back((dir / LIB_NAME).string());
  }
  out.push_back(LIB_NAME);
  return out;
}

std::vector<std::string> requested_providers(const std::optional<std::string>& device, spdlog::logger& log,
                                             const std::function<std::vector<std::string>()>& available) {
  if (device && *device == "cpu") return {CPU_PROVIDER};
  const std::vector<std::string> offered = available();
  if (std::find(offered.begin(), offered.end(), CUDA_PROVIDER) != offered.end()) return {CUDA_PROVIDER, CPU_PROVIDER};
  if (device && *device == "cuda") log.warn("CUDA requested but onnxruntime-gpu is not installed; running on CPU");
  return {CPU_PROVIDER};
}

std::vector<std::string> requested_providers(const std::optional<std::string>& device, spdlog::logger& log) {
  load();  // before the "cpu" test, so a missing runtime is reported the same for every wish
  return requested_providers(device, log, [] { return available_providers(); });
}

std::string device_of(const std::string& provider) {
  return provider.rfind("CUDA", 0) == 0 || provider.rfind("Tensorrt", 0) == 0 ? "cuda" : "cpu";
}

}  // namespace detail

void load() {
  if (g_loaded.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(load_mutex());
  if (g_loaded.load(std::memory_order_relaxed)) return;
  // Must be in the environment before the library's first environment object is made; a site
  // must never send telemetry, whatever the caller's environment says.
  setenv("ORT_DISABLE_TELEMETRY", "1", 1);

  std::string tried;
  for (const std::string& candidate : detail::library_candidates()) {
    SharedLibrary lib;
    try {
      lib = SharedLibrary::open(candidate);
      using GetApiBase = const OrtApiBase* (*)();
      auto get_base = lib.function<GetApiBase>("OrtGetApiBase");
      const OrtApiBase* base = get_base();
      const OrtApi* api = base ? base->GetApi(ORT_API_VERSION) : nullptr;
      if (api == nullptr) {
        throw RuntimeError(candidate + ": ONNX Runtime " + (base ? base->GetVersionString() : "?") +
                           " does not offer API version " + std::to_string(ORT_API_VERSION));
      }
      Ort::InitApi(api);
      g_base = base;
      lib.keep_loaded();  // the API table and every session live in it until the process ends
      g_loaded.store(true, std::memory_order_release);
      return;
    } catch (const RuntimeError& e) {
      if (!tried.empty()) tried += "; ";
      tried += e.what();
    }
  }
  throw RuntimeUnavailable("ONNX Runtime (" + std::string(LIB_NAME) + ") could not be loaded: " + tried);
}

bool is_loaded() noexcept { return g_loaded.load(std::memory_order_acquire); }

Ort::Env& env() {
  load();
  static Ort::Env* instance = [] {
    // Deliberately never deleted: sessions held in module caches are destroyed at exit in an
    // order we do not control, and each needs the environment alive.
    return new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "ostra", &forward_log, nullptr);
  }();
  return *instance;
}

std::string version() {
  load();
  return g_base->GetVersionString();
}

std::vector<std::string> available_providers() {
  load();
  // ONNX Runtime builds this list afresh at each call without a lock of its own, so status
  // requests asking at once race inside it; it cannot change within a process: read it once.
  static const std::vector<std::string> providers = Ort::GetAvailableProviders();
  return providers;
}

bool provider_usable(const std::string& provider) {
  load();
  if (provider == CPU_PROVIDER) return true;
  env();  // ONNX Runtime logs a failed provider load through the environment's logger
  if (provider != CUDA_PROVIDER && provider != TENSORRT_PROVIDER) return false;
  struct Appending {
    Appending() { t_appending_provider = true; }
    ~Appending() { t_appending_provider = false; }
  } appending;
  try {
    Ort::SessionOptions options;
    const OrtApi& api = Ort::GetApi();
    if (provider == CUDA_PROVIDER) {
      OrtCUDAProviderOptionsV2* raw = nullptr;
      Ort::ThrowOnError(api.CreateCUDAProviderOptions(&raw));
      std::unique_ptr<OrtCUDAProviderOptionsV2, void (*)(OrtCUDAProviderOptionsV2*)> cuda(raw, api.ReleaseCUDAProviderOptions);
      options.AppendExecutionProvider_CUDA_V2(*cuda);
    } else {
      OrtTensorRTProviderOptionsV2* raw = nullptr;
      Ort::ThrowOnError(api.CreateTensorRTProviderOptions(&raw));
      std::unique_ptr<OrtTensorRTProviderOptionsV2, void (*)(OrtTensorRTProviderOptionsV2*)> trt(
          raw, api.ReleaseTensorRTProviderOptions);
      options.AppendExecutionProvider_TensorRT_V2(*trt);
    }
    return true;
  } catch (const Ort::Exception& ex) {
    ort_log()->debug("{} is not usable here: {}", provider, ex.what());
    return false;
  }
}

OpenedSession open_session(const fs::path& model, const std::vector<std::string>& providers, IntraOpSpin spin) {
  Ort::Env& e = env();
  Ort::SessionOptions options;
  if (spin == IntraOpSpin::spin_while_running) options.AddConfigEntry("session.force_spinning_stop", "1");
  if (spin == IntraOpSpin::never_spin) options.AddConfigEntry("session.intra_op.allow_spinning", "0");
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer cannot see how ONNX Runtime's intra-op pool (not instrumented) hands its
  // results back, so every read of an output after Run would show as a race: in these builds a
  // session computes on the calling thread alone.
  options.SetIntraOpNumThreads(1);
#endif
  std::string in_use;
  for (const std::string& name : providers) {
    if (name == CPU_PROVIDER) {
      // CPU is always registered last by ONNX Runtime itself; reaching it first means in use.
      if (in_use.empty()) in_use = name;
      continue;
    }
    struct Appending {
      Appending() { t_appending_provider = true; }
      ~Appending() { t_appending_provider = false; }
    } appending;
    try {
      const OrtApi& api = Ort::GetApi();
      if (name == CUDA_PROVIDER) {
        OrtCUDAProviderOptionsV2* raw = nullptr;
        Ort::ThrowOnError(api.CreateCUDAProviderOptions(&raw));
        std::unique_ptr<OrtCUDAProviderOptionsV2, void (*)(OrtCUDAProviderOptionsV2*)> cuda(
            raw, api.ReleaseCUDAProviderOptions);
        options.AppendExecutionProvider_CUDA_V2(*cuda);
      } else if (name == TENSORRT_PROVIDER) {
        OrtTensorRTProviderOptionsV2* raw = nullptr;
        Ort::ThrowOnError(api.CreateTensorRTProviderOptions(&raw));
        std::unique_ptr<OrtTensorRTProviderOptionsV2, void (*)(OrtTensorRTProviderOptionsV2*)> trt(
            raw, api.ReleaseTensorRTProviderOptions);
        options.AppendExecutionProvider_TensorRT_V2(*trt);
      } else {
        ort_log()->warn("execution provider {} is not supported here; skipped", name);
        continue;
      }
      if (in_use.empty()) in_use = name;
    } catch (const Ort::Exception& ex) {
      ort_log()->debug("{} could not be appended: {}", name, ex.what());
    }
  }
  if (in_use.empty()) in_use = CPU_PROVIDER;
  OpenedSession out;
  out.session = Ort::Session(e, model.c_str(), options);
  out.provider = in_use;
  return out;
}

RunnerSession open_runner_session(const fs::path& model, const std::optional<std::string>& device,
                                  spdlog::logger& log) {
  const std::vector<std::string> request = detail::requested_providers(device, log);
  OpenedSession opened = open_session(model, request);
  RunnerSession out;
  out.session = std::move(opened.session);
  out.provider = opened.provider.empty() ? CPU_PROVIDER : opened.provider;
  out.device = detail::device_of(out.provider);
  if (request.front() != out.provider)
    log.warn("{} requested but {} is in use — CUDA runtime (cuBLAS/cuDNN) may be missing", request.front(),
             out.provider);
  return out;
}

}  // namespace ostra::ort
