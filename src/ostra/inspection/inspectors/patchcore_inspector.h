// The `patchcore` inspection module: DINOv2 patch features of the good images, compressed by
// the greedy coreset into a memory bank ("bank" array) at teach; at inspect, each patch's
// distance to its nearest bank row forms the anomaly map, whose maximum is the image score,
// NG exactly when the score is greater than the threshold. The inspector holds no state (the
// backbone runner is cached per process; the prepared bank is kept with the model state it came
// from, see ModelState::derived): one instance may serve any number of threads.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ostra/core/json.h"
#include "ostra/inspection/base.h"
#include "ostra/inspection/modules/patchcore/nearest.h"

namespace ostra::patchcore {

inline constexpr const char* MODULE_NAME = "patchcore";

namespace detail {
// The settings a product may give in its chain entry (and that the model state keeps):
// model, device ("auto" = fastest), img_size, layers, neighborhood, coreset_ratio,
// coreset_max, sigma.
const Json& defaults();
}  // namespace detail

class PatchCoreInspector : public BaseInspector {
 public:
  std::string name() const override { return MODULE_NAME; }

  // The settings published for the dashboard's forms and checked on save (settings_schema.h).
  Json settings_schema() const override;
  // A state is needed: without one every frame is ERROR.
  bool needs_teaching(const Json&) const override { return true; }

  // `config`: keys of detail::defaults() override them; "threshold" (a number) sets the
  // threshold by hand, else max(mean + sigma * std, 1.5 * max) of the good images' scores,
  // each image scored against the bank rows that came from the other images (held out).
  // Throws ValueError for no images or a bad setting; BackboneError when the model cannot be
  // loaded; ONNX Runtime's errors pass.
  ModelState teach(const std::vector<cv::Mat>& good_images, const Json& config) override;
  // The same, one picture at a time: only its patch features are kept.
  ModelState teach_from(const TeachingImages& good, const Json& config) override;

  // ERROR (never OK) for no state, a state without "bank", a backbone failure, a bank whose
  // width differs from the features, or a non-finite score; else NG exactly when
  // score > threshold. Details: "grid" and "max_patch" ([row, col] of the largest distance).
  // Overlay: the distance map over the image. Never throws. The bank is prepared for the search
  // at the first inspection of a state and kept with it (`state->derived`); a bank array replaced
  // later is prepared again, a change made inside the same array's buffer is not seen.
  InspectionResult inspect(const cv::Mat& image, const ModelState* state, bool with_overlay = true) override;

  // The same, the overlay rendered only when `wanted` asks for it at this result's verdict (a
  // run's OK frame spends nothing on a picture nobody keeps). `settings` are not read: the
  // state's own are used, as in inspect().
  InspectionResult inspect_wanting(const cv::Mat& image, const ModelState* state, const Json& settings,
                                   OverlayWanted wanted) override;

  // The Youden-best threshold over good and defect scores. Each good image is scored as teach
  // scores it, against the bank without its own patches (params.calibration.good_scored
  // "held_out"), each defect against the whole bank. Throws like teach, ValueError for a
  // non-finite score, KeyError for a state without "bank".
  ModelState& calibrate_threshold(ModelState& state, const std::vector<cv::Mat>& good,
                                  const std::vector<cv::Mat>& defects) override;
  // The same, one picture at a time.
  ModelState& calibrate_from(ModelState& state, const TeachingImages& good, const TeachingImages& defects) override;
};

// Adds `patchcore` to the registry.
void register_inspector();

}  // namespace ostra::patchcore
