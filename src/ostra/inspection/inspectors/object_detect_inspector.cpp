/*
 * Judges an image by how many wanted objects a detector finds in it. Settings::read checks the
 * configuration, and teach() runs it too, so a bad setting already fails there. judge() drops the
 * unwanted classes before it counts; that one count sets the score and the verdict, and the
 * verdict goes to the overlay.
 */
#include "ostra/inspection/inspectors/object_detect_inspector.h"

#include <algorithm>

#include "ostra/core/errors.h"
#include "ostra/core/pyfmt.h"
#include "ostra/inspection/detect/dfine_engine.h"
#include "ostra/inspection/inspectors/module_settings.h"
#include "ostra/inspection/modules/object_detect/overlay.h"
#include "ostra/inspection/registry.h"

namespace ostra::object_detect {

Settings Settings::read(const Json& settings) {
  const inspectors::ModuleSettings s(MODULE_NAME, settings);
  Settings out;
  out.model = s.opt_text("model", true).value_or(detect::DEFAULT_WEIGHTS);
  out.device = s.opt_text("device");
  out.conf = s.number("conf", out.conf, 0.0);
  out.iou = s.number("iou", out.iou, 0.0);
  out.classes = s.opt_texts("classes").value_or(std::vector<std::string>{});
  out.min_count = s.count("min_count", out.min_count);
  out.max_count = s.opt_count("max_count");
  // Needs min_count read before it, default included: max_count 0 on its own is refused, since
  // min_count is then 1.
  if (out.max_count && *out.max_count < out.min_count)
    s.refuse("max_count", "none or at least min_count (" + std::to_string(out.min_count) + ")");
  return out;
}

ModelState ObjectDetectInspector::teach(const std::vector<cv::Mat>&, const Json& config) {
  ModelState state;
  state.module = MODULE_NAME;
  state.threshold = static_cast<double>(Settings::read(config).min_count);
  return state;
}

InspectionResult ObjectDetectInspector::judge(const cv::Mat& image, const ModelState*, const Settings& s, bool with_overlay) {
  std::vector<detect::Detection> found = detect::get_detector(s.model, s.device).detect(image, s.conf, s.iou);
  // Names must match exactly, letter case included. Without the test for an empty list, the filter
  // would erase every detection.
  if (!s.classes.empty())
    std::erase_if(found, [&](const detect::Detection& d) {
      return std::find(s.classes.begin(), s.classes.end(), d.cls_name) == s.classes.end();
    });
  const long long n = static_cast<long long>(found.size());
  // Both bounds are inclusive. With min_count 2 and max_count 3, counts 2 and 3 pass; 4 is NG
  // although its score lies above the threshold of 2.
  const bool ng = n < s.min_count || (s.max_count && n > *s.max_count);

  InspectionResult r;
  r.module = MODULE_NAME;
  r.verdict = ng ? Verdict::NG : Verdict::OK;
  r.score = static_cast<double>(n);
  r.threshold = static_cast<double>(s.min_count);
  Json detections = Json::array();
  Json instances = Json::array();
  for (const detect::Detection& d : found) {
    const Json xyxy = {d.xyxy[0], d.xyxy[1], d.xyxy[2], d.xyxy[3]};
    detections.push_back(Json{{"cls_name", d.cls_name}, {"conf", py::round_to(d.conf, 4)}, {"xyxy", xyxy}});
    // Each box carries the verdict of the whole image, not one of its own. A confidence of 0.98764
    // is 0.9876 in the details and 0.99 in this label.
    instances.push_back(Json{{"xyxy", xyxy},
                             {"label", d.cls_name + " " + py::float_repr(py::round_to(d.conf, 2))},
                             {"verdict", to_string(r.verdict)}});
  }
  r.details = Json{{"count", n}, {"detections", std::move(detections)}};
  if (with_overlay) r.overlay = render_overlay(image, instances, !ng);
  return r;
}

Json ObjectDetectInspector::settings_schema() const {
  // Built once, at the first call. The defaults repeat those that Settings::read falls back on, so
  // change both together.
  static const Json schema = make_schema({
      {"classes", "texts", Json::array(), "class names counted; empty: every detection"},
      {"min_count", "integer", 1, "NG when fewer objects are found", 0},
      {"max_count", "integer", nullptr, "NG when more objects are found; empty: no upper bound", 0},
      {"conf", "number", 0.25, "lowest detection confidence counted", 0.0, 1.0},
      {"iou", "number", 0.45, "overlap at which two boxes count as one", 0.0, 1.0},
      {"model", "text", detect::DEFAULT_WEIGHTS, "detector weights file"},
      {"device", "text", nullptr, "where the detector runs: cpu, cuda; empty: the fastest"},
  });
  return schema;
}

void register_inspector() {
  // The ostra:: prefix is needed: the bare name would find the function being defined here, which
  // takes no arguments.
  ostra::register_inspector(MODULE_NAME, [] { return std::make_unique<ObjectDetectInspector>(); });
}

}  // namespace ostra::object_detect
