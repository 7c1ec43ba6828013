#include "ostra/inspection/modules/patchcore/backbone.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "ostra/core/logging.h"
#include "ostra/core/stage_clock.h"
#include "ostra/inspection/ort_runtime.h"
#include "ostra/inspection/runner_cache.h"
#include "ostra/weights.h"

namespace ostra::patchcore {
namespace {

std::shared_ptr<spdlog::logger> log() {
  static auto l = get_logger("ostra.patchcore.backbone");
  return l;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Height, width and channels of a feature map in either layout extract() returns.
struct Hwc {
  int h, w, c;
};

Hwc shape_of(const cv::Mat& m) {
  if (m.dims == 2) return {m.rows, m.cols, m.channels()};
  if (m.dims == 3 && m.channels() == 1) return {m.size[0], m.size[1], m.size[2]};
  throw ValueError("a feature map must be (H, W, C)");
}

// A continuous float32 (H, W, C) map: 2-D with C channels while OpenCV allows it, else n-dim.
cv::Mat make_map(int h, int w, int c) {
  if (c <= CV_CN_MAX) return cv::Mat(h, w, CV_32FC(c));
  const int sizes[] = {h, w, c};
  return cv::Mat(3, sizes, CV_32F);
}

// The same layout as make_map over `data` (continuous, h * w * c values), which it does not own.
cv::Mat map_over(float* data, int h, int w, int c) {
  if (c <= CV_CN_MAX) return cv::Mat(h, w, CV_32FC(c), data);
  const int sizes[] = {h, w, c};
  return cv::Mat(3, sizes, CV_32F, data);
}

// The runner cache. Leaked on purpose: runners live until the process ends, and destroying
// sessions during exit would race ONNX Runtime's own teardown.
inspection::RunnerCache<DinoV2Extractor>& cache() {
  static auto* c = new inspection::RunnerCache<DinoV2Extractor>();
  return *c;
}

}  // namespace

std::string onnx_filename(const std::string& model_name) {
  return replace_all(replace_all(model_name, "/", "__"), ":", "__") + ".onnx";
}

bool is_available(const std::string& model_name) {
  return weights::available(detail::MODULE, onnx_filename(model_name));
}

namespace detail {

cv::Mat avg_pool_same(const cv::Mat& fmap, int k) {
  const Hwc s = shape_of(fmap);
  CV_Assert(fmap.depth() == CV_32F && fmap.isContinuous() && k >= 1);
  const int pad = k / 2;
  cv::Mat out = fmap.dims == 2 ? cv::Mat(fmap.rows, fmap.cols, fmap.type()) : cv::Mat(fmap.dims, fmap.size.p, CV_32F);
  const float* src = fmap.ptr<float>();
  float* acc = out.ptr<float>();
  const std::size_t row_len = static_cast<std::size_t>(s.w) * s.c;
  const float div = static_cast<float>(k * k);
  // One output row at a time, its window's shifted input rows added dy-outer, dx-inner (cells
  // beyond the border add zero), then divided: the row stays in cache while its k * k rows are
  // added.
  for (int i = 0; i < s.h; ++i) {
    float* o = acc + static_cast<std::size_t>(i) * row_len;
    std::fill(o, o + row_len, 0.0f);
    for (int dy = 0; dy < k; ++dy) {
      const int sy = dy - pad;
      if (i + sy < 0 || i + sy >= s.h) continue;
      for (int dx = 0; dx < k; ++dx) {
        const int sx = dx - pad;
        const int x0 = std::max(0, -sx), x1 = std::min(s.w, s.w - sx);
        if (x0 >= x1) continue;
        const float* in = src + static_cast<std::size_t>(i + sy) * row_len + static_cast<std::size_t>(x0 + sx) * s.c;
        float* od = o + static_cast<std::size_t>(x0) * s.c;
        const std::size_t len = static_cast<std::size_t>(x1 - x0) * s.c;
        for (std::size_t t = 0; t < len; ++t) od[t] += in[t];
      }
    }
    for (std::size_t t = 0; t < row_len; ++t) o[t] /= div;
  }
  return out;
}

}  // namespace detail

DinoV2Extractor::DinoV2Extractor(const std::string& name, const std::optional<std::string>& wish)
    : model_name(name) {
  try {
    ort::load();
  } catch (const ort::RuntimeUnavailable&) {
    std::throw_with_nested(BackboneError(std::string("onnxruntime is required. Reinstall: ") + ort::REINSTALL_COMMAND));
  }
  std::filesystem::path path;
  try {
    path = weights::model_path(detail::MODULE, onnx_filename(model_name));
  } catch (const weights::WeightsNotFound& e) {
    std::throw_with_nested(BackboneError(e.what()));
  }
  ort::RunnerSession opened = ort::open_runner_session(path, wish, *log());
  session_ = std::make_unique<Ort::Session>(std::move(opened.session));
  provider = std::move(opened.provider);
  device = std::move(opened.device);
  log()->info("DINOv2 ONNX loaded: {} ({})", path.filename().string(), provider);

  Ort::AllocatorWithDefaultOptions alloc;
  input_ = session_->GetInputNameAllocated(0, alloc).get();
  input_f16_ = session_->GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetElementType() ==
               ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
  patch_size = PATCH_SIZE;
  const std::vector<int64_t> out_shape = session_->GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
  // A symbolic last axis reads as -1: treated like an undeclared one.
  hidden = !out_shape.empty() && out_shape.back() > 0 ? static_cast<int>(out_shape.back()) : FALLBACK_HIDDEN;
  for (std::size_t i = 0; i < session_->GetOutputCount(); ++i) {
    output_names_.push_back(session_->GetOutputNameAllocated(i, alloc).get());
  }
}

cv::Mat DinoV2Extractor::preprocess(const cv::Mat& image, int img_size) {
  const int sizes[] = {1, 3, img_size, img_size};
  cv::Mat out(4, sizes, CV_32F);
  const std::size_t plane = static_cast<std::size_t>(img_size) * img_size;
  float* dst = out.ptr<float>();
  // The normalised value depends only on the channel and the 8-bit sample: a table holds the
  // exact float32 results of (v / 255 - mean) / std.
  static const auto table = [] {
    std::array<std::array<float, 256>, 3> t{};
    for (int ch = 0; ch < 3; ++ch)
      for (int v = 0; v < 256; ++v) t[ch][v] = (static_cast<float>(v) / 255.0f - detail::MEAN[ch]) / detail::STD[ch];
    return t;
  }();
  // Channel k of the input is sample at[k] of each pixel of the 8-bit `resized` (cn samples).
  auto from_table = [&](const cv::Mat& resized, const int (&at)[3]) {
    const int cn = resized.channels();
    for (int y = 0; y < img_size; ++y) {
      const std::uint8_t* px = resized.ptr<std::uint8_t>(y);
      float* r = dst + static_cast<std::size_t>(y) * img_size;
      float* g = r + plane;
      float* b = g + plane;
      for (int x = 0; x < img_size; ++x) {
        r[x] = table[0][px[x * cn + at[0]]];
        g[x] = table[1][px[x * cn + at[1]]];
        b[x] = table[2][px[x * cn + at[2]]];
      }
    }
  };
  if (image.depth() == CV_8U && (image.channels() == 3 || image.channels() == 1)) {
    // The area resize works on each channel alone, with the same arithmetic whatever the channel
    // count, so the frame is resized as it comes and the channel order (or grey's three copies)
    // is taken in the table pass: the values of converting to RGB first, without converting a
    // whole frame that is then mostly thrown away.
    cv::Mat resized;
    cv::resize(image, resized, cv::Size(img_size, img_size), 0, 0, cv::INTER_AREA);
    static constexpr int BGR[3] = {2, 1, 0}, GREY[3] = {0, 0, 0};
    from_table(resized, resized.channels() == 3 ? BGR : GREY);
    return out;
  }
  cv::Mat rgb;
  cv::cvtColor(image, rgb, image.channels() == 1 ? cv::COLOR_GRAY2RGB : cv::COLOR_BGR2RGB);
  cv::Mat resized;
  cv::resize(rgb, resized, cv::Size(img_size, img_size), 0, 0, cv::INTER_AREA);
  if (resized.depth() == CV_8U) {
    static constexpr int RGB[3] = {0, 1, 2};
    from_table(resized, RGB);
    return out;
  }
  // Other sample types (16-bit, float) take the same arithmetic without the table.
  cv::Mat f;
  resized.convertTo(f, CV_32F);
  for (int y = 0; y < img_size; ++y) {
    const float* px = f.ptr<float>(y);
    for (int x = 0; x < img_size; ++x)
      for (int ch = 0; ch < 3; ++ch)
        dst[ch * plane + static_cast<std::size_t>(y) * img_size + x] =
            (px[x * 3 + ch] / 255.0f - detail::MEAN[ch]) / detail::STD[ch];
  }
  return out;
}

std::vector<Ort::Value> DinoV2Extractor::run(const cv::Mat& prepared) const {
  if (prepared.dims != 4 || prepared.size[0] != 1 || prepared.size[1] != 3)
    throw ValueError("run: the input must be a (1, 3, S, S) Mat as preprocess returns it");
  cv::Mat x = prepared;
  if (input_f16_) x.convertTo(x, CV_16F);
  // The tensor views x's buffer; x outlives the Run call below.
  const int64_t shape[] = {1, 3, x.size[2], x.size[3]};
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value input = Ort::Value::CreateTensor(
      mem, x.data, x.total() * x.elemSize(), shape, 4,
      input_f16_ ? ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  std::vector<const char*> out_names;
  for (const std::string& n : output_names_) out_names.push_back(n.c_str());
  const char* in_names[] = {input_.c_str()};
  return session_->Run(Ort::RunOptions{nullptr}, in_names, &input, 1, out_names.data(), out_names.size());
}

cv::Mat DinoV2Extractor::extract(const cv::Mat& image, int img_size, const std::vector<int>& layers,
                                 double neighborhood) const {
  const int grid = grid_for(img_size);
  if (grid <= 0) {
    throw ValueError("img_size " + std::to_string(img_size) + " is below the patch size " +
                     std::to_string(patch_size) + ": no patch fits");
  }
  if (layers.empty()) throw ValueError("layers is empty: nothing to average");

  std::vector<Ort::Value> outputs;
  {
    cv::Mat x;
    {
      const stages::Timer timed(stages::Stage::preprocess);
      x = preprocess(image, img_size);
    }
    const stages::Timer timed(stages::Stage::backbone);
    outputs = run(x);
  }
  const stages::Timer timed(stages::Stage::features);

  Ort::Value& hs = outputs.front();
  auto info = hs.GetTensorTypeAndShapeInfo();
  const std::vector<int64_t> dims = info.GetShape();
  if (dims.size() != 4) {
    throw ValueError("model output has " + std::to_string(dims.size()) +
                     " axes; expected 4 (layers, batch, tokens, channels)");
  }
  const int64_t n_layers = dims[0], tokens = dims[2], c = dims[3];
  const int64_t n = static_cast<int64_t>(grid) * grid;
  if (tokens < n) {
    throw ValueError("model output has " + std::to_string(tokens) + " tokens, fewer than the " + std::to_string(grid) +
                     "x" + std::to_string(grid) + " patch grid of img_size " + std::to_string(img_size) + " needs");
  }
  // All further work is float32, whatever the model's own type.
  cv::Mat converted;
  const float* data = nullptr;
  const std::size_t count = info.GetElementCount();
  switch (info.GetElementType()) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      data = hs.GetTensorData<float>();
      break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      cv::Mat(1, static_cast<int>(count), CV_16F, hs.GetTensorMutableData<Ort::Float16_t>()).convertTo(converted, CV_32F);
      data = converted.ptr<float>();
      break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
      cv::Mat(1, static_cast<int>(count), CV_64F, hs.GetTensorMutableData<double>()).convertTo(converted, CV_32F);
      data = converted.ptr<float>();
      break;
    default:
      throw ValueError("model output element type " + std::to_string(info.GetElementType()) + " is not a float type");
  }

  std::vector<const float*> slices;
  for (int l : layers) {
    const int64_t idx = l < 0 ? n_layers + l : l;
    if (idx < 0 || idx >= n_layers) {
      throw ValueError("layers index " + std::to_string(l) + " is out of range for a model with " +
                       std::to_string(n_layers) + " layers");
    }
    // Layer idx, batch 0, the last n tokens.
    slices.push_back(data + ((idx * dims[1]) * tokens + (tokens - n)) * c);
  }

  const int k = neighborhood > 1 ? static_cast<int>(neighborhood) : 1;
  if (slices.size() == 1 && neighborhood > 1) {
    // One layer: pooled straight from the model's output, with no copy of the layer between.
    return detail::avg_pool_same(map_over(const_cast<float*>(slices[0]), grid, grid, static_cast<int>(c)), k);
  }
  cv::Mat fmap = make_map(grid, grid, static_cast<int>(c));
  float* out = fmap.ptr<float>();
  const std::size_t len = static_cast<std::size_t>(n * c);
  std::copy(slices[0], slices[0] + len, out);
  for (std::size_t s = 1; s < slices.size(); ++s) {
    for (std::size_t t = 0; t < len; ++t) out[t] += slices[s][t];
  }
  if (slices.size() > 1) {
    const float div = static_cast<float>(slices.size());
    for (std::size_t t = 0; t < len; ++t) out[t] /= div;
  }
  if (neighborhood > 1) fmap = detail::avg_pool_same(fmap, k);
  return fmap;
}

DinoV2Extractor& get_extractor(const std::string& model_name, const std::optional<std::string>& device) {
  return cache().get(model_name, device);
}

std::unique_lock<std::mutex> detail::hold_load_lock() { return cache().hold_load_lock(); }

std::vector<RunnerInfo> cache_snapshot() { return cache().snapshot(); }

}  // namespace ostra::patchcore
