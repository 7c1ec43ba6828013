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

namespace {

// "no back-end here can read QR codes" for the wanted groups that nothing here decodes; empty
// when each has a reader.
std::string unreadable(const std::optional<std::vector<std::string>>& wanted_groups, bool* none_readable) {
  const auto sel = normalize_groups(wanted_groups);
  std::vector<std::string> missing;
  std::size_t wanted = 0;
  for (const std::string& g : groups()) {
    if (sel && !sel->count(g)) continue;
    ++wanted;
    if (readers_of(g).empty()) missing.push_back(group_title(g));
  }
  *none_readable = !missing.empty() && missing.size() == wanted;
  std::string text;
  for (std::size_t i = 0; i < missing.size(); ++i) text += (i ? " or " : "") + missing[i];
  return text.empty() ? text : "no back-end here can read " + text;
}

}  // namespace

InspectionResult BarcodeInspector::judge(const cv::Mat& image, const ModelState*, const Settings& s, bool) {
  // A code nothing here can read would look like a missing code: that is no judgement of the part.
  bool none_readable = false;
  const std::string cannot = unreadable(s.groups, &none_readable);
  if (none_readable) throw RuntimeError(cannot);
  const std::vector<DecodedCode> codes = decode(image, s.groups);
  Json listed = Json::array();
  for (const DecodedCode& c : codes)
    listed.push_back(Json{{"text", c.text}, {"symbology", c.symbology}, {"backend", c.backend}});
  Json missing = Json::array();
  for (const std::string& want : s.expected)
    if (std::none_of(codes.begin(), codes.end(), [&](const DecodedCode& c) { return c.text == want; }))
      missing.push_back(want);
  const long long n = static_cast<long long>(codes.size());

  const bool short_of_codes = n < s.min_codes || !missing.empty();
  // What was read is enough for OK; a shortfall may be a code of a group nothing here reads.
  if (short_of_codes && !cannot.empty()) throw RuntimeError(cannot);
  InspectionResult r;
  r.module = MODULE_NAME;
  r.verdict = short_of_codes ? Verdict::NG : Verdict::OK;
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
