/*
 * Counts the objects in an image and gives NG when the number is further from the expected count
 * than the tolerance allows. The settings are checked and turned into a Settings value, whose blob
 * part steers the counter in both teaching and judging. Teaching learns a count only if the
 * settings name none, and then only if the good images agree. Judging prefers the setting over the
 * learned count and returns an ERROR result when it has neither.
 */
#include "ostra/inspection/inspectors/count_inspector.h"

#include <cmath>
#include <set>

#include "ostra/core/errors.h"
#include "ostra/inspection/inspectors/module_settings.h"
#include "ostra/inspection/registry.h"

namespace ostra::count {
namespace {

const char* const EXPECTED = "expected_count";

// The expected count in force: the setting, else what teaching learned, else none.
std::optional<long long> expected_of(const Settings& s, const ModelState* state) {
  // Tests for presence, not for a non-zero value: an expected count of 0 is valid and wins over a
  // learned one.
  if (s.expected_count) return s.expected_count;
  if (state == nullptr || !state->params.contains(EXPECTED)) return std::nullopt;
  return inspectors::ModuleSettings("count (taught state)", state->params).opt_count(EXPECTED);
}

}  // namespace

Settings Settings::read(const Json& settings) {
  const inspectors::ModuleSettings s(MODULE_NAME, settings);
  Settings out;
  if (const auto p = s.opt_text("polarity")) {
    std::string word = *p;
    // The cast to unsigned char is required, as std::tolower is undefined for negative char
    // values.
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The counter reads any other word as "auto"; a misspelt "dark" must not pass as that.
    if (word != "auto" && word != "light" && word != "dark") s.refuse("polarity", "\"auto\", \"light\" or \"dark\"");
    // Only the check uses the lower-case copy: "Dark" is accepted and handed on as typed.
    out.blobs.polarity = *p;
  }
  out.blobs.min_area_frac = s.number("min_area_frac", DEFAULT_MIN_AREA_FRAC, 0.0);
  out.blobs.max_area_frac = s.number("max_area_frac", DEFAULT_MAX_AREA_FRAC, 0.0);
  // Equal limits pass. If only the maximum was typed, the refusal names it; in the other cases it
  // names the minimum, adding "its default" when the maximum was not typed.
  if (out.blobs.min_area_frac > out.blobs.max_area_frac) {
    // The refusal names the value that was typed: a lone max_area_frac below the default
    // minimum is the one to change, not the minimum nobody set.
    const auto given = [&](const char* key) {
      // An explicit null counts as not typed.
      return settings.is_object() && settings.contains(key) && !settings[key].is_null();
    };
    if (given("max_area_frac") && !given("min_area_frac"))
      s.refuse("max_area_frac",
               "at least min_area_frac (" + Json(out.blobs.min_area_frac).dump() + ", its default)");
    s.refuse("min_area_frac", "at most max_area_frac (" + Json(out.blobs.max_area_frac).dump() +
                                  (given("max_area_frac") ? ")" : ", its default)"));
  }
  out.expected_count = s.opt_count(EXPECTED);
  out.tolerance = s.number("tolerance", out.tolerance, 0.0);
  return out;
}

ModelState CountInspector::teach(const std::vector<cv::Mat>& good_images, const Json& config) {
  return teach_from(ImagesInMemory(good_images), config);
}

ModelState CountInspector::teach_from(const TeachingImages& good, const Json& config) {
  const Settings s = Settings::read(config);
  ModelState state;
  state.module = MODULE_NAME;
  // The images are not counted here, and the params stay empty because judging finds the count in
  // the settings.
  if (s.expected_count) {
    state.threshold = static_cast<double>(*s.expected_count);
    return state;
  }
  if (good.size() == 0)
    throw ValueError("count: no good images to learn the expected count from - add good images or set expected_count");
  // Keeps distinct values in ascending order: counts of 5, 4, 4 become {4, 5} and are refused as
  // "[4, 5]", while 4, 4, 4 become {4} and are learned.
  std::set<int> counts;
  good.each([&](std::size_t, const cv::Mat& img) { counts.insert(count_objects(img, s.blobs)); });
  if (counts.size() > 1) {
    std::string listed;
    for (int c : counts) listed += (listed.empty() ? "" : ", ") + std::to_string(c);
    throw ValueError("good images give different counts: [" + listed + "]; set expected_count");
  }
  // Only the count is stored, not the polarity or area limits it was found with. Judging counts
  // with the current settings, so a change to those calls for teaching again.
  state.params[EXPECTED] = *counts.begin();
  state.threshold = static_cast<double>(*counts.begin());
  return state;
}

InspectionResult CountInspector::judge(const cv::Mat& image, const ModelState* state, const Settings& s, bool) {
  const std::optional<long long> expected = expected_of(s, state);
  if (!expected)
    return InspectionResult::error(MODULE_NAME,
                                   "count: not taught - teach the product with good images or set expected_count");
  const int n = count_objects(image, s.blobs);
  InspectionResult r;
  r.module = MODULE_NAME;
  // The tolerance works both ways and may be fractional, hence the doubles. With 4 expected and a
  // tolerance of 1, counts 3 to 5 are OK and 6 is NG; a tolerance of 0.5 allows only 4.
  r.verdict = std::abs(static_cast<double>(n) - static_cast<double>(*expected)) > s.tolerance ? Verdict::NG
                                                                                              : Verdict::OK;
  r.score = n;
  // Holds the expected count, not a limit: a score above it can be OK and one below it NG.
  r.threshold = static_cast<double>(*expected);
  r.details = Json{{"count", n}, {EXPECTED, *expected}, {"tolerance", s.tolerance}};
  return r;
}

Json CountInspector::settings_schema() const {
  // Built once, on the first call; C++ makes that initialisation thread-safe.
  static const Json schema = make_schema({
      {EXPECTED, "integer", nullptr, "objects a good part shows; empty: learned from the good images", 0},
      {"tolerance", "number", 0.0, "NG when the count differs from the expected count by more", 0.0},
      {"polarity", "choice", "auto", "objects lighter or darker than the background", nullptr, nullptr,
       Json::array({"auto", "light", "dark"})},
      {"min_area_frac", "number", DEFAULT_MIN_AREA_FRAC, "smallest object, as a share of the image area", 0.0, 1.0},
      {"max_area_frac", "number", DEFAULT_MAX_AREA_FRAC, "largest object, as a share of the image area", 0.0, 1.0},
  });
  return schema;
}

bool CountInspector::needs_teaching(const Json& settings) const {
  // Settings that are not an object, or whose count is missing or null, leave teaching as the only
  // source of the expected count.
  return !settings.is_object() || !settings.contains(EXPECTED) || settings[EXPECTED].is_null();
}

void register_inspector() {
  // The factory makes a new inspector at each call.
  ostra::register_inspector(MODULE_NAME, [] { return std::make_unique<CountInspector>(); });
}

}  // namespace ostra::count
