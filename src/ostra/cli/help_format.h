// The help layout of the `ostra` command line on CLI11, and the parser model the help language
// switch walks: each command has a summary (printed beside its name in its parent's help) kept
// apart from its description (printed in its own help), descriptions and guide pages are printed
// as written, and an option whose help is suppressed is hidden. Used on the main thread only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace ostra::cli {

// CLI11 keeps one description per command; the summaries that differ from it live here, in the
// formatter that the root shares with every command added after it is installed.
// Layout: "usage:" line, the description as written, "positional arguments:" (with the
// sub-commands and their summaries), "options:", the footer. No re-wrapping, nothing appended.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;

  // The "usage: ..." line(s) of `app` under the program name `name` ("ostra serve"), with its
  // line break.
  std::string usage(const CLI::App& app, const std::string& name) const;

  // The summary set for `cmd`, or null when it has none (its description then serves).
  const std::string* summary(const CLI::App& cmd) const;
  void set_summary(const CLI::App& cmd, std::string text);

  // How the usage line and the help show the sub-commands of `cmd`: "<action>", say, instead
  // of the choices "{a,b,c}".
  void set_commands_name(const CLI::App& cmd, std::string name);

 private:
  std::string commands_shown(const CLI::App& app, const std::vector<const CLI::App*>& commands) const;

  // Keyed by the command; the entries live as long as the command tree that holds this formatter.
  std::map<const CLI::App*, std::string> summaries_;
  std::map<const CLI::App*, std::string> commands_names_;
};

// Installs the layout on `root`. Call it before adding any sub-command: CLI11 hands a command
// its parent's formatter when the command is created.
void use_help_format(CLI::App& root);

// Adds the command `name` under `parent` with `summary` for the parent's list. With a non-empty
// `description` the command's own help shows that (as written) instead of the summary.
// Throws std::logic_error when use_help_format was not called on the tree.
CLI::App* add_command(CLI::App& parent, const std::string& name, const std::string& summary,
                      const std::string& description = {});

// Shows the sub-commands of `cmd` as `name` ("<action>") in its usage line and help.
// Throws std::logic_error when use_help_format was not called on the tree.
void set_commands_name(CLI::App& cmd, const std::string& name);

// What the parent's help prints beside `cmd`: its summary, else its description.
std::string summary_of(const CLI::App& cmd);

// The summary of `cmd` set apart from its description, or null when it has none.
const std::string* own_summary(const CLI::App& cmd);

// Replaces the summary of `cmd`; a command without one of its own keeps its description as
// summary and is left alone (returns false).
bool replace_summary(const CLI::App& cmd, const std::string& text);

// Hides `opt` from the help: its help text is suppressed (CLI11: the empty group).
void suppress_help(CLI::Option& opt);
bool help_suppressed(const CLI::Option& opt);

// "ostra vazud": the program name of `cmd`, its parents' names before its own.
std::string program_name(const CLI::App& cmd);

// Prints a usage error the way the help reads it: the usage of the deepest command chosen so far,
// then "<program>: error: <message>", both on standard error. Returns the exit code 2.
int report_usage_error(const CLI::App& root, const CLI::ParseError& e);

}  // namespace ostra::cli
