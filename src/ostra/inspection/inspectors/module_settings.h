// Strict readers of an inspection module's settings: the keys beside "type" of the module's
// entry in a product's chain. A missing key or a null gives the default; a value of the wrong
// kind is a ValueError that names the module and the key. Unknown keys are left alone.
// A plain value over a borrowed map: one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ostra/core/json.h"

namespace ostra::inspectors {

class ModuleSettings {
 public:
  // `settings` must stay alive while this reader is used. Throws ValueError when it is neither
  // a map nor null (null reads as an empty map).
  ModuleSettings(std::string module, const Json& settings);

  // A finite number (not true/false) >= `min`.
  double number(const char* key, double fallback, double min) const;
  std::optional<double> opt_number(const char* key, double min) const;
  // A whole number >= 0 (a real with no fraction, such as 2.0, counts).
  long long count(const char* key, long long fallback) const;
  std::optional<long long> opt_count(const char* key) const;
  // A text; `non_empty` refuses "".
  std::optional<std::string> opt_text(const char* key, bool non_empty = false) const;
  // A list of texts (null: none).
  std::optional<std::vector<std::string>> opt_texts(const char* key) const;
  // A list of exactly `n` finite numbers (null: none).
  std::optional<std::vector<double>> opt_numbers(const char* key, std::size_t n) const;

  // SettingError "<module>: setting '<key>' must be <what>, not <value as JSON>".
  [[noreturn]] void refuse(const char* key, const std::string& what) const;

 private:
  const Json* find(const char* key) const;  // null when missing or JSON null

  std::string module_;
  const Json& map_;
};

}  // namespace ostra::inspectors
