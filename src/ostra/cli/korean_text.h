// The Korean help texts of the command line, as data: HELP, the one-line help texts keyed by
// their exact English text, and GUIDES, the five Korean guide pages keyed by the place where
// each English page is defined ("vazud_guide.GUIDE"). Read by the help language switch in
// Korean mode only. Everything here is constant; any thread may read it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace ostra::cli::korean_text {

struct HelpEntry {
  std::string_view english;  // the exact text a command carries: case, punctuation, spacing
  std::string_view korean;   // one line, no line break
};

struct GuideEntry {
  std::string_view name;  // "<module>.<constant>" of the English page
  std::string_view page;  // the Korean page; every line ends with a line break
};

inline constexpr std::size_t kHelpEntries = 57;
inline constexpr std::size_t kGuides = 5;

// Constant-initialised: holding the tables costs nothing at start-up.
extern const std::array<HelpEntry, kHelpEntries> HELP;
extern const std::array<GuideEntry, kGuides> GUIDES;

// The five Korean pages (each also in GUIDES). A numbered heading is underlined by dashes as
// wide as the heading in terminal columns, a Hangul syllable counting two.
extern const std::string_view CLI_EXAMPLES_GUIDE;  // "cli_examples.GUIDE": `ostra help`
extern const std::string_view IO_EXAMPLES;         // "io_commands._EXAMPLES": `ostra io help`
extern const std::string_view IO_WALKTHROUGH;      // "io_commands._WALKTHROUGH"
extern const std::string_view SERVE_EXAMPLES;      // "cli._SERVE_EXAMPLES": `ostra serve help`
extern const std::string_view VAZUD_GUIDE;         // "vazud_guide.GUIDE": `ostra vazud help`

// The Korean twin of `english` (whole-text, exact match), or nullopt. The lookup index is built
// at the first call.
std::optional<std::string_view> help_text(std::string_view english);

// The Korean page stored under `name`, or nullopt when there is none.
std::optional<std::string_view> guide_page(std::string_view name);

}  // namespace ostra::cli::korean_text
