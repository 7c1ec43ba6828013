// The `color` inspection module: the mean CIELAB colour of an image against a reference colour,
// as the CIE76 difference (Euclidean distance in Lab).
// Verdict rule: NG exactly when the unrounded difference ΔE > max_delta_e; a difference equal
// to it is OK. `score` is ΔE (4 decimals), `threshold` max_delta_e. The reference is the
// `reference_lab` setting when the product gives one, else the colour teaching learned (the
// per-channel mean of the good images' mean Lab); with neither, inspection gives an ERROR
// result saying to teach. No overlay.
// The inspector holds no state: one instance may serve any number of threads at once.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "ostra/core/json.h"
#include "ostra/inspection/base.h"

namespace ostra::color {

inline constexpr const char* MODULE_NAME = "color";

// The module's settings (the chain entry's keys beside "type"), read at every frame.
struct Settings {
  std::optional<std::array<double, 3>> reference_lab;  // "reference_lab": L, a, b; wins over a learned one
  double max_delta_e = 5.0;                            // "max_delta_e"

  // Throws ValueError naming the key: a reference of other than three finite numbers, a
  // negative or non-finite max_delta_e.
  static Settings read(const Json& settings);
};

class ColorInspector : public BaseInspector {
 public:
  std::string name() const override { return MODULE_NAME; }

  // With `reference_lab` in `config`: learns nothing (threshold: max_delta_e). Without it:
  // learns the good images' reference (params "reference_lab"). Throws ValueError for bad
  // settings and for no images; OpenCV's errors pass.
  ModelState teach(const std::vector<cv::Mat>& good_images, const Json& config) override;

  void check_settings(const Json& settings) const override { Settings::read(settings); }

  // inspect_with default settings.
  InspectionResult inspect(const cv::Mat& image, const ModelState* state, bool with_overlay = true) override;

  // The rule above. details: {"lab", "reference_lab"}, each rounded to 2 decimals. ERROR (never
  // OK) without a reference, for bad settings or a failing measurement; never throws.
  // `with_overlay` is not read.
  InspectionResult inspect_with(const cv::Mat& image, const ModelState* state, const Json& settings,
                                bool with_overlay = true) override;

  // Nothing to calibrate: returns `state` unchanged.
  ModelState& calibrate_threshold(ModelState& state, const std::vector<cv::Mat>& good,
                                  const std::vector<cv::Mat>& defects) override;
};

// Adds `color` to the registry.
void register_inspector();

}  // namespace ostra::color
