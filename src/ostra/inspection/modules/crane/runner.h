// The CRANE runner: the CRANE+ model on ONNX Runtime behind the engine interface the `crane`
// inspector uses (zero-shot score and map, few-shot patch memory and reference scores, the global
// CLS vector), one engine per (variant, train_src, image_size) cached for the process.
// Engines are immutable after construction: their operations may run on any number of threads at
// once. get_crane, cache_snapshot and is_available may be called from any thread.
//
// The model contract. A CRANE model exported elsewhere must be converted to it. The file is
// "crane_<variant>_<train_src>.onnx" of weights module "crane".
//   input  `pixel_values` float32 [1, 3, S, S]: the image as RGB, resized straight to S x S
//          (INTER_LINEAR), divided by 255, minus CLIP's mean and over CLIP's std per channel;
//          S is `image_size` (a model declaring another fixed S is refused).
//   output `zs_score`     float32 [1]: the zero-shot anomaly score on 0..1 (the learned text
//                         prompts are baked into the graph);
//          `zs_map`       float32 [1, h, w]: the zero-shot anomaly map on 0..1, any h, w;
//          `patch_tokens` float32 [L, 1, N, C]: the patch features of L layers, N patches of a
//                         sqrt(N) x sqrt(N) grid in row order (N must be a square);
//          `cls`          float32 [1, D]: the image's global feature vector.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "ostra/core/errors.h"
#include "ostra/inspection/modules/patchcore/nearest.h"
#include "ostra/inspection/runner_cache.h"

namespace ostra::crane {

inline constexpr const char* DEFAULT_VARIANT = "cranep";
inline constexpr const char* DEFAULT_TRAIN_SRC = "visa";
inline constexpr int DEFAULT_IMAGE_SIZE = 336;

// CLIP's published normalisation, R, G, B.
inline constexpr float CLIP_MEAN[3] = {0.48145466f, 0.4578275f, 0.40821073f};
inline constexpr float CLIP_STD[3] = {0.26862954f, 0.26130258f, 0.27577711f};

namespace detail {
inline constexpr const char* MODULE = "crane";  // weights module of the model files
}  // namespace detail

// The runner's one failure type; its text is the operator message. A wrapped failure is nested
// (std::throw_with_nested); describe() shows both.
class CraneError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// What fewshot_teach gives: the patch memory (one array per layer, in layer order, each the
// good images' patch rows stacked, float32; empty when no memory could be built), and per good
// image its zero-shot score and its reference score against the memory of the other images.
struct FewshotMemory {
  std::vector<cv::Mat> memory;
  std::vector<double> text_raw;
  std::vector<double> ref_raw;
};

// What fewshot_scores gives: the text and reference scores and maps; both maps have the image's
// size (CV_32F), so they can be added.
struct FewshotScores {
  double text_score = 0.0;
  double ref_score = 0.0;
  cv::Mat text_map;
  cv::Mat ref_map;
};

// The engine the inspector talks to. Images are 8-bit BGR (3 channels), BGRA or grey. Every
// operation throws CraneError for a failure of the model or an image it cannot take.
class CraneEngine {
 public:
  virtual ~CraneEngine() = default;

  // The zero-shot score and the zero-shot map resized (bilinear) to the image, CV_32F.
  virtual std::pair<double, cv::Mat> predict(const cv::Mat& image) const = 0;

  // The patch memory of `images` and their text and reference scores. The reference score of an
  // image is the mean of its k = max(1, floor(topk_ratio * N)) largest patch reference values
  // (k <= N) against the other images' rows; 0.0 for a single image.
  virtual FewshotMemory fewshot_teach(const std::vector<cv::Mat>& images, double topk_ratio) const = 0;

  // The text score and map as predict; the reference map (1 - each patch's largest cosine
  // similarity to that layer's memory, averaged over layers) and its score as in fewshot_teach.
  // CraneError, asking to teach again, for a memory of another layer count or width than the
  // model's.
  virtual FewshotScores fewshot_scores(const cv::Mat& image, const std::vector<cv::Mat>& memory,
                                       double topk_ratio) const = 0;

  // The image's global feature vector: 1 x D, CV_32F.
  virtual cv::Mat encode_cls(const cv::Mat& image) const = 0;

  // Constant after construction.
  std::string provider;  // the execution provider in use ("CPUExecutionProvider", ...)
  std::string device;    // "cuda" or "cpu"
};

// The model file of (variant, train_src): "crane_<variant>_<train_src>.onnx". Throws CraneError
// when either is not a word of [A-Za-z0-9._-] or is "." or "..", so no name leaves the weights
// folder.
std::string model_file(const std::string& variant, const std::string& train_src);

// Whether the model file of (variant, train_src) is in the weights store. Never loads ONNX
// Runtime or the model and never throws (false for a name model_file refuses).
bool is_available(const std::string& variant = DEFAULT_VARIANT, const std::string& train_src = DEFAULT_TRAIN_SRC);

// The process-wide engine for (variant, train_src, image_size), built on first request under one
// lock (a load blocks every other get_crane, whatever its key) and kept until the process ends,
// on CUDA when this ONNX Runtime offers it, else on the CPU. Throws CraneError: a name
// model_file refuses (before anything is read); "onnxruntime is required. Reinstall:
// scripts/setup" (the loader's failure nested); the weights lookup's message unchanged when the
// file is absent; a file that cannot be opened or breaks the model contract (the fault named).
// A failed construction leaves no entry; the next call tries again. The reference stays valid
// for the life of the process.
CraneEngine& get_crane(const std::string& variant = DEFAULT_VARIANT, const std::string& train_src = DEFAULT_TRAIN_SRC,
                       int image_size = DEFAULT_IMAGE_SIZE);

using RunnerInfo = inspection::RunnerInfo;

// The cached engines in the order they entered the cache (model "<file>@<image_size>", device key
// "auto"): the reader for the status endpoint's runner probe. Never waits for a load in progress
// and never loads anything.
std::vector<RunnerInfo> cache_snapshot();

// The ONNX Runtime engine get_crane builds (tests and benchmarks may build one directly; it is
// then not cached). Throws as get_crane.
std::unique_ptr<CraneEngine> open_onnx_engine(const std::string& variant, const std::string& train_src,
                                              int image_size);

namespace detail {

// Test seam: when set, get_crane makes missing engines with `factory` instead of ONNX Runtime
// (the names are checked first); none by default. Not while get_crane runs.
using EngineFactory =
    std::function<std::unique_ptr<CraneEngine>(const std::string& variant, const std::string& train_src, int image_size)>;
void set_engine_factory(EngineFactory factory);

// Test seam: called by get_crane under the cache lock just before it makes a missing engine.
void set_construction_hook(std::function<void(const std::string& model, const std::string& device_key)> hook);

// A patch memory ready for the reference map: each layer's rows scaled to length 1. Immutable.
class PreparedMemory {
 public:
  // Throws ValueError for an empty layer or one that is not a 2-D float32 array.
  explicit PreparedMemory(const std::vector<cv::Mat>& memory);
  const std::vector<patchcore::CosineMemory>& layers() const { return layers_; }

 private:
  std::vector<patchcore::CosineMemory> layers_;
};

// The reference values of one image's patches: for each layer, 1 - the largest cosine
// similarity of each row of `patches[l]` (N x C) to a row of that layer's memory outside
// `exclude` (the tiled product kernel; a zero row has similarity 0), averaged over the layers:
// N x 1 CV_32F. Throws ValueError as patchcore::max_cosine_similarity, and for another layer
// count than the memory's.
cv::Mat reference_values(const std::vector<cv::Mat>& patches, const PreparedMemory& memory,
                         cv::Range exclude = cv::Range(0, 0));

// The mean of the k = max(1, floor(topk_ratio * n)) largest of the n values (k at most n).
double topk_mean(const cv::Mat& values, double topk_ratio);

}  // namespace detail
}  // namespace ostra::crane
