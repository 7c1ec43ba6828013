// The shared frame of the inspectors that read their settings from the product definition at
// every frame (object_detect, barcode, count, color): settings checked by `Settings::read`,
// inspect() as inspect_with() on default settings, nothing to calibrate, and every failure of a
// judgement turned into an ERROR result. Stateless: one instance may serve any number of
// threads at once when the derived module is stateless too.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "ostra/core/json.h"
#include "ostra/inspection/base.h"

namespace ostra::inspectors {

// `Settings::read(const Json&)` parses a module's settings, throwing ValueError naming the key.
template <typename Settings>
class SettingsInspector : public BaseInspector {
 public:
  // The schema first (unknown keys, kinds, ranges), then what only the module can judge.
  void check_settings(const Json& settings) const override {
    BaseInspector::check_settings(settings);
    Settings::read(settings);
  }

  InspectionResult inspect(const cv::Mat& image, const ModelState* state, bool with_overlay = true) override {
    return inspect_with(image, state, Json::object(), with_overlay);
  }

  // Never throws: what judge() throws becomes InspectionResult::error(name(), message).
  InspectionResult inspect_with(const cv::Mat& image, const ModelState* state, const Json& settings,
                                bool with_overlay = true) override {
    try {
      return judge(image, state, Settings::read(settings), with_overlay);
    } catch (const std::exception& e) {
      return InspectionResult::error(name(), e.what());
    } catch (...) {
      return InspectionResult::error(name(), "unknown error");
    }
  }

  // Nothing to calibrate: the verdict rules have no learned threshold. Returns `state` unchanged.
  ModelState& calibrate_threshold(ModelState& state, const std::vector<cv::Mat>&,
                                  const std::vector<cv::Mat>&) override {
    return state;
  }
  // The same without decoding a picture.
  ModelState& calibrate_from(ModelState& state, const TeachingImages&, const TeachingImages&) override {
    return state;
  }

 protected:
  // The module's judgement of one image under `settings`; may throw.
  virtual InspectionResult judge(const cv::Mat& image, const ModelState* state, const Settings& settings,
                                 bool with_overlay) = 0;
};

}  // namespace ostra::inspectors
