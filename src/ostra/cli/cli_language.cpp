/*
 * One process-wide flag, set from the environment and the argument list, decides the help
 * language, and the lookups here read it on each call. The flag has to be set before a parser is
 * translated or a page printed, or the text stays English. Translating a parser walks its command
 * tree and passes each text through the single-text lookup, which tries the help table first, then
 * the guide pages, and falls back to the text it was given.
 */
#include "ostra/cli/cli_language.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "ostra/cli/cli_examples.h"
#include "ostra/cli/help_format.h"
#include "ostra/cli/io_commands.h"
#include "ostra/cli/korean_text.h"
#include "ostra/cli/serve_command.h"
#include "ostra/cli/vazud_guide.h"

namespace ostra::cli {

namespace {

// Written by consume_lang_flags before the parser is built, read afterwards.
std::atomic<bool> korean{false};

constexpr std::array<std::string_view, 4> kFlags = {"-hangul", "--hangul", "-ko", "--ko"};

bool env_asks_korean() {
  const char* v = std::getenv("OSTRA_LANG");
  std::string value = v == nullptr ? std::string() : std::string(v);
  // OSTRA_LANG=KO_KR becomes "ko_kr" and matches. The lambda takes unsigned char because tolower
  // is undefined for negative char values.
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value.starts_with("ko");
}

// Throws where guide() falls back to English, so by_text never keeps a partly filled table.
std::string_view korean_page(std::string_view name) {
  const auto page = korean_text::guide_page(name);
  if (!page) throw std::out_of_range("no Korean guide page under " + std::string(name));
  return *page;
}

}  // namespace

std::vector<std::string> consume_lang_flags(const std::vector<std::string>& argv) {
  bool ko = env_asks_korean();
  std::vector<std::string> rest;
  rest.reserve(argv.size());
  for (const auto& arg : argv) {
    if (std::find(kFlags.begin(), kFlags.end(), arg) != kFlags.end()) {
      ko = true;
    } else {
      rest.push_back(arg);
    }
  }
  // Stored even when false, so a second call without flags goes back to English.
  korean.store(ko);
  return rest;
}

std::string lang() { return is_ko() ? "ko" : "en"; }

bool is_ko() { return korean.load(); }

std::string t(const std::string& text) {
  if (!is_ko() || text.empty()) return text;
  // The guide page table is consulted only after a miss here, so an untranslated text is what
  // first builds it and can throw.
  if (const auto ko = korean_text::help_text(text)) return std::string(*ko);
  const auto& pages = detail::by_text();
  const auto it = pages.find(text);
  return it == pages.end() ? text : std::string(it->second);
}

std::string guide(std::string_view name, std::string_view english) {
  if (!is_ko()) return std::string(english);
  return std::string(korean_text::guide_page(name).value_or(english));
}

void translate_parser(CLI::App& parser) {
  if (!is_ko()) return;
  std::set<const CLI::App*> seen;
  detail::walk(parser, seen);
}

namespace detail {

void walk(CLI::App& parser, std::set<const CLI::App*>& seen) {
  // A failed insert means this command was already walked, so its texts are not looked up again.
  if (!seen.insert(&parser).second) return;
  if (!parser.get_description().empty()) parser.description(t(parser.get_description()));
  if (!parser.get_footer().empty()) parser.footer(t(parser.get_footer()));
  for (CLI::Option* opt : parser.get_options()) {
    if (!opt->get_description().empty() && !help_suppressed(*opt)) {
      opt->description(t(opt->get_description()));
    }
  }
  // The typed empty filter picks the overload that returns all declared commands; the call without
  // arguments would give only those already parsed.
  const std::vector<CLI::App*> commands = parser.get_subcommands(std::function<bool(CLI::App*)>{});
  for (CLI::App* cmd : commands) {
    // A command without a summary of its own shows its description, translated when it is walked.
    const std::string* summary = own_summary(*cmd);
    if (summary != nullptr && !summary->empty()) replace_summary(*cmd, t(*summary));
  }
  for (CLI::App* cmd : commands) walk(*cmd, seen);
}

const std::map<std::string_view, std::string_view>& by_text() {
  // A throw leaves the static unbuilt, so a later call tries again.
  static const std::map<std::string_view, std::string_view> pages = [] {
    // Keys and values are views compared by content, so the page texts must outlive this static
    // map.
    std::map<std::string_view, std::string_view> m;
    m.emplace(cli_examples::GUIDE, korean_page("cli_examples.GUIDE"));
    m.emplace(io_examples_page(), korean_page("io_commands._EXAMPLES"));
    m.emplace(io_walkthrough_page(), korean_page("io_commands._WALKTHROUGH"));
    m.emplace(serve_examples_page(), korean_page("cli._SERVE_EXAMPLES"));
    m.emplace(vazud_guide::GUIDE, korean_page("vazud_guide.GUIDE"));
    return m;
  }();
  return pages;
}

}  // namespace detail

}  // namespace ostra::cli
