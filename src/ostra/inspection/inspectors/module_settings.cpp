/*
 * Turns a module's JSON settings into checked C++ values, or throws a SettingError naming module
 * and key. Each optional reader first asks find(), which gives a null pointer for a missing key
 * and for a null alike, and that ends as nullopt. A value that is there is checked, then converted
 * or passed to refuse(), which throws. number() and count() put a fallback in place of nullopt.
 */
#include "ostra/inspection/inspectors/module_settings.h"

#include <cmath>
#include <limits>

#include "ostra/core/errors.h"
#include "ostra/schemas/settings_schema.h"

namespace ostra::inspectors {
namespace {

// Static because map_ is a reference: a temporary map would be gone once the constructor returned.
const Json& empty_map() {
  static const Json m = Json::object();
  return m;
}

}  // namespace

ModuleSettings::ModuleSettings(std::string module, const Json& settings)
    : module_(std::move(module)), map_(settings.is_object() ? settings : empty_map()) {
  if (!settings.is_object() && !settings.is_null())
    throw SettingError(module_, "", module_ + ": the settings must be a map, not " + settings.dump());
}

const Json* ModuleSettings::find(const char* key) const {
  const auto it = map_.find(key);
  return it == map_.end() || it->is_null() ? nullptr : &*it;
}

void ModuleSettings::refuse(const char* key, const std::string& what) const {
  const auto it = map_.find(key);
  throw SettingError(module_, key,
                     module_ + ": setting '" + key + "' must be " + what + ", not " +
                         (it == map_.end() ? std::string("missing") : it->dump()));
}

std::optional<double> ModuleSettings::opt_number(const char* key, double min) const {
  const Json* v = find(key);
  if (v == nullptr) return std::nullopt;
  // A bound of minus infinity means no bound, so the message leaves it out. With min 0.0, a value
  // of -1 gives "must be a finite number >= 0.0, not -1".
  const std::string what = min == -std::numeric_limits<double>::infinity()
                               ? std::string("a finite number")
                               : "a finite number >= " + Json(min).dump();
  if (!v->is_number()) refuse(key, what);
  const double d = v->get<double>();
  if (!std::isfinite(d) || d < min) refuse(key, what);
  return d;
}

double ModuleSettings::number(const char* key, double fallback, double min) const {
  return opt_number(key, min).value_or(fallback);
}

std::optional<long long> ModuleSettings::opt_count(const char* key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer()) {
    // Unsigned values are compared as unsigned: one above the long long maximum would not fit the
    // conversion below.
    if (v->is_number_unsigned() ? v->get<unsigned long long>() > static_cast<unsigned long long>(
                                                                      std::numeric_limits<long long>::max())
                                : v->get<long long>() < 0)
      refuse(key, "a whole number >= 0");
    return v->get<long long>();
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // 9.0e18 lies below 2^63 (about 9.22e18), so the cast cannot overflow. 2.0 gives 2; 2.5 fails
    // the trunc test and falls through to the refusal.
    if (std::isfinite(d) && d >= 0 && d < 9.0e18 && std::trunc(d) == d) return static_cast<long long>(d);
  }
  refuse(key, "a whole number >= 0");
}

long long ModuleSettings::count(const char* key, long long fallback) const {
  return opt_count(key).value_or(fallback);
}

std::optional<std::string> ModuleSettings::opt_text(const char* key, bool non_empty) const {
  const Json* v = find(key);
  if (v == nullptr) return std::nullopt;
  // The kind is tested first, as get_ref throws its own error on a value that is no string.
  if (!v->is_string() || (non_empty && v->get_ref<const std::string&>().empty()))
    refuse(key, non_empty ? "a non-empty text" : "a text");
  return v->get<std::string>();
}

std::optional<std::vector<std::string>> ModuleSettings::opt_texts(const char* key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_array()) refuse(key, "a list of texts");
  // An empty list gives an empty vector, not nullopt, so a caller can tell it from a missing key.
  std::vector<std::string> out;
  for (const Json& e : *v) {
    if (!e.is_string()) refuse(key, "a list of texts");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<std::vector<double>> ModuleSettings::opt_numbers(const char* key, std::size_t n) const {
  const Json* v = find(key);
  if (v == nullptr) return std::nullopt;
  const std::string what = "a list of " + std::to_string(n) + " finite numbers";
  if (!v->is_array() || v->size() != n) refuse(key, what);
  std::vector<double> out;
  for (const Json& e : *v) {
    if (!e.is_number() || !std::isfinite(e.get<double>())) refuse(key, what);
    out.push_back(e.get<double>());
  }
  return out;
}

}  // namespace ostra::inspectors
