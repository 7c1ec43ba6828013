/*
 * Judges an image by comparing its feature map with a bank built from good images and holding the
 * resulting score against a threshold. Teaching extracts the feature maps, builds the bank from
 * all of them, then scores the same maps against it to derive the threshold. Inspection and
 * calibration rebuild the bank from the arrays in the state, so teaching must come first.
 * Calibration replaces only the threshold and its notes in the params. The inspector carries
 * nothing between calls: the ModelState is the one link.
 */
#include "ostra/inspection/inspectors/anomaly_inspector.h"

#include <cmath>

#include "ostra/core/errors.h"
#include "ostra/core/pyfmt.h"
#include "ostra/inspection/modules/anomaly/detector.h"
#include "ostra/inspection/modules/anomaly/feature.h"
#include "ostra/inspection/modules/anomaly/feature_bank.h"
#include "ostra/inspection/modules/anomaly/score_map.h"
#include "ostra/inspection/registry.h"
#include "ostra/utils/imaging.h"

namespace ostra::anomaly {
namespace {

// A key that is absent or holds something other than a number, such as the string "3", silently
// gives the fallback.
double number_or(const Json& params, const char* key, double fallback) {
  const auto it = params.find(key);
  return it != params.end() && it->is_number() ? it->get<double>() : fallback;
}

// Score of one image against the bank, with the map when asked.
double score_image(const cv::Mat& image, const FeatureBank& bank, double top_percent, cv::Mat* amap_out = nullptr) {
  utils::validate_image(image);
  // The picture is checked first, then reduced to its feature map, which the bank turns into a map
  // of scores.
  const cv::Mat amap = score_map(extract_feature(image), bank);
  if (amap_out) *amap_out = amap;
  return image_score(amap, top_percent);
}

// Stops a NaN or infinity before it can enter a threshold. `i` counts from 0 and the message from
// 1, so i = 0 is reported as image 1.
double finite_score(double s, const char* what, std::size_t i) {
  if (!std::isfinite(s))
    throw ValueError(std::string("anomaly: the score of ") + what + " image " + std::to_string(i + 1) +
                     " is not finite - teach the product again with varied good images");
  return s;
}

// Scores the pictures in the order they are visited; the first non-finite score throws and ends
// the run.
std::vector<double> finite_scores(const TeachingImages& images, const FeatureBank& bank, double top_percent,
                                  const char* what) {
  std::vector<double> scores;
  images.each([&](std::size_t i, const cv::Mat& image) {
    scores.push_back(finite_score(score_image(image, bank, top_percent), what, i));
  });
  return scores;
}

}  // namespace

ModelState AnomalyInspector::teach(const std::vector<cv::Mat>& good_images, const Json& config) {
  // The temporary wrapper lives until teach_from has returned, so passing it by reference is
  // sound.
  return teach_from(ImagesInMemory(good_images), config);
}

ModelState AnomalyInspector::teach_from(const TeachingImages& good, const Json& config) {
  if (good.size() == 0) throw ValueError("anomaly: no good images to teach from");
  // The feature map is all a picture gives the bank and its own score: the picture goes at once.
  std::vector<cv::Mat> features;
  features.reserve(good.size());
  good.each([&](std::size_t, const cv::Mat& img) {
    utils::validate_image(img);
    features.push_back(extract_feature(img));
  });
  // The bank needs every feature map, so scoring cannot begin until the first pass is over; the
  // kept maps spare a second reading of the pictures.
  const FeatureBank bank = FeatureBank::build(features);
  std::vector<double> scores;
  for (std::size_t i = 0; i < features.size(); ++i)
    scores.push_back(finite_score(image_score(score_map(features[i], bank), TOP_PERCENT), "good", i));
  // Stored in the params even when a manual threshold makes it unused.
  const double sigma = number_or(config, "sigma", DEFAULT_SIGMA);

  ModelState state;
  state.module = MODULE_NAME;
  state.params = Json::object();
  state.params["feature_size"] = FEATURE_SIZE;
  state.params["top_percent"] = TOP_PERCENT;
  state.params["sigma"] = sigma;
  const auto manual = config.find("threshold");
  // A null or non-numeric "threshold" counts as not given and leads to the learned one.
  if (manual != config.end() && manual->is_number()) {
    state.threshold = manual->get<double>();
    state.params["threshold_method"] = "manual";
  } else {
    // With good scores of mean 2.0 and spread 0.1, a sigma of 3 gives 2.0 + 3 x 0.1 = 2.3.
    state.threshold = auto_threshold(scores, sigma);
    state.params["threshold_method"] = "auto(sigma)";
  }
  state.params["good_scores"] = scores;
  state.arrays = bank.to_arrays();
  return state;
}

InspectionResult AnomalyInspector::inspect(const cv::Mat& image, const ModelState* state, bool with_overlay) {
  if (state == nullptr)
    return InspectionResult::error(MODULE_NAME, "anomaly: not taught - teach the product with good images first");
  // Everything that can throw on a bad image or state stays inside this block, which is how a
  // failure becomes an ERROR result.
  try {
    const FeatureBank bank = FeatureBank::from_arrays(state->arrays);
    const double top_percent = number_or(state->params, "top_percent", TOP_PERCENT);
    cv::Mat amap;
    const double score = score_image(image, bank, top_percent, &amap);
    // A zero std in a damaged bank gives NaN or infinity; such a score proves nothing.
    if (!std::isfinite(score) || !std::isfinite(state->threshold)) {
      InspectionResult r = InspectionResult::error(
          MODULE_NAME, "anomaly: the score (" + py::float_repr(score) + ") or threshold (" +
                           py::float_repr(state->threshold) +
                           ") is not finite - the model state is damaged; teach the product again");
      // The result carries 0.0 in place of a non-finite threshold; the message still shows the
      // real value.
      r.threshold = std::isfinite(state->threshold) ? state->threshold : 0.0;
      return r;
    }
    InspectionResult r;
    r.module = MODULE_NAME;
    r.score = score;
    r.threshold = state->threshold;
    // A score equal to the threshold is OK.
    r.verdict = score > state->threshold ? Verdict::NG : Verdict::OK;
    if (with_overlay) r.overlay = render_overlay(image, amap, state->threshold);
    return r;
  } catch (...) {
    // Takes its text from the exception in flight, so it has to be called inside the handler.
    return InspectionResult::error(MODULE_NAME, "anomaly: " + describe_current());
  }
}

ModelState& AnomalyInspector::calibrate_threshold(ModelState& state, const std::vector<cv::Mat>& good,
                                                  const std::vector<cv::Mat>& defects) {
  return calibrate_from(state, ImagesInMemory(good), ImagesInMemory(defects));
}

ModelState& AnomalyInspector::calibrate_from(ModelState& state, const TeachingImages& good,
                                             const TeachingImages& defects) {
  const FeatureBank bank = FeatureBank::from_arrays(state.arrays);
  const double top_percent = number_or(state.params, "top_percent", TOP_PERCENT);
  // Both sets are scored before the state is touched, so a non-finite score leaves the old
  // threshold in place. C++ does not fix which of the two arguments is evaluated first.
  const auto [threshold, metrics] = calibrate_with_defects(finite_scores(good, bank, top_percent, "good"),
                                                           finite_scores(defects, bank, top_percent, "defect"));
  state.threshold = threshold;
  state.params["threshold_method"] = metrics.value("method", "youden_j");
  state.params["calibration"] = metrics;
  return state;
}

Json AnomalyInspector::settings_schema() const {
  static const Json schema = make_schema({
      {"threshold", "number", nullptr, "NG above this score; empty: learned from the good images"},
      {"sigma", "number", DEFAULT_SIGMA, "learned threshold: mean + sigma x spread of the good scores", 0.0},
  });
  return schema;
}

void register_inspector() {
  // The ostra:: prefix is needed: unqualified, the name would find this function, which hides the
  // outer one.
  ostra::register_inspector(MODULE_NAME, [] { return std::make_unique<AnomalyInspector>(); });
}

}  // namespace ostra::anomaly
