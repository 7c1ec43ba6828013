// The `anomaly` inspection module: the simple per-pixel z-score check. Teaching keeps the mean
// and standard deviation of the good images' small grey feature maps ("mean", "std" arrays);
// inspecting scores an image by the mean of its top 1 % z-scores, NG exactly when the score is
// greater than the threshold. The inspector holds no state: one instance may serve any number
// of threads at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ostra/inspection/base.h"

namespace ostra::anomaly {

inline constexpr const char* MODULE_NAME = "anomaly";

class AnomalyInspector : public BaseInspector {
 public:
  std::string name() const override { return MODULE_NAME; }

  // The settings published for the dashboard's forms and checked on save (settings_schema.h).
  Json settings_schema() const override;
  // A state is needed: without one every frame is ERROR.
  bool needs_teaching(const Json&) const override { return true; }

  // Builds the bank from `good_images` (at least one). `config` keys: "threshold" (a number:
  // set by hand), else the threshold is auto_threshold of the good images' scores with
  // "sigma" (default 3.0). Params keep "feature_size", "top_percent", "sigma",
  // "threshold_method" ("manual" or "auto(sigma)") and "good_scores".
  // Throws ValueError for no images, an empty image or images that score non-finite.
  ModelState teach(const std::vector<cv::Mat>& good_images, const Json& config) override;
  // The same, one picture at a time: only its small feature map is kept.
  ModelState teach_from(const TeachingImages& good, const Json& config) override;

  // ERROR (never OK) when there is no state, the state lacks its arrays, the image is unusable
  // or the score or threshold is not finite; else NG exactly when score > threshold.
  // Overlay: the z-score heat map over the image. Never throws.
  InspectionResult inspect(const cv::Mat& image, const ModelState* state, bool with_overlay = true) override;

  // The Youden-best threshold over the good and defect scores (calibrate_with_defects); its
  // metrics go to params "calibration" and "threshold_method". Throws ValueError when a score
  // is not finite, KeyError when the state lacks "mean" / "std".
  ModelState& calibrate_threshold(ModelState& state, const std::vector<cv::Mat>& good,
                                  const std::vector<cv::Mat>& defects) override;
  // The same, one picture at a time.
  ModelState& calibrate_from(ModelState& state, const TeachingImages& good, const TeachingImages& defects) override;
};

// Adds `anomaly` to the registry.
void register_inspector();

}  // namespace ostra::anomaly
