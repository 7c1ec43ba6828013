// The status endpoint behind the dashboard's badge: one summary of what the installation runs
// on (the ONNX Runtime device really in use, the optional PyTorch runtime, the configured camera
// and sinks, ready weights, the run state, the product's identity). It loads no model, opens no
// camera and enumerates nothing; PyTorch is probed once per process in a child interpreter.
// Every function may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "ostra/core/json.h"
#include "ostra/inspection/runner_probes.h"

namespace ostra {
class AppContext;
}

namespace ostra::api {

// The whole answer of GET /system for the context `ctx` (the server's), keys in order: onnx, torch, camera, sinks, models,
// barcode (per code group the back ends that read it here and those present that cannot:
// barcode::capability_report()), running, about. `camera`: {"driver", "configured", and the
// active run's camera health "state", "since", "attempts", "last_error" as RuntimeEngine::status
// gives them, each null while no run is active}. Only the weights count is contained (0/0 when the status fails); every other failure
// reaches the caller: ort::RuntimeUnavailable when ONNX Runtime cannot be bound, TypeError for
// an `io` section of the wrong shape, what the PyTorch probe throws outside its named steps.
Json system_status(const AppContext& ctx);

// The `onnx` block from the runner probes (backbone, detector, CRANE, in that order): the first
// non-empty provider of the first probe that has one; "gpu" when it begins with "CUDA",
// "Tensorrt", "Dml" or "ROCM" (exact case), "cpu" otherwise, "unknown" with no provider. A probe
// that throws or is empty is passed over. Binds ONNX Runtime for `version` and `build`.
Json onnx_device();

// The `torch` block: {available, device, version, gpu_name[, error]}. Probed at the first call
// and then returned unchanged for the life of the process (a call made while the probe runs
// waits for it). No interpreter or no torch -> device "none"; torch failing to load -> "broken"
// with its message cut to 200 characters; a probe running past its limit -> "broken" with
// "runtime probe timed out after <limit> s". Throws RuntimeError when the probe fails outside
// those cases (a crashing script, a bad answer): nothing is stored and the next call probes
// again. Declared here for `ostra doctor`.
Json torch_runtime();

// The `about` block: ten keys in order (product, version, vendor, contact, homepage,
// package_index, tagline, licence, runtime, platform).
Json about();

namespace detail {
// onnx_device's choice over explicit probes (exposed for tests).
Json onnx_device_from(const std::array<inspection::ProviderProbe, inspection::PROBE_SLOTS>& probes);
// Forgets the stored PyTorch row and sets the probe's time limit (30 s by default).
void reset_torch_probe(std::chrono::milliseconds limit = std::chrono::seconds(30));
}  // namespace detail

}  // namespace ostra::api
