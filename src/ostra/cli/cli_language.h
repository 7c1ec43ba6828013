// The help language switch of the command line: English by default, Korean on request. Takes
// the language flags out of the argument list before the parser sees them, translates one help
// text (t) or guide page (guide) on demand, and translates a finished parser in place. The
// Korean texts are korean_text's data, loaded only in Korean mode. Used on the main thread.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace ostra::cli {

// Returns `argv` without the language flags "-hangul", "--hangul", "-ko" and "--ko" (compared
// exactly with whole arguments; every occurrence goes, also after "--" or where an option
// expects its value), in the same order; `argv` itself is not changed. Sets the language afresh:
// Korean when OSTRA_LANG (read now, lower-cased) begins with "ko" or any flag is present, else
// English. Nothing selects English when OSTRA_LANG asks for Korean.
std::vector<std::string> consume_lang_flags(const std::vector<std::string>& argv);

// The current language code: "en" until consume_lang_flags selects "ko".
std::string lang();
bool is_ko();

// The text to show for one English help text: in Korean mode its twin in korean_text::HELP, else
// the Korean page when `text` is one of the five English guide pages exactly, else `text`.
// Throws std::out_of_range when the guide pages cannot all be paired (nothing is kept then).
std::string t(const std::string& text);

// The guide page to print for the English page `english` defined at `name` ("io_commands._EXAMPLES"):
// in Korean mode the Korean page stored under `name` whatever `english` says, else `english`.
std::string guide(std::string_view name, std::string_view english);

// In Korean mode replaces, through t, the description, footer, option help texts (suppressed ones
// stay hidden) and command summaries of `parser` and every command below it, each command once.
// Running it again changes nothing more. In English mode touches nothing and loads no table.
void translate_parser(CLI::App& parser);

namespace detail {

// One step of translate_parser; `seen` holds the commands already walked.
void walk(CLI::App& parser, std::set<const CLI::App*>& seen);

// English guide page -> Korean page, for the five pages; built at its first use, only once all
// five pairs are found (a failure throws and the next call tries again).
const std::map<std::string_view, std::string_view>& by_text();

}  // namespace detail

}  // namespace ostra::cli
