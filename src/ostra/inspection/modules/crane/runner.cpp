/*
 * Runs the CRANE ONNX model and turns its outputs into scores, maps and patch memories. get_crane
 * keys engines by model file and input size and has the process-wide cache build one through the
 * installed factory or, without one, the ONNX engine. That engine loads the runtime, finds the
 * weights, opens the session and checks its declared shapes before it can be used. Its calls go
 * through run, which prepares the image, requests just the outputs the call needs and decodes
 * them. Few-shot calls then compare the patch tokens with a PreparedMemory and pool the distances
 * into one score.
 */
#include "ostra/inspection/modules/crane/runner.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <list>
#include <mutex>

#include <onnxruntime_cxx_api.h>
#include <opencv2/imgproc.hpp>

#include "ostra/core/logging.h"
#include "ostra/inspection/ort_runtime.h"
#include "ostra/weights.h"

namespace ostra::crane {

namespace {

constexpr const char* INPUT = "pixel_values";
constexpr const char* ZS_SCORE = "zs_score";
constexpr const char* ZS_MAP = "zs_map";
constexpr const char* PATCH_TOKENS = "patch_tokens";
constexpr const char* CLS = "cls";
// check_contract demands all four of every model, even one used only for zero-shot, so a missing
// output shows at opening and not at the first call that needs it.
constexpr std::array<const char*, 4> OUTPUTS = {ZS_SCORE, ZS_MAP, PATCH_TOKENS, CLS};

std::shared_ptr<spdlog::logger> log() {
  static auto l = get_logger("ostra.crane");
  return l;
}

// The words become part of a file name, so path separators, spaces and non-ASCII bytes are
// refused: "a-1.5" passes, while "a/b", ".." and the empty string do not. The spelled-out ranges
// keep the answer independent of the C locale.
bool is_word(const std::string& s) {
  if (s.empty() || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// Leaked on purpose, as the other runner caches: engines live until the process ends.
inspection::RunnerCache<CraneEngine>& cache() {
  static auto* c = new inspection::RunnerCache<CraneEngine>();
  return *c;
}

// Must be held for each access to factory(). Both are function-local statics, so they exist at
// first use whatever the initialisation order of other translation units.
std::mutex& factory_mutex() {
  static std::mutex m;
  return m;
}
detail::EngineFactory& factory() {
  static detail::EngineFactory f;
  return f;
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// The rounded root is squared again in integers, so rounding in sqrt cannot let a wrong count
// through: 1369 gives 37 and passes, 1370 also gives 37 but 37 * 37 differs. `side` is written
// only on success.
bool is_square(std::int64_t n, int* side) {
  const auto r = static_cast<std::int64_t>(std::llround(std::sqrt(static_cast<double>(n))));
  if (r * r != n) return false;
  *side = static_cast<int>(r);
  return true;
}

// The model's outputs of one run, batch element 0.
struct Outputs {
  double zs_score = 0.0;
  cv::Mat zs_map;                  // h x w CV_32F
  std::vector<cv::Mat> patches;    // L arrays of N x C CV_32F
  int grid = 0;                    // sqrt(N)
  cv::Mat cls;                     // 1 x D CV_32F
};

// One session for one model file and input size. After construction the public methods are const,
// and the only state they change is the kept_ list, under its mutex.
class OnnxCraneEngine final : public CraneEngine {
 public:
  OnnxCraneEngine(const std::string& variant, const std::string& train_src, int image_size)
      : file_(model_file(variant, train_src)), size_(image_size) {
    // Checked before the costly loading, since the size becomes both the resize target and two
    // axes of the input tensor.
    if (image_size < 1) throw CraneError("CRANE image_size must be at least 1, got " + std::to_string(image_size));
    try {
      ort::load();
    } catch (const ort::RuntimeUnavailable&) {
      std::throw_with_nested(CraneError(std::string("onnxruntime is required. Reinstall: ") + ort::REINSTALL_COMMAND));
    }
    std::filesystem::path path;
    try {
      path = weights::model_path(detail::MODULE, file_);
    } catch (const weights::WeightsNotFound& e) {
      std::throw_with_nested(CraneError(e.what()));
    }
    try {
      // The runtime has to be loaded by this point, because opening a session already calls into
      // the library.
      ort::RunnerSession opened = ort::open_runner_session(path, std::nullopt, *log());
      session_ = std::make_unique<Ort::Session>(std::move(opened.session));
      provider = std::move(opened.provider);
      device = std::move(opened.device);
    } catch (const Ort::Exception& e) {
      std::throw_with_nested(CraneError("CRANE model " + path.string() + " cannot be opened: " + e.what()));
    }
    // A throw from here leaves the constructor, so the session is released and no engine with a
    // refused model reaches a caller.
    check_contract();
    log()->info("CRANE ONNX loaded: {} ({})", file_, provider);
  }

  std::pair<double, cv::Mat> predict(const cv::Mat& image) const override {
    Outputs o = run(image, {ZS_SCORE, ZS_MAP});
    return {o.zs_score, to_image_size(o.zs_map, image)};
  }

  // Works in two passes: every image is run once and its tokens stacked per layer, then each image
  // is scored against the rows of the others. The second pass needs the complete memory, so it
  // cannot be merged into the first. text_raw and ref_raw both follow the order of `images`.
  FewshotMemory fewshot_teach(const std::vector<cv::Mat>& images, double topk_ratio) const override {
    FewshotMemory out;
    if (images.empty()) return out;
    std::vector<std::vector<cv::Mat>> per_image;
    for (const cv::Mat& image : images) {
      Outputs o = run(image, {ZS_SCORE, PATCH_TOKENS});
      out.text_raw.push_back(o.zs_score);
      // The row ranges excluded below assume that each image adds the same n rows to every layer.
      // Looking at layer 0 is enough within an image, because decode cuts all its layers from one
      // tensor with a single N.
      if (!per_image.empty() && (o.patches.size() != per_image[0].size() || o.patches[0].rows != per_image[0][0].rows))
        throw CraneError("the CRANE model gave patch tokens of another shape for image " +
                         std::to_string(per_image.size() + 1));
      per_image.push_back(std::move(o.patches));
    }
    const std::size_t layers = per_image[0].size();
    const int n = per_image[0][0].rows;
    for (std::size_t l = 0; l < layers; ++l) {
      std::vector<cv::Mat> rows;
      for (const auto& p : per_image) rows.push_back(p[l]);
      cv::Mat stacked;
      cv::vconcat(rows, stacked);
      out.memory.push_back(stacked);
    }
    // With a single image, leaving out its own rows would leave nothing to compare with, so the
    // reference score is set to 0 instead of being measured.
    if (images.size() == 1) {
      out.ref_raw.push_back(0.0);
      return out;
    }
    const detail::PreparedMemory prepared(out.memory);
    for (std::size_t i = 0; i < per_image.size(); ++i) {
      // Image i owns rows i * n up to, not including, (i + 1) * n of each layer. With n = 1369,
      // image 1 leaves out rows 1369 to 2737; otherwise each patch would find itself and its
      // distance would be about 0.
      const int start = static_cast<int>(i) * n;
      out.ref_raw.push_back(
          detail::topk_mean(detail::reference_values(per_image[i], prepared, cv::Range(start, start + n)), topk_ratio));
    }
    return out;
  }

  FewshotScores fewshot_scores(const cv::Mat& image, const std::vector<cv::Mat>& memory,
                               double topk_ratio) const override {
    // Comes before the inference, so an empty or unusable memory is reported without running the
    // model.
    const std::shared_ptr<const detail::PreparedMemory> prepared = prepare(memory);
    Outputs o = run(image, {ZS_SCORE, ZS_MAP, PATCH_TOKENS});
    // The layer count is compared first, then every layer's width with that of the image's tokens.
    // Reading patches[0] is valid because decode refuses a tensor with no layers.
    const bool fits = memory.size() == o.patches.size() &&
                      std::all_of(memory.begin(), memory.end(), [&](const cv::Mat& m) { return m.cols == o.patches[0].cols; });
    if (!fits)
      throw CraneError("the taught patch memory (" + std::to_string(memory.size()) + " layers of width " +
                       std::to_string(memory.empty() ? 0 : memory[0].cols) + ") does not fit the CRANE model " + file_ +
                       " (" + std::to_string(o.patches.size()) + " layers of width " +
                       std::to_string(o.patches[0].cols) + ") - teach the product again");
    cv::Mat values = detail::reference_values(o.patches, *prepared);
    FewshotScores s;
    s.text_score = o.zs_score;
    s.ref_score = detail::topk_mean(values, topk_ratio);
    s.text_map = to_image_size(o.zs_map, image);
    // `values` holds one row per patch, so reshaping to `grid` rows lays the patches out row by
    // row: with 1369 patches the grid is 37 x 37 and patch 38 lands at row 1, column 1.
    s.ref_map = to_image_size(values.reshape(1, o.grid), image);
    return s;
  }

  cv::Mat encode_cls(const cv::Mat& image) const override { return run(image, {CLS}).cls; }

 private:
  // Refuses a model that breaks the contract as far as its declared shapes tell.
  void check_contract() {
    Ort::AllocatorWithDefaultOptions alloc;
    bool has_input = false;
    for (std::size_t i = 0; i < session_->GetInputCount(); ++i) {
      if (std::string(session_->GetInputNameAllocated(i, alloc).get()) != INPUT) continue;
      has_input = true;
      const auto shape = session_->GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetShape();
      if (shape.size() != 4)
        throw CraneError("CRANE model " + file_ + " takes pixel_values of shape " + shape_text(shape) +
                         "; the contract needs [1, 3, S, S] - convert the model");
      // ONNX Runtime reports a dynamic axis as -1, so only positive sizes are compared. A model
      // fixed at 518 is refused for an image_size of 336, while a dynamic one accepts both.
      for (int axis : {2, 3})
        if (shape[axis] > 0 && shape[axis] != size_)
          throw CraneError("CRANE model " + file_ + " takes a fixed input size of " + std::to_string(shape[axis]) +
                           " but image_size is " + std::to_string(size_) + " - set image_size to " +
                           std::to_string(shape[axis]) + " or use a model for " + std::to_string(size_));
    }
    if (!has_input)
      throw CraneError("CRANE model " + file_ + " has no input 'pixel_values' - convert the model to the CRANE contract");
    std::vector<std::string> names;
    for (std::size_t i = 0; i < session_->GetOutputCount(); ++i) {
      names.emplace_back(session_->GetOutputNameAllocated(i, alloc).get());
      if (names.back() != PATCH_TOKENS) continue;
      const auto shape = session_->GetOutputTypeInfo(i).GetTensorTypeAndShapeInfo().GetShape();
      int side = 0;
      // A dynamic patch count passes here and is checked by decode on the actual output of each
      // run.
      if (shape.size() == 4 && shape[2] > 0 && !is_square(shape[2], &side))
        throw CraneError("CRANE model " + file_ + " gives " + std::to_string(shape[2]) +
                         " patches, which is not a square grid - convert the model to the CRANE contract");
    }
    for (const char* want : OUTPUTS)
      if (std::find(names.begin(), names.end(), want) == names.end())
        throw CraneError("CRANE model " + file_ + " lacks the output '" + want +
                         "' - convert the model to the CRANE contract");
  }

  // The image as the model's input: RGB, S x S (INTER_LINEAR), /255, CLIP-normalised, planar.
  cv::Mat prepare_input(const cv::Mat& image) const {
    if (image.dims != 2 || image.empty()) throw CraneError("CRANE input is not a 2-D image");
    // The loop below reads single bytes and divides by 255, so any other depth would be misread.
    if (image.depth() != CV_8U) throw CraneError("CRANE input must be an 8-bit image");
    cv::Mat rgb;
    switch (image.channels()) {
      case 1: cv::cvtColor(image, rgb, cv::COLOR_GRAY2RGB); break;
      case 3: cv::cvtColor(image, rgb, cv::COLOR_BGR2RGB); break;
      case 4: cv::cvtColor(image, rgb, cv::COLOR_BGRA2RGB); break;
      default: throw CraneError("CRANE input must have 1, 3 or 4 channels, got " + std::to_string(image.channels()));
    }
    cv::Mat resized;
    // The image is squeezed to a square without cropping or padding. to_image_size stretches the
    // maps back the same way, so map positions still match image positions.
    cv::resize(rgb, resized, cv::Size(size_, size_), 0, 0, cv::INTER_LINEAR);
    const int dims[] = {1, 3, size_, size_};
    cv::Mat blob(4, dims, CV_32F);
    float* planes = blob.ptr<float>();
    const std::size_t plane = static_cast<std::size_t>(size_) * static_cast<std::size_t>(size_);
    // Turns interleaved RGB rows into three consecutive planes. For a size of 518 a plane has
    // 268324 values, so channel 1 at y = 2, x = 5 goes to 268324 + 2 * 518 + 5 = 269365. The
    // channels must already be in RGB order here, because c also selects the mean and deviation.
    for (int y = 0; y < size_; ++y) {
      const std::uint8_t* px = resized.ptr<std::uint8_t>(y);
      for (int x = 0; x < size_; ++x)
        for (int c = 0; c < 3; ++c)
          planes[c * plane + static_cast<std::size_t>(y) * size_ + x] =
              (px[x * 3 + c] / 255.0f - CLIP_MEAN[c]) / CLIP_STD[c];
    }
    return blob;
  }

  // ONNX Runtime returns the values in the order of `wanted`, which lets decode pair them by
  // index. Fields of Outputs that were not requested keep their defaults: a score of 0, a grid of
  // 0 and empty Mats.
  Outputs run(const cv::Mat& image, const std::vector<const char*>& wanted) const {
    cv::Mat blob = prepare_input(image);
    // The tensor views `blob`, which outlives the Run call.
    const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::int64_t shape[] = {1, 3, size_, size_};
    Ort::Value input = Ort::Value::CreateTensor<float>(mem, blob.ptr<float>(), blob.total(), shape, 4);
    const char* in_names[] = {INPUT};
    std::vector<Ort::Value> values;
    try {
      values = session_->Run(Ort::RunOptions{nullptr}, in_names, &input, 1, wanted.data(), wanted.size());
    } catch (const Ort::Exception& e) {
      std::throw_with_nested(CraneError(std::string("CRANE inference failed: ") + e.what()));
    }
    Outputs o;
    for (std::size_t i = 0; i < wanted.size(); ++i) decode(wanted[i], values[i], o);
    return o;
  }

  // Checks one output against the contract, then copies it. The clones are needed because the
  // tensors belong to the values in run and are freed when it returns. The const_casts only
  // satisfy the cv::Mat constructor; nothing writes through them.
  void decode(const std::string& name, const Ort::Value& v, Outputs& o) const {
    const auto info = v.GetTensorTypeAndShapeInfo();
    const std::vector<std::int64_t> shape = info.GetShape();
    const auto bad = [&](const std::string& need) {
      return CraneError("CRANE model " + file_ + " gave " + name + " of shape " + shape_text(shape) + " (element type " +
                        std::to_string(static_cast<int>(info.GetElementType())) + "); the contract needs " + need +
                        " float32 - convert the model");
    };
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) throw bad("the documented shape in");
    const float* data = v.GetTensorData<float>();
    if (name == ZS_SCORE) {
      // Only the element count matters, so a scalar or a [1, 1] tensor is accepted as well as [1].
      if (info.GetElementCount() != 1) throw bad("[1]");
      o.zs_score = data[0];
    } else if (name == ZS_MAP) {
      if (shape.size() != 3 || shape[0] != 1 || shape[1] < 1 || shape[2] < 1) throw bad("[1, h, w]");
      o.zs_map = cv::Mat(static_cast<int>(shape[1]), static_cast<int>(shape[2]), CV_32F, const_cast<float*>(data)).clone();
    } else if (name == PATCH_TOKENS) {
      if (shape.size() != 4 || shape[0] < 1 || shape[1] != 1 || shape[2] < 1 || shape[3] < 1) throw bad("[L, 1, N, C]");
      if (!is_square(shape[2], &o.grid))
        throw CraneError("CRANE model " + file_ + " gave " + std::to_string(shape[2]) +
                         " patches, which is not a square grid - convert the model to the CRANE contract");
      const int n = static_cast<int>(shape[2]), c = static_cast<int>(shape[3]);
      // Layer l starts l * n * c floats into the tensor: for N = 1369 and C = 768, layer 2 starts
      // at 2102784. As l is 64-bit and stands first, the whole product is computed in 64 bits.
      for (std::int64_t l = 0; l < shape[0]; ++l)
        o.patches.push_back(cv::Mat(n, c, CV_32F, const_cast<float*>(data) + l * n * c).clone());
    } else {
      // Takes every name not matched above; with the names the methods request, that is only
      // `cls`.
      if (shape.size() != 2 || shape[0] != 1 || shape[1] < 1) throw bad("[1, D]");
      o.cls = cv::Mat(1, static_cast<int>(shape[1]), CV_32F, const_cast<float*>(data)).clone();
    }
  }

  static cv::Mat to_image_size(const cv::Mat& map, const cv::Mat& image) {
    cv::Mat out;
    cv::resize(map, out, image.size(), 0, 0, cv::INTER_LINEAR);
    return out;
  }

  // The prepared form of a memory, kept for the last few memories seen (the line inspects one
  // product's memory frame after frame). A memory is known by its arrays' buffers, which the
  // kept Mats hold alive, so a buffer cannot be reused for another memory while it is kept; a
  // change made in place inside a kept buffer is not seen.
  std::shared_ptr<const detail::PreparedMemory> prepare(const std::vector<cv::Mat>& memory) const {
    if (memory.empty()) throw CraneError("the patch memory is empty - teach the product again");
    // Compares buffer address, size and type per layer, never the contents, so the cost of a
    // lookup does not grow with the number of patches.
    const auto same = [&](const Kept& k) {
      if (k.arrays.size() != memory.size()) return false;
      for (std::size_t i = 0; i < memory.size(); ++i)
        if (k.arrays[i].data != memory[i].data || k.arrays[i].size != memory[i].size ||
            k.arrays[i].type() != memory[i].type())
          return false;
      return true;
    };
    {
      // The lock covers the search but not the building further down, so a slow build does not
      // hold up threads whose memory is already kept. Two threads missing the same memory at once
      // each build their own copy, and the spare entry ages out of the list.
      std::lock_guard<std::mutex> lock(kept_mutex_);
      for (auto it = kept_.begin(); it != kept_.end(); ++it)
        if (same(*it)) {
          // Moves the entry to the front without copying it, which keeps the list ordered by last
          // use.
          kept_.splice(kept_.begin(), kept_, it);
          return kept_.front().prepared;
        }
    }
    std::shared_ptr<const detail::PreparedMemory> made;
    try {
      made = std::make_shared<const detail::PreparedMemory>(memory);
    } catch (const ValueError& e) {
      std::throw_with_nested(CraneError(std::string("the taught patch memory cannot be used: ") + e.what() +
                                        " - teach the product again"));
    }
    std::lock_guard<std::mutex> lock(kept_mutex_);
    kept_.push_front({memory, made});
    // A fifth memory pushes out the one unused for longest. A thread still scoring with it is
    // unaffected, since its shared_ptr keeps the prepared form alive.
    if (kept_.size() > KEPT) kept_.pop_back();
    return made;
  }

  struct Kept {
    std::vector<cv::Mat> arrays;
    std::shared_ptr<const detail::PreparedMemory> prepared;
  };
  static constexpr std::size_t KEPT = 4;

  const std::string file_;
  const int size_;
  // Run is not const in the C++ wrapper, yet concurrent runs on one session are safe. Held by
  // pointer: an empty Ort::Session would call into a library that may not be loaded.
  std::unique_ptr<Ort::Session> session_;
  // Mutable because the const fewshot_scores updates the list through prepare.
  mutable std::mutex kept_mutex_;
  mutable std::list<Kept> kept_;  // guarded by kept_mutex_; most recent first
};

}  // namespace

std::string model_file(const std::string& variant, const std::string& train_src) {
  // Both words are checked before the name is built, so "a" and "b" give crane_a_b.onnx, and the
  // error names the setting at fault by comparing pointers.
  for (const std::string* s : {&variant, &train_src})
    if (!is_word(*s))
      throw CraneError("CRANE " + std::string(s == &variant ? "variant" : "train_src") + " '" + *s +
                       "' is not a plain word - use letters, digits, '.', '_' and '-' only");
  return "crane_" + variant + "_" + train_src + ".onnx";
}

bool is_available(const std::string& variant, const std::string& train_src) {
  try {
    // model_file is called inside the try as well, so a malformed word also answers false instead
    // of throwing.
    return weights::available(detail::MODULE, model_file(variant, train_src));
  } catch (...) {
    return false;  // it answers the doctor, which must not fail on it
  }
}

std::unique_ptr<CraneEngine> open_onnx_engine(const std::string& variant, const std::string& train_src,
                                              int image_size) {
  return std::make_unique<OnnxCraneEngine>(variant, train_src, image_size);
}

CraneEngine& get_crane(const std::string& variant, const std::string& train_src, int image_size) {
  // The size is part of the key because an engine is tied to one input size: the same file at 336
  // and at 518 gives two engines.
  const std::string key = model_file(variant, train_src) + "@" + std::to_string(image_size);
  return cache().get(key, std::nullopt, [&](const std::optional<std::string>&) -> std::unique_ptr<CraneEngine> {
    detail::EngineFactory make;
    {
      // The factory is copied under the lock and called after its release, so a long construction
      // does not block set_engine_factory, and a factory may itself call that function without
      // deadlock.
      std::lock_guard<std::mutex> lock(factory_mutex());
      make = factory();
    }
    return make ? make(variant, train_src, image_size) : open_onnx_engine(variant, train_src, image_size);
  });
}

std::vector<RunnerInfo> cache_snapshot() { return cache().snapshot(); }

namespace detail {

// An empty function brings back the ONNX engine, because get_crane tests the factory before
// calling it.
void set_engine_factory(EngineFactory f) {
  std::lock_guard<std::mutex> lock(factory_mutex());
  factory() = std::move(f);
}

void set_construction_hook(std::function<void(const std::string&, const std::string&)> hook) {
  cache().set_construction_hook(std::move(hook));
}

// Keeps the order of `memory`, since reference_values pairs layer l of the image with layer l
// here.
PreparedMemory::PreparedMemory(const std::vector<cv::Mat>& memory) {
  layers_.reserve(memory.size());
  for (const cv::Mat& m : memory) layers_.emplace_back(m);
}

// Gives each patch the mean over the layers of 1 minus its best cosine similarity to the memory,
// as an N x 1 Mat. Best similarities of 0.9 and 0.7 in two layers give (0.1 + 0.3) / 2 = 0.2.
// `exclude` is the row range to leave out of every layer, which fewshot_teach uses to hide an
// image's own patches.
cv::Mat reference_values(const std::vector<cv::Mat>& patches, const PreparedMemory& memory, cv::Range exclude) {
  if (patches.size() != memory.layers().size())
    throw ValueError("the image has " + std::to_string(patches.size()) + " feature layers, the memory " +
                     std::to_string(memory.layers().size()));
  if (patches.empty()) throw ValueError("no feature layers");
  cv::Mat sum(patches[0].rows, 1, CV_32F, cv::Scalar(0)), sim;
  for (std::size_t l = 0; l < patches.size(); ++l) {
    patchcore::max_cosine_similarity(patches[l], memory.layers()[l], sim, exclude);
    sum += 1.0f - sim;  // NOLINT: a Mat expression, evaluated into sum
  }
  return sum / static_cast<float>(patches.size());
}

double topk_mean(const cv::Mat& values, double topk_ratio) {
  std::vector<float> v(values.begin<float>(), values.end<float>());
  if (v.empty()) throw ValueError("no values to pool");
  // NaN ranks above every number (as a sort would put it), so any NaN makes the pool NaN.
  if (std::any_of(v.begin(), v.end(), [](float x) { return std::isnan(x); })) return std::nan("");
  // The count is rounded down and kept between 1 and the number of values: a ratio of 0.01 over
  // 1369 values pools 13, 0.0001 still pools 1, and a ratio above 1 pools them all. A NaN ratio is
  // caught first, because converting NaN to an integer is undefined.
  const double want = std::floor(topk_ratio * static_cast<double>(v.size()));
  const auto k = static_cast<std::size_t>(std::isnan(want) ? 1.0 : std::clamp(want, 1.0, static_cast<double>(v.size())));
  // Brings the k largest values to the front in no particular order, which is enough for a mean
  // and cheaper than a full sort. Position k - 1 exists because k is at least 1.
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k - 1), v.end(), std::greater<float>());
  double sum = 0.0;
  for (std::size_t i = 0; i < k; ++i) sum += v[i];
  return sum / static_cast<double>(k);
}

}  // namespace detail
}  // namespace ostra::crane
