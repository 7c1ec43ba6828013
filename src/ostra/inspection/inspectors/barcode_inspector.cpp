#include "ostra/inspection/inspectors/barcode_inspector.h"

#include <algorithm>

#include "ostra/core/errors.h"
#include "ostra/inspection/inspectors/module_settings.h"
#include "ostra/inspection/modules/barcode/decoder.h"
#include "ostra/inspection/registry.h"

namespace ostra::barcode {

Settings Settings::read(const Json& settings) {
  const inspectors::ModuleSettings s(MODULE_NAME, settings);
  Settings out;
  out.groups = s.opt_texts("groups");
  if (out.groups) {
    // The decoder drops unknown names silently; a misspelt group here would read every group.
    for (const std::string& g : *out.groups)
      if (!normalize_groups(Json::array({g}))) s.refuse("groups", "a list of \"qr\", \"1d\", \"datamatrix\"");
  }
  out.min_codes = s.count("min_codes", out.min_codes);
  out.expected = s.opt_texts("expected").value_or(std::vector<std::string>{});
  return out;
}

ModelState BarcodeInspector::teach(const std::vector<cv::Mat>&, const Json& config) {
  ModelState state;
  state.module = MODULE_NAME;
  state.threshold = static_cast<double>(Settings::read(config).min_codes);
  return state;
}

InspectionResult BarcodeInspector::judge(const cv::Mat& image, const ModelState*, const Settings& s, bool) {
  const std::vector<DecodedCode> codes = decode(image, s.groups);
  Json listed = Json::array();
  for (const DecodedCode& c : codes)
    listed.push_back(Json{{"text", c.text}, {"symbology", c.symbology}, {"backend", c.backend}});
  Json missing = Json::array();
  for (const std::string& want : s.expected)
    if (std::none_of(codes.begin(), codes.end(), [&](const DecodedCode& c) { return c.text == want; }))
      missing.push_back(want);
  const long long n = static_cast<long long>(codes.size());

  InspectionResult r;
  r.module = MODULE_NAME;
  r.verdict = n < s.min_codes || !missing.empty() ? Verdict::NG : Verdict::OK;
  r.score = static_cast<double>(n);
  r.threshold = static_cast<double>(s.min_codes);
  r.details = Json{{"codes", std::move(listed)}, {"missing", std::move(missing)}};
  return r;
}

Json BarcodeInspector::settings_schema() const {
  static const Json schema = make_schema({
      {"min_codes", "integer", 1, "NG when fewer codes are read", 0},
      {"expected", "texts", Json::array(), "texts that must be among the codes read"},
      {"groups", "choices", nullptr, "kinds of code to read; empty: all", nullptr, nullptr,
       Json::array({"qr", "1d", "datamatrix"})},
  });
  return schema;
}

void register_inspector() {
  ostra::register_inspector(MODULE_NAME, [] { return std::make_unique<BarcodeInspector>(); });
}

}  // namespace ostra::barcode
