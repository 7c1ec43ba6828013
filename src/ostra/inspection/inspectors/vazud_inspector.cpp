/*
 * Registers the vazud module with the least behaviour the inspector interface accepts: teaching
 * throws, inspecting answers with an error result whatever the image or state, and calibrating
 * hands the state back.
 */
#include "ostra/inspection/inspectors/vazud_inspector.h"

#include <memory>

#include "ostra/core/errors.h"
#include "ostra/inspection/registry.h"

namespace ostra::vazud {

ModelState VazudInspector::teach(const std::vector<cv::Mat>&, const Json&) {
  throw ValueError("vazud is taught by a training job, not by teach (see: ostra vazud help)");
}

InspectionResult VazudInspector::inspect(const cv::Mat&, const ModelState*, bool) {
  return InspectionResult::error(MODULE_NAME, "vazud inference is not available in this build");
}

ModelState& VazudInspector::calibrate_threshold(ModelState& state, const std::vector<cv::Mat>&,
                                                const std::vector<cv::Mat>&) {
  return state;
}

void register_inspector() {
  // The ostra:: prefix is needed: unqualified lookup would stop at this namespace's own function
  // without parameters.
  ostra::register_inspector(MODULE_NAME, [] { return std::make_unique<VazudInspector>(); });
}

}  // namespace ostra::vazud
