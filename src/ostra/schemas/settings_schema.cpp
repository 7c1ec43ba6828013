/*
 * Builds a module's settings schema as a JSON array and checks a settings map against it.
 * make_schema writes the entries; check_against_schema finds the entry for each given name and
 * hands the value to setting_fault, which returns what the value must be, or an empty text when it
 * fits. That phrase goes into the SettingError message, so the helpers word it for an operator.
 * The check throws at the first misfit and leaves the settings unchanged.
 */
#include "ostra/schemas/settings_schema.h"

#include <cctype>
#include <cmath>

namespace ostra {
namespace {

// Goes by value, not by how the number is stored: 3 and 3.0 pass, 3.5 does not. The finite test is
// needed because trunc leaves an infinity equal to itself.
bool is_whole(const Json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && std::trunc(d) == d;
}

bool is_finite_number(const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

// Both bounds are inclusive, and a missing one leaves its side open. Callers test the type first,
// since get<double> throws for a value such as a text.
bool in_range(const Json& v, const Json& spec) {
  const double d = v.get<double>();
  if (spec.contains("min") && d < spec["min"].get<double>()) return false;
  if (spec.contains("max") && d > spec["max"].get<double>()) return false;
  return true;
}

// A bound as an operator reads it: 0, not 0.0.
std::string bound(const Json& v) {
  const double d = v.get<double>();
  // The limit keeps the cast well inside long long. 30.0 reads 30, while 0.5 keeps its JSON form.
  if (std::trunc(d) == d && std::abs(d) < 1e15) return std::to_string(static_cast<long long>(d));
  return v.dump();
}

std::string range_text(const Json& spec) {
  const bool lo = spec.contains("min"), hi = spec.contains("max");
  if (lo && hi) return " from " + bound(spec["min"]) + " to " + bound(spec["max"]);
  if (lo) return " >= " + bound(spec["min"]);
  if (hi) return " <= " + bound(spec["max"]);
  return "";
}

std::string choices_text(const Json& spec) {
  std::string out;
  const Json& c = spec["choices"];
  for (std::size_t i = 0; i < c.size(); ++i) {
    // Three choices read "a", "b" or "c", with the quotes coming from dump.
    if (i) out += i + 1 == c.size() ? " or " : ", ";
    out += c[i].dump();
  }
  return out;
}

// Option words compare trimmed and without letter case, as the modules read them.
bool is_choice(const Json& v, const Json& spec) {
  if (!v.is_string()) return false;
  std::string word = v.get<std::string>();
  const auto first = word.find_first_not_of(" \t"), last = word.find_last_not_of(" \t");
  // A word of blanks alone has no first position, and substr at npos would throw.
  word = first == std::string::npos ? "" : word.substr(first, last - first + 1);
  // Only the given word is lowered, so a schema must list its choices in lower case: " Auto "
  // matches auto.
  for (char& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const Json& c : spec["choices"])
    if (c == word) return true;
  return false;
}

}  // namespace

std::string setting_fault(const Json& v, const Json& spec) {
  const std::string type = spec["type"].get<std::string>();
  if (type == "number") {
    if (!is_finite_number(v) || !in_range(v, spec)) return "a finite number" + range_text(spec);
  } else if (type == "integer") {
    if (!is_whole(v) || !in_range(v, spec)) return "a whole number" + range_text(spec);
  } else if (type == "boolean") {
    if (!v.is_boolean()) return "true or false";
  } else if (type == "text") {
    if (!v.is_string() || v.get_ref<const std::string&>().empty()) return "a non-empty text";
  } else if (type == "choice") {
    if (!is_choice(v, spec)) return choices_text(spec);
  } else if (type == "texts") {
    bool ok = v.is_array();
    // A value that is no array is swapped for an empty one, so the loop never walks the members of
    // a map.
    for (const Json& e : ok ? v : Json::array()) ok = ok && e.is_string();
    if (!ok) return "a list of texts";
  } else if (type == "choices") {
    bool ok = v.is_array();
    for (const Json& e : ok ? v : Json::array()) ok = ok && is_choice(e, spec);
    if (!ok) return "a list of " + choices_text(spec);
  } else if (type == "numbers") {
    // Length 0 stands for not given, and then any count passes, an empty list included. With
    // length 4, three numbers yield "a list of 4 finite numbers".
    const std::size_t n = spec.value("length", 0);
    bool ok = v.is_array() && (n == 0 || v.size() == n);
    for (const Json& e : ok ? v : Json::array()) ok = ok && is_finite_number(e) && in_range(e, spec);
    if (!ok) return "a list of " + (n ? std::to_string(n) + " " : std::string()) + "finite numbers" + range_text(spec);
  } else if (type == "integers") {
    bool ok = v.is_array() && !v.empty();
    for (const Json& e : ok ? v : Json::array()) ok = ok && is_whole(e) && in_range(e, spec);
    if (!ok) return "a non-empty list of whole numbers" + range_text(spec);
  } else if (type == "map") {
    if (!v.is_object()) return "a map of names to values";
  }
  return "";
}

Json make_schema(std::initializer_list<SettingSpec> specs) {
  Json out = Json::array();
  for (const SettingSpec& s : specs) {
    Json e = Json::object();
    e["name"] = s.name;
    e["type"] = s.type;
    e["default"] = s.default_value;
    // An unset limit must leave no key: in_range and range_text go by the key's presence, and
    // get<double> would throw on a null.
    if (!s.min.is_null()) e["min"] = s.min;
    if (!s.max.is_null()) e["max"] = s.max;
    if (!s.choices.is_null()) e["choices"] = s.choices;
    if (s.length > 0) e["length"] = s.length;
    e["help"] = s.help;
    out.push_back(std::move(e));
  }
  return out;
}

void check_against_schema(const std::string& module, const Json& schema, const Json& settings) {
  if (schema.is_null() || settings.is_null()) return;
  if (!settings.is_object())
    throw SettingError(module, "", module + ": the settings must be a map, not " + settings.dump());
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    const Json* spec = nullptr;
    // The search runs to the end, so the last entry wins if a name is repeated.
    for (const Json& s : schema)
      if (s["name"] == it.key()) spec = &s;
    if (spec == nullptr) {
      std::string known;
      for (const Json& s : schema) known += (known.empty() ? "" : ", ") + s["name"].get<std::string>();
      throw SettingError(module, it.key(),
                         module + ": unknown setting '" + it.key() + "' (known: " + (known.empty() ? "none" : known) +
                             ")");
    }
    // A null counts as not set and passes for every type, though its name must still be known.
    if (it.value().is_null()) continue;
    const std::string what = setting_fault(it.value(), *spec);
    if (!what.empty())
      throw SettingError(module, it.key(),
                         module + ": setting '" + it.key() + "' must be " + what + ", not " + it.value().dump());
  }
}

}  // namespace ostra
