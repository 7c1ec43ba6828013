// The `object_detect` inspection module: the D-FINE detector finds the objects of an image, the
// wanted classes are counted, and the count must lie within [min_count, max_count].
// Verdict rule: NG exactly when count < min_count or count > max_count. `score` is the count
// and `threshold` is min_count, so NG here means the score fell BELOW its threshold: the
// reverse of the anomaly modules, where a score above the threshold fails. No modules are
// chained on the detection crops. The module learns nothing and needs no teaching.
// The inspector holds no state (the detector runner is cached per process): one instance may
// serve any number of threads at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ostra/core/json.h"
#include "ostra/inspection/base.h"
#include "ostra/inspection/inspectors/settings_inspector.h"

namespace ostra::object_detect {

inline constexpr const char* MODULE_NAME = "object_detect";

// The module's settings (the chain entry's keys beside "type"), read at every frame.
struct Settings {
  std::string model;                  // "model": detector file name (default DEFAULT_WEIGHTS)
  std::optional<std::string> device;  // "device": "cpu", "cuda", ... (default: the fastest)
  double conf = 0.25;                 // "conf": score threshold
  double iou = 0.45;                  // "iou": passed on; the detector ignores it
  std::vector<std::string> classes;   // "classes": class names counted; empty counts all
  long long min_count = 1;            // "min_count"
  std::optional<long long> max_count;  // "max_count": none for no upper bound

  // Throws ValueError naming the key: a value of the wrong kind, a negative count, max_count
  // below min_count. A `model` that is no plain file name is the detector's own refusal at
  // inspection (an ERROR result), never a file looked up.
  static Settings read(const Json& settings);
};

class ObjectDetectInspector : public inspectors::SettingsInspector<Settings> {
 public:
  std::string name() const override { return MODULE_NAME; }

  // The settings published for the dashboard's forms and checked on save (settings_schema.h).
  Json settings_schema() const override;

  // Checks the settings (ValueError naming the key) and returns a state that holds nothing
  // learned (threshold: min_count). Needs no images.
  ModelState teach(const std::vector<cv::Mat>& good_images, const Json& config) override;
  // The same without decoding a picture: this module learns nothing from them.
  ModelState teach_from(const TeachingImages&, const Json& config) override { return teach({}, config); }

 protected:
  // The rule above. details: {"count", "detections": [{"cls_name", "conf" (4 decimals),
  // "xyxy"}]} for the counted detections. Overlay: every counted detection drawn in the colour
  // of the overall verdict. A detector missing or failing throws (DetectError), which
  // inspect_with turns into an ERROR result. `state` is not read.
  InspectionResult judge(const cv::Mat& image, const ModelState* state, const Settings& settings,
                         bool with_overlay) override;
};

// Adds `object_detect` to the registry.
void register_inspector();

}  // namespace ostra::object_detect
