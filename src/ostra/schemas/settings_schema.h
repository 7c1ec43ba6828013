// What an inspection module's settings may be: one schema per module, the list the dashboard
// draws its forms from (GET /modules) and the check every product definition passes when it is
// saved, taught or started. Pure functions over constant tables: safe on any thread.
//
// A schema is a JSON list of settings, each {"name", "type", "default", "help"} plus, where they
// apply, "min", "max" (inclusive), "choices" (the allowed words) and "length" (of a list).
// Types: "number" (finite), "integer" (whole), "boolean", "text", "choice" (one of "choices"),
// "texts" (list of texts), "choices" (list of words from "choices"), "numbers" (list of
// "length" finite numbers), "integers" (list of whole numbers), "map" (names to values). A
// default of null means the setting is off (or learned) unless given.
#pragma once

#include <string>

#include "ostra/core/errors.h"
#include "ostra/core/json.h"

namespace ostra {

// A module setting that cannot be used: the message names the module and the key; `key` is
// empty when the settings as a whole are refused (not a map).
class SettingError : public ValueError {
 public:
  SettingError(std::string module, std::string key, const std::string& message)
      : ValueError(message), module(std::move(module)), key(std::move(key)) {}
  std::string module;
  std::string key;
};

// One setting of a schema, for building the tables.
struct SettingSpec {
  const char* name;
  const char* type;
  Json default_value;
  const char* help;
  Json min = nullptr;
  Json max = nullptr;
  Json choices = nullptr;
  int length = 0;
};

// The schema list built from `specs` (in their order).
Json make_schema(std::initializer_list<SettingSpec> specs);

// What a non-null value of the setting `spec` (one entry of a schema) must be, as the refusals
// say it ("a finite number from 0 to 1"); empty when `value` is fine.
std::string setting_fault(const Json& value, const Json& spec);

// Checks `settings` (the keys beside "type" of a chain entry; null reads as none) against
// `schema`: every key must be in it ("<module>: unknown setting '<key>' (known: a, b)"), every
// non-null value of its type and range ("<module>: setting '<key>' must be <what>, not
// <value>"). A null schema checks nothing. Throws SettingError.
void check_against_schema(const std::string& module, const Json& schema, const Json& settings);

}  // namespace ostra
