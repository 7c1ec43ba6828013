// The D-FINE object detector on ONNX Runtime: one image in, the model's kept queries out as
// Detection records (class, score, box in pixels of the given image). The exported model holds
// its own post-processing (no suppression, boxes already mapped back), so the runner only
// prepares the input, runs the session and keeps the queries that pass the score threshold.
// The model file is found through the weights lookup (module "detect"); one runner per
// (model, device wish) is cached for the process by get_detector.
// A runner is immutable after construction: detect() may run on any number of threads at once.
// get_detector, cache_snapshot, is_available and available may be called from any thread.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>
#include <onnxruntime_cxx_api.h>

#include "ostra/core/errors.h"
#include "ostra/inspection/detect/detection.h"
#include "ostra/inspection/runner_cache.h"

namespace ostra::detect {

// The detector file used when none is named.
inline constexpr const char* DEFAULT_WEIGHTS = "dfine_m_coco.onnx";

// The 80 COCO object classes by 0-based label, in COCO's own wording ("motorcycle", "couch",
// "tv", "hair drier"). A model's labels index this table, never the 91-entry category ids.
extern const std::array<std::string_view, 80> COCO80;

namespace detail {
inline constexpr const char* MODULE = "detect";  // weights module of the detector file
}  // namespace detail

// The runner's one failure type: a detector that cannot be loaded (file absent, a model name
// that is not a plain file name, ONNX Runtime missing), an inference that failed, an input that
// is no image. A wrapped failure is nested (std::throw_with_nested); describe() shows both.
class DetectError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// Whether the detector file `model` is present in the weights store (the weights lookup's
// `available` for module "detect"). Never loads ONNX Runtime or the model and never throws:
// false for a name that is not a plain file name and when the weights folders cannot be
// worked out.
bool is_available(const std::string& model = DEFAULT_WEIGHTS);
// is_available(DEFAULT_WEIGHTS).
bool available();

class DfineDetector {
 public:
  // Loads ONNX Runtime (DetectError "onnxruntime is required. Reinstall: scripts/setup" when it
  // cannot, the loader's failure nested), checks that `model` is one plain file name (no
  // separator, not "." or "..": DetectError before any lookup, so nothing outside the weights
  // folders is ever read), finds the file (DetectError carrying the weights lookup's message
  // unchanged when absent; other lookup failures pass), then opens a session on the provider
  // request for `device` ("cpu", "cuda", or none / anything else for the fastest). A request
  // that ends on another provider logs a warning and the runner works there. Ort::Exception
  // from the session creation (unreadable or invalid file) passes unchanged.
  // Every construction opens a new session: prefer get_detector.
  explicit DfineDetector(const std::string& model = DEFAULT_WEIGHTS,
                         const std::optional<std::string>& device = std::nullopt);

  // The model's queries whose score is >= `conf`, in query order. `conf` is compared in the
  // scores' own element type (rounded to float32 first for float32 scores); a score equal to it
  // passes. `iou` is accepted and ignored (D-FINE has no suppression). Boxes are truncated
  // toward zero and never clamped; a label without a COCO80 name is named by its decimal text.
  // `image`: 8-bit BGR, BGRA or grey.
  // Throws DetectError "detect input is empty or not an ndarray" for an image without elements;
  // the preparation's ValueError (wrong depth or channel count) unchanged; DetectError
  // "detect inference failed: <why>" when the run fails, the model gives other than three
  // outputs, the outputs disagree in their query count or shape, or a kept query's box or label
  // cannot be an int (NaN, infinite, out of range) — never a silently shorter list.
  // The runner stays usable after any failure.
  std::vector<Detection> detect(const cv::Mat& image, double conf = 0.25, double iou = 0.45) const;

  // Constant after construction.
  const std::string model;          // the file name asked for, unchanged
  std::string provider;             // the execution provider in use ("CPUExecutionProvider", ...)
  std::string device;               // "cuda" when provider starts with "CUDA" or "Tensorrt", else "cpu"
  std::map<int, std::string> names;  // label -> class name, from COCO80

  // True when the model's first input is declared float16 (the image tensor is then sent so).
  bool image_is_float16() const { return image_f16_; }

 private:
  // Ort::Session::Run is not const in the C++ wrapper, yet concurrent runs on one session are
  // safe in ONNX Runtime. Held by pointer: an empty Ort::Session would call into the API in its
  // destructor, which is not there when the library failed to load.
  std::unique_ptr<Ort::Session> session_;
  bool image_f16_ = false;
  std::vector<std::string> output_names_;
};

// The process-wide runner for (model, device key), built on first request under one lock (a
// load blocks every other get_detector call, whatever its key) and kept until the process
// ends. The key's device is `device` when present and non-empty, else "auto" (the runner then
// gets no device wish); keys are not normalised ("cuda" and "CUDA" are two runners). A failed
// construction leaves no entry, and its error reaches the caller; the next call tries again.
// The reference stays valid for the life of the process.
DfineDetector& get_detector(const std::string& model = DEFAULT_WEIGHTS,
                            const std::optional<std::string>& device = std::nullopt);

// One cached runner as the status endpoint sees it.
using RunnerInfo = inspection::RunnerInfo;

// The cached runners in the order they entered the cache: the reader for the status endpoint's
// runner probe. Never waits for a model load in progress (that runner is simply not there yet)
// and never loads anything.
std::vector<RunnerInfo> cache_snapshot();

namespace detail {

// The provider request for a device wish (ort::detail::requested_providers) as the runner makes
// it, logged on "ostra.detect.dfine"; `available` stands in for ONNX Runtime's provider list.
std::vector<std::string> providers(const std::optional<std::string>& device,
                                   const std::function<std::vector<std::string>()>& available);

// Called by get_detector while it holds the cache lock, just before it constructs a missing
// runner for (model, device key). For tests that hold a load open; none by default.
void set_construction_hook(std::function<void(const std::string& model, const std::string& device_key)> hook);

// The model's three outputs, batch element 0, as typed views (valid while their tensors live).
template <typename T>
struct View {
  const T* data = nullptr;
  std::size_t size = 0;  // elements
};
struct Outputs {
  std::size_t queries = 0;
  // Exactly one of each group is set, by the output's element type.
  View<std::int64_t> labels_i64;
  View<std::int32_t> labels_i32;
  View<float> labels_f32;
  View<double> labels_f64;
  View<float> boxes_f32;
  View<double> boxes_f64;
  View<float> scores_f32;
  View<cv::float16_t> boxes_f16;
  View<double> scores_f64;
  View<cv::float16_t> scores_f16;
};

// Steps 6 and 7 of detect over decoded outputs: the kept queries as records. Throws
// DetectError "detect inference failed: query <i>: ..." for a kept query whose label or box
// cannot be an int.
std::vector<Detection> keep_queries(const Outputs& out, double conf, const std::map<int, std::string>& names);

}  // namespace detail
}  // namespace ostra::detect
