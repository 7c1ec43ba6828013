/*
 * Turns loosely typed JSON settings into numbers, truth values and text. The free functions for
 * plain maps and the ParamMap getters share one path: find the key, take the fallback if it is
 * missing, otherwise pass the value to the matching converter, which names the key if it throws.
 * ParamMap adds a mutex; its converting getters copy the value out under that lock and convert
 * after releasing it, so a failed conversion leaves the map untouched and blocks no other thread.
 */
#include "ostra/io/params.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "ostra/core/errors.h"
#include "ostra/core/pyfmt.h"

namespace ostra::io {
namespace {

std::string subject(std::string_view key) {
  return key.empty() ? std::string("value") : "setting '" + std::string(key) + "'";
}

std::string kind_name(const Json& v) {
  if (v.is_null()) return "None";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "a map";
  return "a value";
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text, so it must not outlive that text; blanks alone give
// an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

long long to_int(const Json& value, std::string_view key) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    // Checked before the signed read below, which would turn 9223372036854775808 into a negative
    // number.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) {
      throw ValueError(subject(key) + " is out of range: " + to_text(value));
    }
    return value.get<long long>();
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) throw ValueError(subject(key) + " must be a whole number, got " + to_text(value));
    const double t = std::trunc(d);
    // The bound lies just inside the 64-bit limit of about 9.223e18, since casting a double beyond
    // that limit is undefined. The truncated value is what counts: -7.9 becomes -7.
    if (t < -9.2e18 || t > 9.2e18) throw ValueError(subject(key) + " is out of range: " + to_text(value));
    return static_cast<long long>(t);
  }
  if (value.is_string()) {
    const std::string& raw = value.get_ref<const std::string&>();
    std::string_view s = trim(raw);
    std::string_view digits = s;
    // Drops one sign for the digit check only: "+-5" leaves "-5", which fails, while `s` keeps its
    // sign for strtoll.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    bool ok = !digits.empty();
    for (char c : digits) ok = ok && c >= '0' && c <= '9';
    if (!ok) {
      throw ValueError(subject(key) + " must be a whole number, got " + py::repr(raw));
    }
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    // strtoll needs a terminated string, and the trimmed view may end in the middle of `raw`.
    const std::string text(s);
    long long out = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) throw ValueError(subject(key) + " is out of range: " + py::repr(raw));
    return out;
  }
  throw TypeError(subject(key) + " must be a whole number, got " + kind_name(value));
}

double to_float(const Json& value, std::string_view key) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string& raw = value.get_ref<const std::string&>();
    const std::string s(trim(raw));
    bool ok = !s.empty();
    // strtod also reads hexadecimal numbers and "infinity" spellings; keep to decimal numbers,
    // inf and nan, which is what a settings file means.
    for (char c : s) {
      ok = ok && ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-' ||
                  c == 'i' || c == 'I' || c == 'n' || c == 'N' || c == 'f' || c == 'F' || c == 'a' || c == 'A' ||
                  c == 't' || c == 'T' || c == 'y' || c == 'Y');
    }
    if (ok) {
      char* end = nullptr;
      const double d = std::strtod(s.c_str(), &end);
      // The whole text must be consumed: for "1.5e" strtod stops after 1.5, so the value is
      // refused.
      if (end == s.c_str() + s.size()) return d;
    }
    throw ValueError(subject(key) + " must be a number, got " + py::repr(raw));
  }
  throw TypeError(subject(key) + " must be a number, got " + kind_name(value));
}

bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.is_number_unsigned() ? value.get<std::uint64_t>() != 0
                                                                   : value.get<long long>() != 0;
  // NaN differs from 0.0, so it counts as true.
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

std::string to_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return py::repr(value);
}

std::string to_word(const Json& value) {
  std::string s = to_text(value);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::optional<Json> lookup(const Json& map, std::string_view key) {
  if (!map.is_object()) return std::nullopt;
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return *it;
}

long long int_param(const Json& map, std::string_view key, long long fallback) {
  auto v = lookup(map, key);
  return v ? to_int(*v, key) : fallback;
}

double float_param(const Json& map, std::string_view key, double fallback) {
  auto v = lookup(map, key);
  return v ? to_float(*v, key) : fallback;
}

bool bool_param(const Json& map, std::string_view key, bool fallback) {
  auto v = lookup(map, key);
  return v ? truthy(*v) : fallback;
}

std::string text_param(const Json& map, std::string_view key, const std::string& fallback) {
  auto v = lookup(map, key);
  return v ? to_text(*v) : fallback;
}

// The fallback is lowered too, so a default of "Any" compares as "any", just like a configured
// value.
std::string word_param(const Json& map, std::string_view key, const std::string& fallback) {
  auto v = lookup(map, key);
  return v ? to_word(*v) : to_word(Json(fallback));
}

ParamMap::ParamMap(Json map) {
  if (map.is_null()) {
    map_ = Json::object();
  } else if (map.is_object()) {
    map_ = std::move(map);
  } else {
    throw TypeError("params must be a map of settings, got " + to_text(map));
  }
}

// A mutex cannot be copied; the new map gets its own, and snapshot() locks the source while
// reading it.
ParamMap::ParamMap(const ParamMap& other) : map_(other.snapshot()) {}

ParamMap& ParamMap::operator=(const ParamMap& other) {
  if (this != &other) {
    // Taken before this map's own lock, so the two mutexes are never held together and a = b
    // alongside b = a on another thread cannot deadlock.
    Json copy = other.snapshot();
    std::lock_guard lock(mutex_);
    map_ = std::move(copy);
  }
  return *this;
}

// The answer can be outdated once the lock is released; to test and read in one step, use get()
// and check for nullopt.
bool ParamMap::contains(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return map_.find(key) != map_.end();
}

std::optional<Json> ParamMap::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return lookup(map_, key);
}

// The inner get() has already released the lock; `v` is a private copy, so it can be moved out.
Json ParamMap::get(std::string_view key, Json fallback) const {
  auto v = get(key);
  return v ? std::move(*v) : std::move(fallback);
}

void ParamMap::set(std::string_view key, Json value) {
  std::lock_guard lock(mutex_);
  map_[std::string(key)] = std::move(value);
}

void ParamMap::erase(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(key);
  // Erasing at end() is not allowed, so a missing key is skipped.
  if (it != map_.end()) map_.erase(it);
}

Json ParamMap::snapshot() const {
  std::lock_guard lock(mutex_);
  return map_;
}

long long ParamMap::get_int(std::string_view key, long long fallback) const {
  auto v = get(key);
  return v ? to_int(*v, key) : fallback;
}

double ParamMap::get_float(std::string_view key, double fallback) const {
  auto v = get(key);
  return v ? to_float(*v, key) : fallback;
}

bool ParamMap::get_bool(std::string_view key, bool fallback) const {
  auto v = get(key);
  return v ? truthy(*v) : fallback;
}

std::string ParamMap::get_text(std::string_view key, const std::string& fallback) const {
  auto v = get(key);
  return v ? to_text(*v) : fallback;
}

std::string ParamMap::get_word(std::string_view key, const std::string& fallback) const {
  auto v = get(key);
  return v ? to_word(*v) : to_word(Json(fallback));
}

}  // namespace ostra::io
