// Settings of cameras, triggers and sinks: each is built from one `params` map and reads every
// key where it uses it. These converters give every key the same meaning everywhere:
// to_int / to_float / truthy / to_text / to_word, and ParamMap, the guarded live map a driver
// keeps as its public, mutable `params`.
// The free functions are pure and safe on any thread; ParamMap may be read and written from
// any thread (every call takes its own lock).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ostra/core/json.h"

namespace ostra::io {

// A whole number: a number is truncated toward zero (true/false count as 1/0); a text must
// spell a decimal whole number, blanks around it and a sign allowed ("  2 ", "-7", "+3").
// Throws TypeError for null, a list or a map; ValueError for any other text ("1.5", "", "abc"),
// for NaN or an infinite number and for a value outside the 64-bit range. `key`, when given,
// is named in the message ("setting 'poll_ms' ...").
long long to_int(const Json& value, std::string_view key = {});

// A real number: a number as is (true/false count as 1/0); a text holding a decimal or
// exponent number, "inf" or "nan" (any letter case), blanks around it allowed.
// Throws TypeError for null, a list or a map; ValueError for any other text.
double to_float(const Json& value, std::string_view key = {});

// Truthiness: false for null, false, 0, 0.0, the empty text, an empty list and an empty map;
// true for everything else ("false" and "0" as texts are true). Never throws.
bool truthy(const Json& value);

// The text form of a value: a text unchanged; null "None", true/false "True"/"False",
// numbers as 7 or 0.5 (shortest form), lists and maps in their repr form (['a', 'b']).
// Never throws.
std::string to_text(const Json& value);

// The text form in lower case (ASCII letters only, not trimmed): how option words such as
// `after`, `ready_policy`, `backend` and `edge` are compared. Null gives "none".
std::string to_word(const Json& value);

// Lookups on a plain map (a JSON object; anything else counts as empty). A present key is
// converted even when its value is null, so a null where a number belongs raises TypeError;
// only a missing key gives the default.
std::optional<Json> lookup(const Json& map, std::string_view key);
long long int_param(const Json& map, std::string_view key, long long fallback);
double float_param(const Json& map, std::string_view key, double fallback);
bool bool_param(const Json& map, std::string_view key, bool fallback);
std::string text_param(const Json& map, std::string_view key, const std::string& fallback);
std::string word_param(const Json& map, std::string_view key, const std::string& fallback);

// The live settings map of one camera, trigger or sink. Built from a map or null (an empty
// map); any other kind of value is refused with TypeError. Every read copies out under the
// lock, so a writer on another thread (the hardware trigger writing `trigger_line`) never
// races a reader (a receive thread reading `stable_ms`). A value written takes effect at the
// next read of its key.
class ParamMap {
 public:
  explicit ParamMap(Json map = nullptr);
  ParamMap(const ParamMap& other);
  ParamMap& operator=(const ParamMap& other);

  bool contains(std::string_view key) const;
  // The value of `key`, or nullopt when it is missing (a present null is Json null).
  std::optional<Json> get(std::string_view key) const;
  // The value of `key`, or `fallback` when it is missing.
  Json get(std::string_view key, Json fallback) const;
  void set(std::string_view key, Json value);
  // Removes `key`; a missing key is not an error.
  void erase(std::string_view key);
  // A copy of the whole map (a JSON object).
  Json snapshot() const;

  // Converting reads, with the meaning of the free functions above; a missing key gives the
  // fallback, a present value that does not convert throws ValueError or TypeError.
  long long get_int(std::string_view key, long long fallback) const;
  double get_float(std::string_view key, double fallback) const;
  bool get_bool(std::string_view key, bool fallback) const;
  std::string get_text(std::string_view key, const std::string& fallback) const;
  std::string get_word(std::string_view key, const std::string& fallback) const;

 private:
  mutable std::mutex mutex_;
  Json map_;  // always an object; guarded by mutex_
};

}  // namespace ostra::io
