/*
 * Runs a D-FINE detection model through ONNX Runtime and turns its output tensors into Detection
 * records. get_detector hands out runners from one process-wide cache; constructing a runner loads
 * the runtime, finds the weights file and opens the session. detect then prepares the image, runs
 * the session, checks the shapes and element types of the outputs, and keeps the queries whose
 * score reaches the threshold. Models differ in their element types, so decoding sets one typed
 * pointer for each of labels, boxes and scores, and templates pick the matching loop. These
 * pointers borrow the output tensors' memory, which must live until the records are built.
 */
#include "ostra/inspection/detect/dfine_engine.h"

#include <cmath>
#include <limits>
#include <utility>

#include "ostra/core/logging.h"
#include "ostra/core/pyfmt.h"
#include "ostra/inspection/detect/prepare.h"
#include "ostra/inspection/ort_runtime.h"
#include "ostra/inspection/runner_cache.h"
#include "ostra/weights.h"
#include "ostra/weights/names.h"

namespace ostra::detect {

// The position is the class id, so the order must not change: "person" is 0, "bus" is 5 and
// "toothbrush" is 79. The constructor copies the table into each runner's names.
const std::array<std::string_view, 80> COCO80 = {
    "person",        "bicycle",      "car",           "motorcycle",    "airplane",     "bus",
    "train",         "truck",        "boat",          "traffic light", "fire hydrant", "stop sign",
    "parking meter", "bench",        "bird",          "cat",           "dog",          "horse",
    "sheep",         "cow",          "elephant",      "bear",          "zebra",        "giraffe",
    "backpack",      "umbrella",     "handbag",       "tie",           "suitcase",     "frisbee",
    "skis",          "snowboard",    "sports ball",   "kite",          "baseball bat", "baseball glove",
    "skateboard",    "surfboard",    "tennis racket", "bottle",        "wine glass",   "cup",
    "fork",          "knife",        "spoon",         "bowl",          "banana",       "apple",
    "sandwich",      "orange",       "broccoli",      "carrot",        "hot dog",      "pizza",
    "donut",         "cake",         "chair",         "couch",         "potted plant", "bed",
    "dining table",  "toilet",       "tv",            "laptop",        "mouse",        "remote",
    "keyboard",      "cell phone",   "microwave",     "oven",          "toaster",      "sink",
    "refrigerator",  "book",         "clock",         "vase",          "scissors",     "teddy bear",
    "hair drier",    "toothbrush",
};

namespace {

constexpr const char* INFERENCE_FAILED = "detect inference failed: ";

// The logger is fetched at the first call, so nothing here depends on the order in which static
// objects of different files are initialised.
std::shared_ptr<spdlog::logger> log() {
  static auto l = get_logger("ostra.detect.dfine");
  return l;
}

[[noreturn]] void inference_failed(const std::string& why) { throw DetectError(INFERENCE_FAILED + why); }

// Called before the weights lookup, so that a name with a folder in it gets this message instead
// of being looked up.
void require_plain_name(const std::string& model) {
  if (!weights::detail::is_single_component(model))
    throw DetectError("detector model '" + model +
                      "' is not a plain file name - name a model file of the weights folder '" + detail::MODULE +
                      "' without any folder");
}

// The runner cache. Leaked on purpose: runners live until the process ends, and destroying
// sessions during exit would race ONNX Runtime's own teardown.
inspection::RunnerCache<DfineDetector>& cache() {
  static auto* c = new inspection::RunnerCache<DfineDetector>();
  return *c;
}

// A value of a kept query as an int: the fraction dropped toward zero. Refused (not wrapped or
// saturated) when it is not finite or leaves the int range.
int to_int(double v, std::size_t query, const char* what) {
  // Truncation comes before the range test, so 2147483647.9 passes as 2147483647 and -3.7 becomes
  // -3. The finiteness test is needed because NaN compares false against both limits and would
  // otherwise reach the cast, which is undefined for it.
  const double t = std::trunc(v);
  if (!std::isfinite(v) || t < std::numeric_limits<int>::min() || t > std::numeric_limits<int>::max())
    inference_failed("query " + std::to_string(query) + ": " + what + " " + py::float_repr(v) +
                     " cannot be cast to an integer");
  return static_cast<int>(t);
}

// Compared as integers, with no detour through double. A plain cast would typically wrap
// 4294967297 to 1, and the object would be reported as a "bicycle".
int to_int(std::int64_t v, std::size_t query, const char* what) {
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    inference_failed("query " + std::to_string(query) + ": " + what + " " + std::to_string(v) +
                     " cannot be cast to an integer");
  return static_cast<int>(v);
}

// Needed although it converts nothing: without it a call with a 32-bit label would be ambiguous
// between the 64-bit and the floating-point overloads.
int to_int(std::int32_t v, std::size_t, const char*) { return v; }
int to_int(float v, std::size_t query, const char* what) { return to_int(static_cast<double>(v), query, what); }
// Widening half precision to float and then to double is exact, so the range and truncation rules
// of the double overload apply unchanged.
int to_int(cv::float16_t v, std::size_t query, const char* what) {
  return to_int(static_cast<double>(static_cast<float>(v)), query, what);
}

// Keeps the queries in model order, without sorting them. Scores 0.9, 0.3 and 0.5 with threshold
// 0.5 keep queries 0 and 2. Labels and boxes are converted for kept queries only: a bad value in a
// dropped query goes unnoticed, while one in a kept query throws and the whole image gives no
// detections.
template <typename S, typename L, typename B>
std::vector<Detection> keep_typed(std::size_t queries, const S* scores, S threshold, const L* labels, const B* boxes,
                                  const std::map<int, std::string>& names) {
  // A first pass counts the matches so that the vector is allocated once, at its final size.
  std::size_t kept = 0;
  // NaN scores fail this test and are dropped like any score below the threshold.
  for (std::size_t q = 0; q < queries; ++q) kept += scores[q] >= threshold;
  std::vector<Detection> out;
  out.reserve(kept);
  for (std::size_t q = 0; q < queries; ++q) {
    // Must stay the exact negation of the counting test. Written as `scores[q] < threshold`, it
    // would let NaN scores through, since NaN compares false both ways.
    if (!(scores[q] >= threshold)) continue;
    Detection& d = out.emplace_back();
    d.cls_id = to_int(labels[q], q, "label");
    const auto name = names.find(d.cls_id);
    // A label that the names do not hold is no error: with the COCO table, 80 becomes the text
    // "80".
    d.cls_name = name != names.end() ? name->second : std::to_string(d.cls_id);
    d.conf = static_cast<double>(scores[q]);
    // Boxes lie in one flat array, four values to a query, so query 2 reads elements 8 to 11.
    for (std::size_t k = 0; k < 4; ++k) d.xyxy[k] = to_int(boxes[q * 4 + k], q, "box value");
  }
  return out;
}

// Calls `f` with the one typed pointer of each group that decode_outputs set.
template <typename F>
auto with_labels(const detail::Outputs& o, F&& f) {
  if (o.labels_i64.data) return f(o.labels_i64.data);
  if (o.labels_i32.data) return f(o.labels_i32.data);
  if (o.labels_f32.data) return f(o.labels_f32.data);
  // The last type needs no test, because decode_outputs refuses types outside these four. If all
  // pointers are null, which can only matter with zero queries, the loop in keep_typed runs no
  // step and reads nothing.
  return f(o.labels_f64.data);
}
template <typename F>
auto with_boxes(const detail::Outputs& o, F&& f) {
  if (o.boxes_f32.data) return f(o.boxes_f32.data);
  if (o.boxes_f64.data) return f(o.boxes_f64.data);
  return f(o.boxes_f16.data);
}

// The score type is fixed by the caller; the nested generic lambdas add the label type and then
// the box type. This compiles keep_typed for 4 label types times 3 box types, 12 for each score
// type and 36 in all, so a new element type multiplies the instantiations.
template <typename S>
std::vector<Detection> keep_scored(const detail::Outputs& o, const S* scores, S threshold,
                                   const std::map<int, std::string>& names) {
  return with_labels(o, [&](const auto* labels) {
    return with_boxes(o, [&](const auto* boxes) { return keep_typed(o.queries, scores, threshold, labels, boxes, names); });
  });
}

// Batch element 0 of one output whose shape must be (batch >= 1, Q[, width]).
struct Tensor {
  ONNXTensorElementDataType type;
  // Borrowed from the Ort::Value, so it is valid only while that value lives.
  const void* data;
  std::size_t queries;
};

// `width` counts only for rank 3; the rank 2 callers pass 0. A boxes shape of (2, 300, 4) gives
// 300 queries and the second batch element is not read, while (1, 300, 5) is refused. Zero queries
// pass and lead to an empty result.
Tensor batch0(const Ort::Value& v, const char* what, std::size_t rank, std::int64_t width) {
  if (!v.IsTensor()) inference_failed(std::string(what) + " output is not a tensor");
  const auto info = v.GetTensorTypeAndShapeInfo();
  const std::vector<std::int64_t> shape = info.GetShape();
  std::string shown;
  for (std::int64_t d : shape) shown += (shown.empty() ? "" : ", ") + std::to_string(d);
  // The rank is tested first, so the shape is not indexed beyond its end.
  const bool ok = shape.size() == rank && shape[0] >= 1 && (rank == 2 || shape[2] == width);
  if (!ok)
    inference_failed(std::string(what) + " output has shape (" + shown + "); expected (batch, queries" +
                     (rank == 3 ? ", " + std::to_string(width) : std::string()) + ")");
  // The layout is row-major, so batch element 0 starts at the beginning of the buffer and the raw
  // pointer needs no offset.
  return {info.GetElementType(), v.GetTensorRawData(), static_cast<std::size_t>(shape[1])};
}

// Being noreturn, it ends the default branches below without a break, and no group can leave its
// switch without a pointer chosen.
[[noreturn]] void bad_type(const char* what, ONNXTensorElementDataType t) {
  inference_failed(std::string(what) + " output has ONNX element type " + std::to_string(static_cast<int>(t)) +
                   ", which this runner does not read");
}

// Outputs are told apart by position alone: labels, boxes, scores. `values` must hold three
// entries, which detect ensures before the run, and must outlive the returned struct.
detail::Outputs decode_outputs(const std::vector<Ort::Value>& values) {
  const Tensor labels = batch0(values[0], "labels", 2, 0);
  const Tensor boxes = batch0(values[1], "boxes", 3, 4);
  const Tensor scores = batch0(values[2], "scores", 2, 0);
  // keep_typed indexes all three arrays with one query number, so a shorter array would be read
  // past its end.
  if (labels.queries != boxes.queries || boxes.queries != scores.queries)
    inference_failed("the outputs disagree in their number of queries: labels " + std::to_string(labels.queries) +
                     ", boxes " + std::to_string(boxes.queries) + ", scores " + std::to_string(scores.queries));
  detail::Outputs o;
  const std::size_t q = o.queries = scores.queries;
  switch (labels.type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: o.labels_i64 = {static_cast<const std::int64_t*>(labels.data), q}; break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: o.labels_i32 = {static_cast<const std::int32_t*>(labels.data), q}; break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: o.labels_f32 = {static_cast<const float*>(labels.data), q}; break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: o.labels_f64 = {static_cast<const double*>(labels.data), q}; break;
    default: bad_type("labels", labels.type);
  }
  switch (boxes.type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: o.boxes_f32 = {static_cast<const float*>(boxes.data), 4 * q}; break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: o.boxes_f64 = {static_cast<const double*>(boxes.data), 4 * q}; break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      o.boxes_f16 = {static_cast<const cv::float16_t*>(boxes.data), 4 * q};
      break;
    default: bad_type("boxes", boxes.type);
  }
  switch (scores.type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: o.scores_f32 = {static_cast<const float*>(scores.data), q}; break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: o.scores_f64 = {static_cast<const double*>(scores.data), q}; break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      o.scores_f16 = {static_cast<const cv::float16_t*>(scores.data), q};
      break;
    default: bad_type("scores", scores.type);
  }
  return o;
}

}  // namespace

bool is_available(const std::string& model) {
  try {
    return weights::detail::is_single_component(model) && weights::available(detail::MODULE, model);
  } catch (...) {
    return false;  // it answers the doctor and the user interface, which must not fail on it
  }
}

bool available() { return is_available(DEFAULT_WEIGHTS); }

namespace detail {

std::vector<std::string> providers(const std::optional<std::string>& device,
                                   const std::function<std::vector<std::string>()>& available) {
  return ort::detail::requested_providers(device, *log(), available);
}

void set_construction_hook(std::function<void(const std::string&, const std::string&)> hook) {
  cache().set_construction_hook(std::move(hook));
}

// The threshold is rounded to the type of the scores before comparing. A float score of 0.7 is
// really about 0.69999999; against the double 0.7 it would be dropped, against the rounded
// threshold it is kept.
std::vector<Detection> keep_queries(const Outputs& o, double conf, const std::map<int, std::string>& names) {
  if (o.scores_f32.data) return keep_scored(o, o.scores_f32.data, static_cast<float>(conf), names);
  if (o.scores_f64.data) return keep_scored(o, o.scores_f64.data, conf, names);
  // Through float32: differs from a direct rounding only for a conf within 2^-24 of a float16
  // half-way point.
  return keep_scored(o, o.scores_f16.data, cv::float16_t(static_cast<float>(conf)), names);
}

}  // namespace detail

// The runtime is loaded before the name is checked, so an unavailable runtime is reported first
// even when the name is bad too. Both translated failures keep the original exception nested
// inside the DetectError.
DfineDetector::DfineDetector(const std::string& model_name, const std::optional<std::string>& wish)
    : model(model_name) {
  try {
    ort::load();
  } catch (const ort::RuntimeUnavailable&) {
    std::throw_with_nested(DetectError(std::string("onnxruntime is required. Reinstall: ") + ort::REINSTALL_COMMAND));
  }
  require_plain_name(model);
  std::filesystem::path path;
  try {
    path = weights::model_path(detail::MODULE, model);
  } catch (const weights::WeightsNotFound& e) {
    std::throw_with_nested(DetectError(e.what()));
  }
  ort::RunnerSession opened = ort::open_runner_session(path, wish, *log());
  session_ = std::make_unique<Ort::Session>(std::move(opened.session));
  // Taken from the opened session rather than from `wish`, so these fields tell what the runner
  // got, not what was asked for.
  provider = std::move(opened.provider);
  device = std::move(opened.device);
  log()->info("D-FINE ONNX loaded: {} ({})", path.filename().string(), provider);
  for (std::size_t i = 0; i < COCO80.size(); ++i) names.emplace(static_cast<int>(i), std::string(COCO80[i]));
  // Read once from the first input, which is taken to be the image; detect uses it to choose the
  // element type of its tensor.
  image_f16_ = session_->GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetElementType() ==
               ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
  Ort::AllocatorWithDefaultOptions alloc;
  // The allocated name is freed at the end of the statement, so its text is copied into the list.
  for (std::size_t i = 0; i < session_->GetOutputCount(); ++i)
    output_names_.push_back(session_->GetOutputNameAllocated(i, alloc).get());
}

// Boxes are kept by score alone, with no overlap suppression, so the last argument has no effect.
std::vector<Detection> DfineDetector::detect(const cv::Mat& image, double conf, double /*iou*/) const {
  if (image.empty()) throw DetectError("detect input is empty or not an ndarray");
  PreparedInput prepared = preprocess(image);
  // Must come before the tensor is created: the conversion replaces the buffer and changes the
  // element size, and both are read there.
  if (image_f16_) prepared.tensor.convertTo(prepared.tensor, CV_16F);
  // Checked at each call rather than at construction, so a model with another number of outputs
  // loads and fails here, before the three names are indexed.
  if (output_names_.size() != 3)
    inference_failed("the model gives " + std::to_string(output_names_.size()) +
                     " outputs; expected 3 (labels, boxes, scores)");

  // Both tensors view buffers owned by `prepared`, which outlives the Run call.
  const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const std::int64_t image_shape[] = {1, 3, INPUT_SIZE, INPUT_SIZE};
  const std::int64_t size_shape[] = {1, 2};
  // The two overloads count differently: the first takes the buffer length in bytes, the typed one
  // takes a number of elements.
  Ort::Value inputs[] = {
      Ort::Value::CreateTensor(mem, prepared.tensor.data, prepared.tensor.total() * prepared.tensor.elemSize(),
                               image_shape, 4,
                               image_f16_ ? ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT),
      Ort::Value::CreateTensor<std::int64_t>(mem, prepared.size.data(), prepared.size.size(), size_shape, 2),
  };
  // The input names are fixed, so a model that names its inputs otherwise fails in Run. The output
  // names come from the model and are requested in its own order, on which decode_outputs relies.
  const char* in_names[] = {"images", "orig_target_sizes"};
  const char* out_names[] = {output_names_[0].c_str(), output_names_[1].c_str(), output_names_[2].c_str()};
  std::vector<Ort::Value> outputs;
  try {
    outputs = session_->Run(Ort::RunOptions{nullptr}, in_names, inputs, 2, out_names, 3);
  } catch (const std::exception& e) {
    std::throw_with_nested(DetectError(INFERENCE_FAILED + std::string(e.what())));
  }
  // `outputs` is still alive here, and the records copy what they need, so the result holds no
  // pointer into the tensors.
  return detail::keep_queries(decode_outputs(outputs), conf, names);
}

// Callers do not own the runner and must not delete it; the reference may be kept, since the cache
// is not destroyed.
DfineDetector& get_detector(const std::string& model, const std::optional<std::string>& device) {
  return cache().get(model, device);
}

std::vector<RunnerInfo> cache_snapshot() { return cache().snapshot(); }

}  // namespace ostra::detect
