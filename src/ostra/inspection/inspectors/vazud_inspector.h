// The `vazud` inspection module. A product may name it in its chain and load: its state comes
// from a VAZUD training job, whose child program saves it, never from teach. This build has no
// VAZUD inference: every frame gives an ERROR result saying so.
// The inspector holds no state: one instance may serve any number of threads at once.
#pragma once

#include <string>
#include <vector>

#include "ostra/core/json.h"
#include "ostra/inspection/base.h"

namespace ostra::vazud {

inline constexpr const char* MODULE_NAME = "vazud";

class VazudInspector : public BaseInspector {
 public:
  std::string name() const override { return MODULE_NAME; }
  // A training job's state is needed: without one every frame is ERROR.
  bool needs_teaching(const Json&) const override { return true; }

  // Always throws ValueError: a training job teaches this module.
  ModelState teach(const std::vector<cv::Mat>& good_images, const Json& config) override;

  // ERROR result "vazud inference is not available in this build"; never throws.
  InspectionResult inspect(const cv::Mat& image, const ModelState* state, bool with_overlay = true) override;

  // No calibration step: returns `state` unchanged.
  ModelState& calibrate_threshold(ModelState& state, const std::vector<cv::Mat>& good,
                                  const std::vector<cv::Mat>& defects) override;
};

// Adds `vazud` to the registry.
void register_inspector();

}  // namespace ostra::vazud
