// DINOv2 patch features on ONNX Runtime: one image in, a (grid, grid, C) float32 grid of patch
// embeddings out (the patch-token slice of the chosen layers, averaged, then a k x k
// neighbourhood mean). The model file is found through the weights lookup (module "patchcore");
// one runner per (model, device wish) is cached for the process by get_extractor.
// A runner is immutable after construction: extract() may run on any number of threads at once.
// get_extractor and cache_snapshot may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <onnxruntime_cxx_api.h>

#include "ostra/core/errors.h"
#include "ostra/inspection/runner_cache.h"

namespace ostra::patchcore {

inline constexpr const char* DEFAULT_MODEL = "facebook/dinov2-small";
inline constexpr int PATCH_SIZE = 14;
inline constexpr int FALLBACK_HIDDEN = 384;

namespace detail {
inline constexpr const char* MODULE = "patchcore";  // weights module of the model file
inline constexpr float MEAN[3] = {0.485f, 0.456f, 0.406f};  // R, G, B
inline constexpr float STD[3] = {0.229f, 0.224f, 0.225f};
}  // namespace detail

// The runner's own failures: ONNX Runtime missing ("onnxruntime is required. Reinstall: ...")
// or the model file missing (the weights lookup's message, unchanged). Always thrown with the
// causing exception nested (std::throw_with_nested); describe() shows both.
class BackboneError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// The model file's name for a model identifier: "/" and ":" become "__", ".onnx" is appended
// ("facebook/dinov2-small" -> "facebook__dinov2-small.onnx").
std::string onnx_filename(const std::string& model_name);

// Whether the model file is present (the weights lookup's `available`, passed on unchanged).
// Loads neither ONNX Runtime nor the model; failures of the weights root lookup reach the caller.
bool is_available(const std::string& model_name = DEFAULT_MODEL);

class DinoV2Extractor {
 public:
  // Loads ONNX Runtime (BackboneError when it cannot), looks up the model file (BackboneError
  // with the lookup's message when absent; other lookup failures pass unchanged), then opens a
  // session on the provider request for `device` ("cpu", "cuda", or absent/anything else for
  // the fastest). Ort::Exception from the session creation (damaged file) passes unchanged.
  // A CUDA request that ends on CPU logs a warning; the runner then works on CPU.
  // A directly constructed runner is not cached: prefer get_extractor.
  explicit DinoV2Extractor(const std::string& model_name = DEFAULT_MODEL,
                           const std::optional<std::string>& device = std::nullopt);

  // BGR (3 channels) or grey image -> float32 (1, 3, img_size, img_size) Mat (4-D), RGB order,
  // area-resized (squeezed, not cropped), samples / 255 (so 8-bit gives 0..1; other depths are
  // scaled the same way), then (x - mean) / std per channel. OpenCV's errors pass unchanged.
  static cv::Mat preprocess(const cv::Mat& image, int img_size);

  // The patch features of `image`: grid = img_size / 14 (remainder dropped); the mean over
  // `layers` (negative counts from the end; repeats count twice) of the last grid*grid tokens,
  // laid out row-major as (grid, grid, C); then, when neighborhood > 1, the mean over each
  // trunc(neighborhood) x trunc(neighborhood) window with zeros beyond the border (the divisor
  // is always k*k). Returns a continuous float32 Mat: 2-D with C channels when C <= 512, else
  // n-dimensional {grid, grid, C}.
  // Throws ValueError for img_size below 14, empty `layers`, a layer index outside the model's
  // layers, or a model output with fewer tokens than grid*grid; Ort::Exception when inference
  // fails.
  cv::Mat extract(const cv::Mat& image, int img_size = 224, const std::vector<int>& layers = {-1},
                  double neighborhood = 3) const;

  // The model's raw outputs for `prepared`, a (1, 3, S, S) float32 Mat as preprocess() returns
  // it (converted to float16 first when the model takes that): the bare session run inside
  // extract(), on the same session and thread pool. `prepared` must stay alive during the call
  // only. ValueError for another shape; Ort::Exception when inference fails.
  std::vector<Ort::Value> run(const cv::Mat& prepared) const;

  // img_size / patch_size, remainder dropped.
  int grid_for(int img_size) const { return img_size / patch_size; }

  // Constant after construction.
  const std::string model_name;
  std::string provider;  // the execution provider in use ("CPUExecutionProvider", ...)
  std::string device;    // "cuda" when provider starts with "CUDA" or "Tensorrt", else "cpu"
  int patch_size = PATCH_SIZE;
  int hidden = FALLBACK_HIDDEN;  // declared last axis of the first output; 384 when undeclared

  const std::string& input_name() const { return input_; }
  bool input_is_float16() const { return input_f16_; }

 private:
  // Ort::Session::Run is not const in the C++ wrapper, yet concurrent runs on one session are
  // safe in ONNX Runtime. Held by pointer: an empty Ort::Session would call into the API in its
  // destructor, which is not there when the library failed to load.
  std::unique_ptr<Ort::Session> session_;
  std::string input_;
  bool input_f16_ = false;
  std::vector<std::string> output_names_;
};

// The process-wide runner for (model_name, device key), built on first request under one lock
// (a model load blocks every other get_extractor call, whatever its key) and kept until the
// process ends. The device key is `device` when present and non-empty, else "auto" (then the
// runner gets no device wish). A failed construction leaves no entry; its error reaches the
// caller. The reference stays valid for the life of the process.
DinoV2Extractor& get_extractor(const std::string& model_name = DEFAULT_MODEL,
                               const std::optional<std::string>& device = std::nullopt);

// One cached runner as the status endpoint sees it.
using RunnerInfo = inspection::RunnerInfo;

// The cached runners in the order they entered the cache. Never waits for a model load in
// progress (that runner is simply not there yet) and never loads anything.
std::vector<RunnerInfo> cache_snapshot();

namespace detail {

// Test seam: holds the runner cache's load lock (as a model load does) for as long as the
// returned lock lives, so a test can show that cache_snapshot() readers never wait for it.
std::unique_lock<std::mutex> hold_load_lock();

// The k x k mean with zero border of a (H, W, C) float32 map (layout as extract returns it),
// summed dy-outer, dx-inner in float32, divided by k*k. Even k covers one more row and column
// before the cell than after it. Returns a map of the same shape.
cv::Mat avg_pool_same(const cv::Mat& fmap, int k);

}  // namespace detail
}  // namespace ostra::patchcore
