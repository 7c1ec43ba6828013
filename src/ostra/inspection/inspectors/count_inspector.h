// The `count` inspection module: counts the separated objects of an image as blobs (Otsu
// binarisation, area filter) and compares the count with the expected one.
// Verdict rule: NG exactly when |count - expected_count| > tolerance. `score` is the count,
// `threshold` the expected count. The expected count is the `expected_count` setting when the
// product gives one, else the count teaching learned (every good image must give the same);
// with neither, inspection gives an ERROR result saying to teach. No overlay.
// The inspector holds no state: one instance may serve any number of threads at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ostra/core/json.h"
#include "ostra/inspection/base.h"
#include "ostra/inspection/inspectors/settings_inspector.h"
#include "ostra/inspection/modules/count/counter.h"

namespace ostra::count {

inline constexpr const char* MODULE_NAME = "count";

// The module's settings (the chain entry's keys beside "type"), read at every frame.
struct Settings {
  BlobOptions blobs;                        // "polarity" ("auto", "light", "dark"), "min_area_frac", "max_area_frac"
  std::optional<long long> expected_count;  // "expected_count": wins over a learned count
  double tolerance = 0.0;                   // "tolerance"

  // Throws ValueError naming the key: a value of the wrong kind, an unknown polarity word (any
  // letter case), a negative fraction or tolerance, min_area_frac above max_area_frac.
  static Settings read(const Json& settings);
};

class CountInspector : public inspectors::SettingsInspector<Settings> {
 public:
  std::string name() const override { return MODULE_NAME; }

  // The settings published for the dashboard's forms and checked on save (settings_schema.h).
  Json settings_schema() const override;
  // Needs a taught count unless the settings give expected_count.
  bool needs_teaching(const Json& settings) const override;

  // With `expected_count` in `config`: learns nothing (threshold: that count). Without it:
  // learns the count of the good images (params "expected_count"). Throws ValueError for bad
  // settings, for no images, and "good images give different counts: [3, 4]; set
  // expected_count" (the distinct counts, ascending); OpenCV's errors pass.
  ModelState teach(const std::vector<cv::Mat>& good_images, const Json& config) override;
  // The same, one picture at a time.
  ModelState teach_from(const TeachingImages& good, const Json& config) override;

 protected:
  // The rule above. details: {"count", "expected_count", "tolerance"}. An ERROR result without
  // an expected count; OpenCV's errors throw. `with_overlay` is not read.
  InspectionResult judge(const cv::Mat& image, const ModelState* state, const Settings& settings,
                         bool with_overlay) override;
};

// Adds `count` to the registry.
void register_inspector();

}  // namespace ostra::count
