// The `barcode` inspection module: reads the QR, 1-D and DataMatrix codes of an image through
// the decoding back ends this build has, and checks how many were read and that the expected
// texts are among them.
// Verdict rule: NG exactly when fewer than min_codes codes were read or an expected text is
// missing. ERROR "no back-end here can read QR codes" (the groups named) instead, whatever was
// read, when no back end here decodes any of the wanted groups, and instead of NG when one of
// them has none (the shortfall may be a code that cannot be read here). `score` is the number of codes, `threshold` is min_codes. No overlay. The module
// learns nothing and needs no teaching.
// The inspector holds no state: one instance may serve any number of threads at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ostra/core/json.h"
#include "ostra/inspection/base.h"
#include "ostra/inspection/inspectors/settings_inspector.h"

namespace ostra::barcode {

inline constexpr const char* MODULE_NAME = "barcode";

// The module's settings (the chain entry's keys beside "type"), read at every frame.
struct Settings {
  std::optional<std::vector<std::string>> groups;  // "groups": of "qr", "1d", "datamatrix"; none reads all
  long long min_codes = 1;                         // "min_codes"
  std::vector<std::string> expected;               // "expected": texts that must be read

  // Throws ValueError naming the key: a value of the wrong kind, a negative count, a group name
  // other than the three (letter case and blanks around it do not matter).
  static Settings read(const Json& settings);
};

class BarcodeInspector : public inspectors::SettingsInspector<Settings> {
 public:
  std::string name() const override { return MODULE_NAME; }

  // The settings published for the dashboard's forms and checked on save (settings_schema.h).
  Json settings_schema() const override;

  // Checks the settings (ValueError naming the key) and returns a state that holds nothing
  // learned (threshold: min_codes). Needs no images.
  ModelState teach(const std::vector<cv::Mat>& good_images, const Json& config) override;
  // The same without decoding a picture: this module learns nothing from them.
  ModelState teach_from(const TeachingImages&, const Json& config) override { return teach({}, config); }

 protected:
  // The rule above. details: {"codes": [{"text", "symbology", "backend"}], "missing": [expected
  // texts not read, in the order given]}. `state` and `with_overlay` are not read.
  InspectionResult judge(const cv::Mat& image, const ModelState* state, const Settings& settings,
                         bool with_overlay) override;
};

// Adds `barcode` to the registry.
void register_inspector();

}  // namespace ostra::barcode
