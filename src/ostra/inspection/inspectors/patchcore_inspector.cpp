#include "ostra/inspection/inspectors/patchcore_inspector.h"

#include <cmath>
#include <optional>

#include "ostra/core/errors.h"
#include "ostra/core/pyfmt.h"
#include "ostra/inspection/modules/anomaly/detector.h"
#include "ostra/inspection/modules/anomaly/score_map.h"
#include "ostra/inspection/modules/patchcore/backbone.h"
#include "ostra/inspection/modules/patchcore/memory_bank.h"
#include "ostra/inspection/registry.h"
#include "ostra/utils/imaging.h"

namespace ostra::patchcore {
namespace {

// The settings in force: defaults, overridden by the known keys of `over` (a map).
Json merged_settings(const Json& over) {
  Json s = detail::defaults();
  if (over.is_object())
    for (auto it = s.begin(); it != s.end(); ++it)
      if (const auto o = over.find(it.key()); o != over.end() && !o->is_null()) it.value() = *o;
  return s;
}

struct Settings {
  std::string model;
  std::optional<std::string> device;
  int img_size;
  std::vector<int> layers;
  double neighborhood;
  double coreset_ratio;
  std::int64_t coreset_max;
  double sigma;
};

Settings read_settings(const Json& s) {
  try {
    Settings out;
    out.model = s.at("model").get<std::string>();
    const std::string device = s.at("device").get<std::string>();
    if (!device.empty() && device != "auto") out.device = device;
    out.img_size = s.at("img_size").get<int>();
    out.layers = s.at("layers").get<std::vector<int>>();
    out.neighborhood = s.at("neighborhood").get<double>();
    out.coreset_ratio = s.at("coreset_ratio").get<double>();
    out.coreset_max = s.at("coreset_max").get<std::int64_t>();
    out.sigma = s.at("sigma").get<double>();
    return out;
  } catch (const Json::exception& e) {
    throw ValueError(std::string("patchcore: a setting has the wrong kind of value: ") + e.what());
  }
}

// (grid, grid, C) features as returned by the backbone -> (grid*grid, C) float32 rows (a view).
cv::Mat as_rows(const cv::Mat& feats, int* grid) {
  if (feats.dims == 2) {
    *grid = feats.rows;
    return feats.reshape(1, feats.rows * feats.cols);
  }
  *grid = feats.size[0];
  return cv::Mat(feats.size[0] * feats.size[1], feats.size[2], CV_32F, const_cast<uchar*>(feats.data));
}

struct Scored {
  double score;
  cv::Mat amap;  // grid x grid CV_32F
  cv::Point at;  // cell of the largest distance
};

Scored score_image(const cv::Mat& image, const Settings& s, const cv::Mat& bank) {
  utils::validate_image(image);
  DinoV2Extractor& ex = get_extractor(s.model, s.device);
  const cv::Mat feats = ex.extract(image, s.img_size, s.layers, s.neighborhood);
  int grid = 0;
  const cv::Mat rows = as_rows(feats, &grid);
  if (rows.cols != bank.cols)
    throw ValueError("patchcore: the memory bank holds " + std::to_string(bank.cols) +
                     "-wide features but the model gives " + std::to_string(rows.cols) +
                     " - teach the product again with this model");
  Scored out;
  out.amap = nearest_distances(rows, bank).reshape(1, grid);
  double max = 0;
  cv::minMaxLoc(out.amap, nullptr, &max, nullptr, &out.at);
  // minMaxLoc skips NaN; a NaN anywhere must not pass as a small score.
  out.score = cv::checkRange(out.amap) ? max : std::numeric_limits<double>::quiet_NaN();
  return out;
}

std::vector<double> finite_scores(const std::vector<cv::Mat>& images, const Settings& s, const cv::Mat& bank,
                                  const char* what) {
  std::vector<double> scores;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const double v = score_image(images[i], s, bank).score;
    if (!std::isfinite(v))
      throw ValueError(std::string("patchcore: the score of ") + what + " image " + std::to_string(i + 1) +
                       " is not finite");
    scores.push_back(v);
  }
  return scores;
}

}  // namespace

namespace detail {
const Json& defaults() {
  static const Json d = {
      {"model", DEFAULT_MODEL}, {"device", "auto"},    {"img_size", 224},       {"layers", Json::array({-1})},
      {"neighborhood", 3},      {"coreset_ratio", 0.25}, {"coreset_max", 8000}, {"sigma", 3.0},
  };
  return d;
}
}  // namespace detail

cv::Mat nearest_distances(const cv::Mat& patches, const cv::Mat& bank) {
  if (patches.empty() || bank.empty()) throw ValueError("nearest_distances: empty patches or bank");
  if (patches.type() != CV_32FC1 || bank.type() != CV_32FC1 || patches.dims != 2 || bank.dims != 2)
    throw ValueError("nearest_distances: patches and bank must be 2-D float32 single-channel");
  if (patches.cols != bank.cols)
    throw ValueError("nearest_distances: patch width " + std::to_string(patches.cols) + " differs from bank width " +
                     std::to_string(bank.cols));
  // |p - b|^2 = |p|^2 + |b|^2 - 2 p.b: one GEMM instead of N*M explicit differences.
  cv::Mat cross;
  cv::gemm(patches, bank, -2.0, cv::noArray(), 0.0, cross, cv::GEMM_2_T);
  cv::Mat bank_sq;
  cv::reduce(bank.mul(bank), bank_sq, 1, cv::REDUCE_SUM, CV_32F);  // M x 1
  const float* bsq = bank_sq.ptr<float>();
  cv::Mat out(patches.rows, 1, CV_32F);
  for (int i = 0; i < patches.rows; ++i) {
    const float* p = patches.ptr<float>(i);
    float psq = 0;
    for (int k = 0; k < patches.cols; ++k) psq += p[k] * p[k];
    const float* row = cross.ptr<float>(i);
    float best = std::numeric_limits<float>::infinity();
    bool nan = false;
    for (int j = 0; j < cross.cols; ++j) {
      const float v = row[j] + bsq[j];
      nan |= std::isnan(v);
      best = v < best ? v : best;
    }
    const float d2 = psq + best;
    // Rounding can take an exact match slightly below zero.
    out.at<float>(i) = nan ? std::numeric_limits<float>::quiet_NaN() : std::sqrt(d2 > 0 ? d2 : 0.0f);
  }
  return out;
}

ModelState PatchCoreInspector::teach(const std::vector<cv::Mat>& good_images, const Json& config) {
  if (good_images.empty()) throw ValueError("patchcore: no good images to teach from");
  const Json settings = merged_settings(config);
  const Settings s = read_settings(settings);
  DinoV2Extractor& ex = get_extractor(s.model, s.device);
  std::vector<cv::Mat> maps;
  maps.reserve(good_images.size());
  for (const cv::Mat& img : good_images) {
    utils::validate_image(img);
    maps.push_back(ex.extract(img, s.img_size, s.layers, s.neighborhood));
  }
  const PatchFeatureBank bank =
      PatchFeatureBank::build(maps, s.coreset_ratio, s.coreset_max, ex.device.empty() ? "cpu" : ex.device);
  const std::vector<double> scores = finite_scores(good_images, s, bank.bank, "good");

  ModelState state;
  state.module = MODULE_NAME;
  state.params = settings;
  const auto manual = config.find("threshold");
  if (manual != config.end() && manual->is_number()) {
    state.threshold = manual->get<double>();
    state.params["threshold_method"] = "manual";
  } else {
    state.threshold = anomaly::auto_threshold(scores, s.sigma);
    state.params["threshold_method"] = "auto(sigma)";
  }
  state.params["good_scores"] = scores;
  state.params["bank_size"] = bank.bank.rows;
  state.arrays = bank.to_arrays();
  return state;
}

InspectionResult PatchCoreInspector::inspect(const cv::Mat& image, const ModelState* state, bool with_overlay) {
  if (state == nullptr)
    return InspectionResult::error(MODULE_NAME, "patchcore: not taught - teach the product with good images first");
  try {
    const Settings s = read_settings(merged_settings(state->params));
    const cv::Mat bank = PatchFeatureBank::from_arrays(state->arrays).bank;
    if (bank.dims != 2 || bank.rows == 0 || bank.channels() != 1)
      throw ValueError("patchcore: the memory bank is empty or not M x C - teach the product again");
    const Scored sc = score_image(image, s, bank);
    if (!std::isfinite(sc.score) || !std::isfinite(state->threshold)) {
      InspectionResult r = InspectionResult::error(
          MODULE_NAME, "patchcore: the score (" + py::float_repr(sc.score) + ") or threshold (" +
                           py::float_repr(state->threshold) +
                           ") is not finite - the model state is damaged; teach the product again");
      r.threshold = std::isfinite(state->threshold) ? state->threshold : 0.0;
      return r;
    }
    InspectionResult r;
    r.module = MODULE_NAME;
    r.score = sc.score;
    r.threshold = state->threshold;
    r.verdict = sc.score > state->threshold ? Verdict::NG : Verdict::OK;
    r.details["grid"] = sc.amap.rows;
    r.details["max_patch"] = {sc.at.y, sc.at.x};
    if (with_overlay) r.overlay = anomaly::render_overlay(image, sc.amap, state->threshold);
    return r;
  } catch (...) {
    return InspectionResult::error(MODULE_NAME, "patchcore: " + describe_current());
  }
}

ModelState& PatchCoreInspector::calibrate_threshold(ModelState& state, const std::vector<cv::Mat>& good,
                                                    const std::vector<cv::Mat>& defects) {
  const Settings s = read_settings(merged_settings(state.params));
  const cv::Mat bank = PatchFeatureBank::from_arrays(state.arrays).bank;
  const auto [threshold, metrics] =
      anomaly::calibrate_with_defects(finite_scores(good, s, bank, "good"), finite_scores(defects, s, bank, "defect"));
  state.threshold = threshold;
  state.params["threshold_method"] = metrics.value("method", "youden_j");
  state.params["calibration"] = metrics;
  return state;
}

void register_inspector() {
  ostra::register_inspector(MODULE_NAME, [] { return std::make_unique<PatchCoreInspector>(); });
}

}  // namespace ostra::patchcore
