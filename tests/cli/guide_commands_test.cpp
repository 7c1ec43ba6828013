// The five guide pages send users to commands: every `ostra ...` command line they name must be a
// command of the built parser, with options that command has (placeholders such as <folder>
// are values, not checked).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ostra/cli/app.h"
#include "ostra/cli/cli_language.h"

namespace {

CLI::App* child(CLI::App* cmd, const std::string& word) {
  const auto found = cmd->get_subcommands([&](const CLI::App* a) { return a->check_name(word); });
  return found.empty() ? nullptr : found.front();
}

// Cuts the quoting and punctuation prose puts around a word ("`ostra doctor`", "doctor,").
std::string bare(std::string w) {
  while (!w.empty() && std::string("`'\".,:;)").find(w.back()) != std::string::npos) w.pop_back();
  return w;
}

// What is wrong with the command that follows "ostra " in `rest`; empty when it is sound.
std::string check(CLI::App& app, const std::string& rest) {
  std::istringstream in(rest);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(bare(w));
  if (words.empty()) return "no command";
  CLI::App* cmd = &app;
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    CLI::App* next = child(cmd, words[i]);
    if (next == nullptr) break;
    cmd = next;
  }
  if (cmd == &app) return "no command '" + words[0] + "'";
  if (cmd->get_require_subcommand_min() > 0) return "'" + cmd->get_name() + "' needs one of its actions";
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.rfind("--", 0) != 0 || w.size() < 3) continue;
    const std::string name = w.substr(0, w.find('='));
    if (cmd->get_option_no_throw(name) == nullptr) return "'" + cmd->get_name() + "' has no option " + name;
  }
  return {};
}

TEST(GuidePages, EveryCommandTheyNameExists) {
  ostra::cli::consume_lang_flags({});
  const auto app = ostra::cli::make_app();
  int commands = 0;
  for (const auto& [english, korean] : ostra::cli::detail::by_text()) {
    for (const std::string_view page : {english, korean}) {
      std::istringstream lines{std::string(page)};
      for (std::string line; std::getline(lines, line);) {
        // A command line ("    ostra io cameras"), or a command quoted in prose ("`ostra doctor`").
        const auto start = line.find_first_not_of(' ');
        if (start != std::string::npos && line.compare(start, 6, "ostra ") == 0) {
          ++commands;
          EXPECT_EQ(check(*app, line.substr(start + 6)), "") << line;
        }
        for (auto at = line.find("`ostra "); at != std::string::npos; at = line.find("`ostra ", at + 1)) {
          const auto end = line.find('`', at + 1);
          ++commands;
          EXPECT_EQ(check(*app, line.substr(at + 7, end == std::string::npos ? end : end - at - 7)), "") << line;
        }
      }
    }
  }
  EXPECT_GT(commands, 20);
}

}  // namespace
