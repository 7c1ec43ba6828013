// A compiled regular expression with the meaning of Python's `re` on text: PCRE2 in UTF mode
// with Unicode properties, so \w, \d and \s are Unicode's and a pattern searches anywhere in a
// line unless it anchors itself. Constant after construction: any number of threads may search
// with one pattern at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostra {

class Regex {
 public:
  // Compiles `pattern`. Throws ValueError naming the pattern, the offset and PCRE2's reason
  // when it does not compile.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The first match in `text` (valid UTF-8): group 0 and every capture group in order, an
  // unset group as an empty text. None when nothing matches (also for text that is not valid
  // UTF-8, or when the match limit is hit: no partial answers).
  std::optional<std::vector<std::string>> search(std::string_view text) const;

  // Whether the pattern matches anywhere in `text`; false as for search.
  bool matches(std::string_view text) const;

 private:
  struct Code;
  std::unique_ptr<Code> code_;  // constant after construction
};

}  // namespace ostra
