#include "ostra/inspection/inspectors/patchcore_inspector.h"

#include <cmath>
#include <optional>

#include "ostra/core/errors.h"
#include "ostra/core/stage_clock.h"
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

Scored score_image(const cv::Mat& image, const Settings& s, const EuclideanBank& bank) {
  utils::validate_image(image);
  DinoV2Extractor& ex = get_extractor(s.model, s.device);
  const cv::Mat feats = ex.extract(image, s.img_size, s.layers, s.neighborhood);
  int grid = 0;
  const cv::Mat rows = as_rows(feats, &grid);
  if (rows.cols != bank.cols())
    throw ValueError("patchcore: the memory bank holds " + std::to_string(bank.cols()) +
                     "-wide features but the model gives " + std::to_string(rows.cols) +
                     " - teach the product again with this model");
  Scored out;
  {
    const stages::Timer timed(stages::Stage::search);
    nearest_distances(rows, bank, out.amap);
  }
  const stages::Timer timed(stages::Stage::map);
  out.amap = out.amap.reshape(1, grid);
  double max = 0;
  cv::minMaxLoc(out.amap, nullptr, &max, nullptr, &out.at);
  // minMaxLoc skips NaN; a NaN anywhere must not pass as a small score.
  out.score = cv::checkRange(out.amap) ? max : std::numeric_limits<double>::quiet_NaN();
  return out;
}

std::vector<double> finite_scores(const TeachingImages& images, const Settings& s, const EuclideanBank& bank,
                                  const char* what) {
  std::vector<double> scores;
  images.each([&](std::size_t i, const cv::Mat& image) {
    const double v = score_image(image, s, bank).score;
    if (!std::isfinite(v))
      throw ValueError(std::string("patchcore: the score of ") + what + " image " + std::to_string(i + 1) +
                       " is not finite");
    scores.push_back(v);
  });
  return scores;
}

// The patch features of each picture, taken as the pictures are visited (none is kept).
std::vector<cv::Mat> feature_maps(DinoV2Extractor& ex, const TeachingImages& images, const Settings& s) {
  std::vector<cv::Mat> maps;
  maps.reserve(images.size());
  images.each([&](std::size_t, const cv::Mat& img) {
    utils::validate_image(img);
    maps.push_back(ex.extract(img, s.img_size, s.layers, s.neighborhood));
  });
  return maps;
}

// The good images' scores for the automatic threshold, each image against the bank rows that
// came from the other images. Scored against the whole bank, a good image meets its own
// patches (distance 0) and scores far below any new good image, so the threshold would fail
// every new frame. Bank rows are copies of input rows: a row at distance 0 from one of the
// image's patches came from it. An image none of whose patches is in the bank (a new good image
// at calibration) keeps the whole bank; with nothing left (one image taught) it is scored
// in-sample.
std::vector<double> held_out_scores(const std::vector<cv::Mat>& maps, const cv::Mat& bank) {
  std::vector<double> scores;
  for (std::size_t i = 0; i < maps.size(); ++i) {
    int grid = 0;
    const cv::Mat rows = as_rows(maps[i], &grid);
    cv::Mat others = bank;
    const cv::Mat own = nearest_distances(bank, rows);
    if (cv::countNonZero(own) < bank.rows) {
      others = cv::Mat(0, bank.cols, CV_32F);
      for (int r = 0; r < bank.rows; ++r)
        if (own.at<float>(r) != 0.0f) others.push_back(bank.row(r));
      if (others.empty()) others = bank;  // every row also occurs in this image
    }
    const cv::Mat d = nearest_distances(rows, others);
    double max = 0;
    cv::minMaxLoc(d, nullptr, &max);
    if (!cv::checkRange(d) || !std::isfinite(max))
      throw ValueError("patchcore: the score of good image " + std::to_string(i + 1) + " is not finite");
    scores.push_back(max);
  }
  return scores;
}

// The state's bank prepared for the search: made at the first call for a state and kept with it
// while its "bank" array stays the same buffer. Throws KeyError "'bank'" when the state has none,
// ValueError when it is not M x C.
std::shared_ptr<const EuclideanBank> prepared_bank(const ModelState& state) {
  struct Prepared {
    cv::Mat stored;  // the state's array as it was prepared; held so its buffer cannot be reused
    EuclideanBank bank;
  };
  const auto it = state.arrays.find("bank");
  if (it == state.arrays.end()) throw KeyError("'bank'");
  const cv::Mat& stored = it->second;
  const auto prepared = state.derived.get_or_make<Prepared>(
      [&](const Prepared& p) {
        return p.stored.data == stored.data && p.stored.size == stored.size && p.stored.type() == stored.type();
      },
      [&] {
        const cv::Mat bank = PatchFeatureBank::from_arrays(state.arrays).bank;
        if (bank.dims != 2 || bank.rows == 0 || bank.channels() != 1)
          throw ValueError("patchcore: the memory bank is empty or not M x C - teach the product again");
        return std::make_shared<const Prepared>(Prepared{stored, EuclideanBank(bank)});
      });
  return {prepared, &prepared->bank};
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

ModelState PatchCoreInspector::teach(const std::vector<cv::Mat>& good_images, const Json& config) {
  return teach_from(ImagesInMemory(good_images), config);
}

ModelState PatchCoreInspector::teach_from(const TeachingImages& good, const Json& config) {
  if (good.size() == 0) throw ValueError("patchcore: no good images to teach from");
  const Json settings = merged_settings(config);
  const Settings s = read_settings(settings);
  DinoV2Extractor& ex = get_extractor(s.model, s.device);
  const std::vector<cv::Mat> maps = feature_maps(ex, good, s);
  const PatchFeatureBank bank =
      PatchFeatureBank::build(maps, s.coreset_ratio, s.coreset_max, ex.device.empty() ? "cpu" : ex.device);
  const std::vector<double> scores = held_out_scores(maps, bank.bank);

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
  prepared_bank(state);  // ready for the first frame when this state is used as it is
  return state;
}

InspectionResult PatchCoreInspector::inspect(const cv::Mat& image, const ModelState* state, bool with_overlay) {
  return inspect_wanting(image, state, Json::object(), with_overlay ? OverlayWanted::always : OverlayWanted::none);
}

InspectionResult PatchCoreInspector::inspect_wanting(const cv::Mat& image, const ModelState* state, const Json&,
                                                     OverlayWanted wanted) {
  if (state == nullptr)
    return InspectionResult::error(MODULE_NAME, "patchcore: not taught - teach the product with good images first");
  try {
    const Settings s = read_settings(merged_settings(state->params));
    const Scored sc = score_image(image, s, *prepared_bank(*state));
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
    if (wanted == OverlayWanted::always || (wanted == OverlayWanted::unless_ok && r.verdict != Verdict::OK)) {
      const stages::Timer timed(stages::Stage::overlay);
      r.overlay = anomaly::render_overlay(image, sc.amap, state->threshold);
    }
    return r;
  } catch (...) {
    return InspectionResult::error(MODULE_NAME, "patchcore: " + describe_current());
  }
}

ModelState& PatchCoreInspector::calibrate_threshold(ModelState& state, const std::vector<cv::Mat>& good,
                                                    const std::vector<cv::Mat>& defects) {
  return calibrate_from(state, ImagesInMemory(good), ImagesInMemory(defects));
}

ModelState& PatchCoreInspector::calibrate_from(ModelState& state, const TeachingImages& good,
                                               const TeachingImages& defects) {
  const Settings s = read_settings(merged_settings(state.params));
  const auto bank = prepared_bank(state);
  // The good images as teaching scores them: each against the bank without its own patches.
  // Those the product was taught with would otherwise meet themselves (distance 0) and set the
  // threshold below every new good image.
  DinoV2Extractor& ex = get_extractor(s.model, s.device);
  const std::vector<cv::Mat> maps = feature_maps(ex, good, s);
  const std::vector<double> good_scores = held_out_scores(maps, PatchFeatureBank::from_arrays(state.arrays).bank);
  auto [threshold, metrics] = anomaly::calibrate_with_defects(good_scores, finite_scores(defects, s, *bank, "defect"));
  metrics["good_scored"] = "held_out";  // the defects against the whole bank
  state.threshold = threshold;
  state.params["threshold_method"] = metrics.value("method", "youden_j");
  state.params["calibration"] = metrics;
  return state;
}

Json PatchCoreInspector::settings_schema() const {
  static const Json schema = make_schema({
      {"threshold", "number", nullptr, "NG above this score; empty: learned from the good images"},
      {"sigma", "number", 3.0, "learned threshold: mean + sigma x spread of the good scores", 0.0},
      {"model", "text", DEFAULT_MODEL, "DINOv2 backbone of the features"},
      {"device", "text", "auto", "where the backbone runs: auto, cpu, cuda"},
      {"img_size", "integer", 224, "side of the image fed to the backbone, in pixels", 1, 4096},
      {"layers", "integers", Json::array({-1}), "backbone layers averaged into the features (-1: the last)"},
      {"neighborhood", "integer", 3, "patches pooled around each patch", 1},
      {"coreset_ratio", "number", 0.25, "share of the good patches kept in the memory bank", 0.0001, 1.0},
      {"coreset_max", "integer", 8000, "most patches kept in the memory bank", 1},
  });
  return schema;
}

void register_inspector() {
  ostra::register_inspector(MODULE_NAME, [] { return std::make_unique<PatchCoreInspector>(); });
}

}  // namespace ostra::patchcore
