// The process's one binding to ONNX Runtime, shared by every model runner: loads
// libonnxruntime.so.1 at first use (so commands that need no model run without it), switches
// its telemetry off, forwards its log records to the "ostra.onnxruntime" logger, and opens
// sessions on an ordered provider request, reporting the provider really in use.
// Every function may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>
#include <spdlog/logger.h>

#include "ostra/core/errors.h"

namespace ostra::ort {

// Environment variable naming the library file (or a folder holding libonnxruntime.so.1) to
// use instead of the usual places. When set and non-empty it is the only place tried.
inline constexpr const char* LIBRARY_ENV = "OSTRA_ONNXRUNTIME_LIB";
// What the operator runs to put the library back in place.
inline constexpr const char* REINSTALL_COMMAND = "scripts/setup";

inline constexpr const char* CPU_PROVIDER = "CPUExecutionProvider";
inline constexpr const char* CUDA_PROVIDER = "CUDAExecutionProvider";
inline constexpr const char* TENSORRT_PROVIDER = "TensorrtExecutionProvider";

// The library could not be loaded or lacks the API this build needs. The message names every
// place tried and why each failed.
class RuntimeUnavailable : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// Loads the library and initialises the C++ API; later calls return at once. Sets
// ORT_DISABLE_TELEMETRY=1 first. Search order: $OSTRA_ONNXRUNTIME_LIB alone when set; else
// <executable dir>/../lib/ostra (where an installed copy keeps it privately), <executable
// dir>/../lib, the executable's own folder (a build folder links it there), then the loader's
// own search path (which includes the executable's RUNPATH); never a path of the build machine. A failed load is tried again by the next call. Throws RuntimeUnavailable.
void load();

// True when load() has succeeded in this process. Never loads anything.
bool is_loaded() noexcept;

// The process-wide environment (created at first call, after load()); lives until the
// process ends, so it outlives every session. Throws RuntimeUnavailable, or Ort::Exception
// when ONNX Runtime refuses to create it.
Ort::Env& env();

// ONNX Runtime's version text ("1.30.0"). Loads the library; throws RuntimeUnavailable.
std::string version();

// The execution providers this ONNX Runtime build offers (it lists CUDA whenever its GPU build
// is present, even when the CUDA libraries are missing). Loads; throws RuntimeUnavailable.
std::vector<std::string> available_providers();

// Whether a session could use `provider` here: the CPU always; CUDA and TensorRT when appending
// them to session options succeeds (their provider library, the CUDA libraries and a GPU are
// there); any other name is false. Loads; throws RuntimeUnavailable.
bool provider_usable(const std::string& provider);

// How the threads of a session's intra-op pool wait for work. They spin for a while before they
// block: between the operators of one run that keeps the next operator's start short, but after
// the run they spin on cores that the work right after it wants (PatchCore's bank search runs on
// every core, core/blas.h, straight after the backbone).
//   spin_while_running: spinning ends as soon as the last concurrent Run returns
//                       ("session.force_spinning_stop")
//   spin_until_idle:    ONNX Runtime's default, spinning also after the run
//   never_spin:         the threads block between operators too ("session.intra_op.allow_spinning" 0)
// Chosen for every session: spin_while_running. Measured by bench/frame_road_bench.cpp (the
// stand-in of DINOv2-S/14's cost at 448 px, 31.7 G multiply-adds, then the 8,000-row bank search
// on 8 threads; the three kinds of session in turn in one process, medians of 20 to 30), on 8
// cores that six other builds shared, backbone + search in ms:
//   load 15-18:  while running 645, until idle 626, never 639
//   load  9-12:  while running 990, until idle 953, never 902
//   load 13-14:  while running 666, until idle 755, never 851
//   load 17-22:  while running 610, until idle 581, never 597
// Summed over the four: 2,911, 2,915 and 2,989. The search right after a run took no longer
// than alone with any of them (the spinning after a run is short beside a 30-80 ms search), and
// the differences within each row are the machine's noise. So the choice rests on what each costs where the measurement cannot see it:
// spinning keeps ONNX Runtime's tuned start of each operator inside a run (never_spin was the
// slowest run of the three once by 28 %), and stopping at the end of a run gives the cores back
// at once to the search, the delivery to the sinks, and the server and other products beside
// the line, instead of burning them on a pool that has nothing left to do.
enum class IntraOpSpin { spin_while_running, spin_until_idle, never_spin };
inline constexpr IntraOpSpin SESSION_SPIN = IntraOpSpin::spin_while_running;

// A session and the execution provider it really uses.
struct OpenedSession {
  Ort::Session session{nullptr};
  std::string provider;  // the first requested provider that could be appended
};

// Opens `model` with the providers of `providers` appended in order. A provider that cannot
// be appended (CUDA without its runtime libraries throws here) is skipped with a debug log line
// and the session goes on with the rest; CPU is always there. `provider` is the first provider
// appended successfully, "CPUExecutionProvider" when none was. Names other than CPU, CUDA and
// TensorRT are skipped with a warning. Failures of the session creation itself (missing or
// damaged file) reach the caller as Ort::Exception; RuntimeUnavailable when the library is
// missing. Default session options apart from `spin`.
OpenedSession open_session(const std::filesystem::path& model, const std::vector<std::string>& providers,
                           IntraOpSpin spin = SESSION_SPIN);

// A model runner's session and where it really runs.
struct RunnerSession {
  Ort::Session session{nullptr};
  std::string provider;  // as OpenedSession::provider
  std::string device;    // detail::device_of(provider)
};

// Opens a model runner's session for a device wish: the provider request of
// detail::requested_providers (its warning on `log`), open_session on it, then the warning
// "<first requested> requested but <provider> is in use — CUDA runtime (cuBLAS/cuDNN) may be
// missing" on `log` when the session did not get its first choice. Throws as those two do.
RunnerSession open_runner_session(const std::filesystem::path& model, const std::optional<std::string>& device,
                                  spdlog::logger& log);

namespace detail {
// The places load() tries, in order (exposed for tests).
std::vector<std::string> library_candidates();

// A model runner's ordered provider request for a device wish: "cpu" -> CPU only (nothing
// queried); else CUDA then CPU when `available()` offers CUDA; else CPU, with the warning
// "CUDA requested but onnxruntime-gpu is not installed; running on CPU" on `log` when exactly
// "cuda" was wished (other spellings, "auto" and none take the same road without it).
// `available` is asked at most once; its errors pass unchanged.
std::vector<std::string> requested_providers(const std::optional<std::string>& device, spdlog::logger& log,
                                             const std::function<std::vector<std::string>()>& available);
// The same against ONNX Runtime's own list (loads ONNX Runtime first, whatever the wish:
// RuntimeUnavailable passes).
std::vector<std::string> requested_providers(const std::optional<std::string>& device, spdlog::logger& log);

// "cuda" when `provider` starts with "CUDA" or "Tensorrt" (case-sensitive), else "cpu".
std::string device_of(const std::string& provider);
}  // namespace detail

}  // namespace ostra::ort
