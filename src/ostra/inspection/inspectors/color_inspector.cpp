/*
 * Compares an image's mean Lab colour with a reference and gives NG when the distance exceeds the
 * allowed difference. The settings are turned into a Settings value first, and both teaching and
 * judging work from that. Teaching stores a reference in the state only when the settings give
 * none, and judging looks in the same order: setting first, taught state second. The limit comes
 * from the current settings, not from the state's threshold.
 */
#include "ostra/inspection/inspectors/color_inspector.h"

#include "ostra/core/errors.h"
#include "ostra/core/pyfmt.h"
#include "ostra/inspection/inspectors/module_settings.h"
#include "ostra/inspection/modules/color/analyzer.h"
#include "ostra/inspection/registry.h"

namespace ostra::color {
namespace {

const char* const REFERENCE = "reference_lab";

// Indexes without a length check of its own: callers must pass a list requested with length 3.
std::optional<std::array<double, 3>> as_lab(const std::optional<std::vector<double>>& v) {
  if (!v) return std::nullopt;
  return std::array<double, 3>{(*v)[0], (*v)[1], (*v)[2]};
}

// The reference in force: the setting, else what teaching learned, else none.
std::optional<std::array<double, 3>> reference_of(const Settings& s, const ModelState* state) {
  if (s.reference_lab) return s.reference_lab;
  if (state == nullptr) return std::nullopt;
  // The taught value goes through the same reader as a setting, under a name that tells the two
  // apart in a refusal.
  return as_lab(inspectors::ModuleSettings("color (taught state)", state->params).opt_numbers(REFERENCE, 3));
}

// Takes both the float Lab and the double array, hence the `auto` parameter and the cast.
Json rounded(const auto& lab) {
  Json out = Json::array();
  for (const auto v : lab) out.push_back(py::round_to(static_cast<double>(v), 2));
  return out;
}

}  // namespace

Settings Settings::read(const Json& settings) {
  const inspectors::ModuleSettings s(MODULE_NAME, settings);
  Settings out;
  out.reference_lab = as_lab(s.opt_numbers(REFERENCE, 3));
  out.max_delta_e = s.number("max_delta_e", out.max_delta_e, 0.0);
  return out;
}

ModelState ColorInspector::teach(const std::vector<cv::Mat>& good_images, const Json& config) {
  return teach_from(ImagesInMemory(good_images), config);
}

ModelState ColorInspector::teach_from(const TeachingImages& good, const Json& config) {
  const Settings s = Settings::read(config);
  ModelState state;
  state.module = MODULE_NAME;
  state.threshold = s.max_delta_e;
  // With a reference set, no picture is opened and an empty image set is accepted.
  if (s.reference_lab) return state;
  // Also keeps the division by good.size() below from dividing by zero.
  if (good.size() == 0)
    throw ValueError("color: no good images to learn the reference colour from - add good images or set reference_lab");
  std::array<double, 3> sum{0, 0, 0};
  good.each([&](std::size_t, const cv::Mat& img) {
    const Lab lab = mean_lab(img);
    for (int k = 0; k < 3; ++k) sum[k] += lab[k];
  });
  Json ref = Json::array();
  // Each image weighs the same whatever its size: mean L values of 50 and 54 give a reference L of
  // 52.
  for (double v : sum) ref.push_back(v / static_cast<double>(good.size()));
  state.params[REFERENCE] = ref;
  return state;
}

InspectionResult ColorInspector::judge(const cv::Mat& image, const ModelState* state, const Settings& s, bool) {
  const std::optional<std::array<double, 3>> ref = reference_of(s, state);
  if (!ref)
    return InspectionResult::error(MODULE_NAME,
                                   "color: not taught - teach the product with good images or set reference_lab");
  const Lab lab = mean_lab(image);
  // Brace initialisation forbids narrowing from double to float, so the casts must be explicit.
  const Lab ref32{static_cast<float>((*ref)[0]), static_cast<float>((*ref)[1]), static_cast<float>((*ref)[2])};
  const double de = delta_e(lab, ref32);
  InspectionResult r;
  r.module = MODULE_NAME;
  // Uses the unrounded distance: with a limit of 5.0, 5.00004 is NG although its score is shown as
  // 5.0.
  r.verdict = de > s.max_delta_e ? Verdict::NG : Verdict::OK;
  r.score = py::round_to(de, 4);
  r.threshold = s.max_delta_e;
  r.details = Json{{"lab", rounded(lab)}, {REFERENCE, rounded(*ref)}};
  return r;
}

Json ColorInspector::settings_schema() const {
  static const Json schema = make_schema({
      {REFERENCE, "numbers", nullptr, "reference colour as L, a, b; empty: learned from the good images", nullptr,
       nullptr, nullptr, 3},
      {"max_delta_e", "number", 5.0, "NG when the colour differs from the reference by more (CIE76 delta E)", 0.0},
  });
  return schema;
}

bool ColorInspector::needs_teaching(const Json& settings) const {
  // A null reference counts as absent. The key is read only after `contains` has found it, so the
  // order of the tests matters.
  return !settings.is_object() || !settings.contains(REFERENCE) || settings[REFERENCE].is_null();
}

void register_inspector() {
  ostra::register_inspector(MODULE_NAME, [] { return std::make_unique<ColorInspector>(); });
}

}  // namespace ostra::color
