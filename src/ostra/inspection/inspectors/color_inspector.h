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
#include "ostra/inspection/inspectors/settings_inspector.h"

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

class ColorInspector : public inspectors::SettingsInspector<Settings> {
 public:
  std::string name() const override { return MODULE_NAME; }

  // The settings published for the dashboard's forms and checked on save (settings_schema.h).
  Json settings_schema() const override;
  // Needs a taught reference unless the settings give one.
  bool needs_teaching(const Json& settings) const override;

  // With `reference_lab` in `config`: learns nothing (threshold: max_delta_e). Without it:
  // learns the good images' reference (params "reference_lab"). Throws ValueError for bad
  // settings and for no images; OpenCV's errors pass.
  ModelState teach(const std::vector<cv::Mat>& good_images, const Json& config) override;
  // The same, one picture at a time.
  ModelState teach_from(const TeachingImages& good, const Json& config) override;

 protected:
  // The rule above. details: {"lab", "reference_lab"}, each rounded to 2 decimals. An ERROR
  // result without a reference; OpenCV's errors throw. `with_overlay` is not read.
  InspectionResult judge(const cv::Mat& image, const ModelState* state, const Settings& settings,
                         bool with_overlay) override;
};

// Adds `color` to the registry.
void register_inspector();

}  // namespace ostra::color
