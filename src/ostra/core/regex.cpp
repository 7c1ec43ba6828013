#include "ostra/core/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "ostra/core/errors.h"

namespace ostra {

namespace {

struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

}  // namespace

// Owner of the compiled pattern: freed once, with the Regex.
struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() {
    if (code) pcre2_code_free(code);
  }
};

Regex::Regex(std::string_view pattern) : code_(std::make_unique<Code>()) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                              &err, &offset, nullptr);
  if (!code_->code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(err, buffer, sizeof buffer);
    throw ValueError("bad regular expression '" + std::string(pattern) + "' at offset " + std::to_string(offset) +
                     ": " + reinterpret_cast<const char*>(buffer));
  }
  // Compiled to machine code where PCRE2 can (the same matches, several times faster: the
  // reader threads search every output line); where it cannot, the interpreter matches.
  pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<std::vector<std::string>> Regex::search(std::string_view text) const {
  // Match data per call: searches on several threads share nothing writable.
  MatchData md(pcre2_match_data_create_from_pattern(code_->code, nullptr));
  if (!md) throw std::bad_alloc();
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md.get(),
                             nullptr);
  if (rc < 0) return std::nullopt;
  uint32_t groups = 0;
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  std::vector<std::string> out;
  out.reserve(groups + 1);
  for (uint32_t g = 0; g <= groups; ++g) {
    const PCRE2_SIZE b = ov[2 * g], e = ov[2 * g + 1];
    if (static_cast<int>(g) >= rc || b == PCRE2_UNSET) {
      out.emplace_back();
    } else {
      out.emplace_back(text.substr(b, e - b));
    }
  }
  return out;
}

bool Regex::matches(std::string_view text) const {
  MatchData md(pcre2_match_data_create_from_pattern(code_->code, nullptr));
  if (!md) throw std::bad_alloc();
  return pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md.get(), nullptr) >= 0;
}

}  // namespace ostra
