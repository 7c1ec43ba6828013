/*
 * Builds usage lines and help pages as plain text from what CLI11 knows about a command, plus
 * summaries and display names held in one formatter object. That formatter is shared by the
 * command tree and keyed by command address, so the free functions first fetch it from the command
 * and then read or change its maps. It must be installed on the root before commands are added;
 * without it, adding a command or naming its sub-commands throws, while summary lookups fall back
 * to the description. Usage errors reuse the same usage text.
 */
#include "ostra/cli/help_format.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "ostra/core/logging.h"

namespace ostra::cli {

namespace {

// Help texts start in this column at the latest; a longer name puts its help on the next line.
constexpr std::size_t kHelpColumn = 24;
// Usage lines are filled up to this width, continuation lines aligned under the first part.
constexpr std::size_t kUsageWidth = 78;

// An option that expects at most zero values is a flag and is shown without a value name.
bool is_flag(const CLI::Option& opt) { return opt.get_expected_max() == 0; }

bool visible(const CLI::Option& opt) { return !help_suppressed(opt); }

// An explicit option text wins, then a positional's own name, then the first long name, else the
// first short one. CLI11 stores names without leading dashes, so "--out-dir" gives OUT_DIR.
std::string metavar(const CLI::Option& opt) {
  if (!opt.get_option_text().empty()) return opt.get_option_text();
  if (opt.get_positional()) return opt.get_name(true, false);
  std::string name = opt.get_lnames().empty() ? opt.get_snames().front() : opt.get_lnames().front();
  for (char& c : name) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// "-o OUT, --out OUT" for the option list.
std::string invocation(const CLI::Option& opt) {
  if (opt.get_positional()) return metavar(opt);
  const std::string value = is_flag(opt) ? "" : " " + metavar(opt);
  std::vector<std::string> forms;
  for (const auto& s : opt.get_snames()) forms.push_back("-" + s + value);
  for (const auto& l : opt.get_lnames()) forms.push_back("--" + l + value);
  return CLI::detail::join(forms, ", ");
}

// "[-o OUT]" or "type" for the usage line.
std::string usage_part(const CLI::Option& opt) {
  std::string part;
  if (opt.get_positional()) {
    part = metavar(opt);
    // A positional taking several values reads "type [type ...]" and, when not required, gets
    // outer brackets too: "[type [type ...]]".
    if (opt.get_expected_max() > 1) part += " [" + metavar(opt) + " ...]";
  } else {
    part = opt.get_snames().empty() ? "--" + opt.get_lnames().front() : "-" + opt.get_snames().front();
    if (!is_flag(opt)) part += " " + metavar(opt);
  }
  return opt.get_required() ? part : "[" + part + "]";
}

std::vector<const CLI::App*> listed_commands(const CLI::App& app) {
  // With a filter CLI11 goes through the declared commands, not the parsed ones. Option groups are
  // nameless sub-commands in CLI11, so the name test keeps them out of the list.
  return app.get_subcommands(
      [](const CLI::App* sub) { return !sub->get_name().empty() && !sub->get_disabled(); });
}

std::string command_choices(const std::vector<const CLI::App*>& commands) {
  std::vector<std::string> names;
  for (const CLI::App* c : commands) names.push_back(c->get_name());
  return "{" + CLI::detail::join(names, ",") + "}";
}

struct Row {
  std::size_t indent;
  std::string name;
  std::string help;
};

// One table of names and help texts; help texts of several lines keep their line breaks, each
// further line starting in the help column.
std::string format_rows(const std::vector<Row>& rows, std::size_t help_column) {
  std::ostringstream out;
  const std::string pad(help_column, ' ');
  for (const Row& row : rows) {
    std::string head = std::string(row.indent, ' ') + row.name;
    if (row.help.empty()) {
      out << head << "\n";
      continue;
    }
    // At least two spaces must separate name and help. With the column at 24, "-o OUT, --out OUT"
    // indented by 2 is 19 wide and gets 5 spaces; a head of 23 sends its help to the next line.
    if (head.size() + 2 <= help_column) {
      out << head << std::string(help_column - head.size(), ' ');
    } else {
      out << head << "\n" << pad;
    }
    std::size_t start = 0;
    while (true) {
      const auto end = row.help.find('\n', start);
      out << row.help.substr(start, end == std::string::npos ? std::string::npos : end - start) << "\n";
      // A line break at the very end finishes the row; going on would print an extra line of
      // padding.
      if (end == std::string::npos || end + 1 == row.help.size()) break;
      start = end + 1;
      out << pad;
    }
  }
  return out.str();
}

HelpFormatter* formatter_of(const CLI::App& cmd) {
  // Null when the command carries some other formatter, so callers check it. The result is mutable
  // even for a const command, which is how replace_summary can take one.
  return dynamic_cast<HelpFormatter*>(cmd.get_formatter().get());
}

}  // namespace

std::string HelpFormatter::usage(const CLI::App& app, const std::string& name) const {
  std::vector<std::string> parts;
  // Two passes put options before positionals whatever order they were declared in.
  for (const CLI::Option* opt : app.get_options()) {
    if (visible(*opt) && !opt->get_positional()) parts.push_back(usage_part(*opt));
  }
  for (const CLI::Option* opt : app.get_options()) {
    if (visible(*opt) && opt->get_positional()) parts.push_back(usage_part(*opt));
  }
  const auto commands = listed_commands(app);
  if (!commands.empty()) parts.push_back(commands_shown(app, commands) + " ...");

  std::string line = "usage: " + name;
  // Lines up with the first part: "usage: ostra serve" is 18 wide, so continuation lines start
  // with 19 spaces.
  const std::string indent(line.size() + 1, ' ');
  std::string out;
  std::size_t on_line = 0;  // parts on the current line
  for (const auto& part : parts) {
    // The first part stays beside the program name even when it is too wide, since wrapping there
    // would leave a usage line with no parts.
    if (on_line > 0 && line.size() + 1 + part.size() > kUsageWidth) {
      out += line + "\n";
      line = indent + part;
      on_line = 1;
      continue;
    }
    line += " " + part;
    ++on_line;
  }
  return out + line + "\n";
}

std::string HelpFormatter::make_help(const CLI::App* app, std::string name, CLI::AppFormatMode) const {
  std::vector<Row> positionals;
  std::vector<Row> optionals;
  for (const CLI::Option* opt : app->get_options()) {
    if (!visible(*opt)) continue;
    (opt->get_positional() ? positionals : optionals)
        .push_back({2, invocation(*opt), opt->get_description()});
  }
  const auto commands = listed_commands(*app);
  if (!commands.empty()) {
    // The row naming the choices has no help text; the commands follow it, indented two further.
    positionals.push_back({2, commands_shown(*app, commands), ""});
    for (const CLI::App* c : commands) {
      std::string shown = c->get_name();
      if (!c->get_aliases().empty()) shown += " (" + CLI::detail::join(c->get_aliases(), ", ") + ")";
      positionals.push_back({4, shown, summary_of(*c)});
    }
  }
  std::size_t widest = 0;
  for (const auto* rows : {&positionals, &optionals}) {
    for (const Row& r : *rows) widest = std::max(widest, r.indent + r.name.size());
  }
  // Both tables share this column. A widest head of 15 puts help at 17; one of 30 is capped at 24,
  // and only heads over 22 then break their line.
  const std::size_t help_column = std::min(widest + 2, kHelpColumn);

  std::string out = usage(*app, name);
  const std::string& description = app->get_description();
  if (!description.empty()) {
    out += "\n" + description;
    if (description.back() != '\n') out += "\n";
  }
  if (!positionals.empty()) out += "\npositional arguments:\n" + format_rows(positionals, help_column);
  if (!optionals.empty()) out += "\noptions:\n" + format_rows(optionals, help_column);
  const std::string& footer = app->get_footer();
  if (!footer.empty()) {
    out += "\n" + footer;
    if (footer.back() != '\n') out += "\n";
  }
  return out;
}

const std::string* HelpFormatter::summary(const CLI::App& cmd) const {
  // Null means no entry, which differs from an entry holding an empty summary.
  const auto it = summaries_.find(&cmd);
  return it == summaries_.end() ? nullptr : &it->second;
}

void HelpFormatter::set_summary(const CLI::App& cmd, std::string text) { summaries_[&cmd] = std::move(text); }

void HelpFormatter::set_commands_name(const CLI::App& cmd, std::string name) {
  commands_names_[&cmd] = std::move(name);
}

std::string HelpFormatter::commands_shown(const CLI::App& app, const std::vector<const CLI::App*>& commands) const {
  const auto it = commands_names_.find(&app);
  return it != commands_names_.end() ? it->second : command_choices(commands);
}

void set_commands_name(CLI::App& cmd, const std::string& name) {
  HelpFormatter* fmt = formatter_of(cmd);
  if (fmt == nullptr) throw std::logic_error("set_commands_name: the help format is not installed on the command tree");
  fmt->set_commands_name(cmd, name);
}

void use_help_format(CLI::App& root) { root.formatter(std::make_shared<HelpFormatter>()); }

CLI::App* add_command(CLI::App& parent, const std::string& name, const std::string& summary,
                      const std::string& description) {
  HelpFormatter* fmt = formatter_of(parent);
  if (fmt == nullptr) {
    throw std::logic_error("add_command: the help format is not installed on the command tree");
  }
  // No entry is made here: the summary becomes CLI11's description, so own_summary stays null and
  // a translation changes the text once, as the description.
  if (description.empty()) return parent.add_subcommand(name, summary);
  CLI::App* cmd = parent.add_subcommand(name, description);
  fmt->set_summary(*cmd, summary);
  return cmd;
}

std::string summary_of(const CLI::App& cmd) {
  const std::string* own = own_summary(cmd);
  return own != nullptr ? *own : cmd.get_description();
}

const std::string* own_summary(const CLI::App& cmd) {
  const HelpFormatter* fmt = formatter_of(cmd);
  return fmt == nullptr ? nullptr : fmt->summary(cmd);
}

bool replace_summary(const CLI::App& cmd, const std::string& text) {
  HelpFormatter* fmt = formatter_of(cmd);
  // Without the null test, set_summary would create an entry, and the command's list text would no
  // longer follow its description.
  if (fmt == nullptr || fmt->summary(cmd) == nullptr) return false;
  fmt->set_summary(cmd, text);
  return true;
}

void suppress_help(CLI::Option& opt) { opt.group(""); }

bool help_suppressed(const CLI::Option& opt) { return opt.get_group().empty(); }

std::string program_name(const CLI::App& cmd) {
  std::string name = cmd.get_name();
  // Climbs to the root, putting each parent's name in front: "vazud", then "ostra vazud".
  for (const CLI::App* p = cmd.get_parent(); p != nullptr; p = p->get_parent()) {
    name = p->get_name() + " " + name;
  }
  return name;
}

int report_usage_error(const CLI::App& root, const CLI::ParseError& e) {
  // Called without a filter, get_subcommands returns the commands parsed so far. The first one is
  // followed at each level, and with none parsed the root's usage is printed.
  const CLI::App* deepest = &root;
  while (!deepest->get_subcommands().empty()) deepest = deepest->get_subcommands().front();
  const std::string prog = program_name(*deepest);
  const HelpFormatter* fmt = formatter_of(*deepest);
  std::cerr << (fmt != nullptr ? fmt->usage(*deepest, prog) : std::string("usage: " + prog + "\n"));
  print_error(prog + ": error: " + e.what());
  return 2;
}

}  // namespace ostra::cli
