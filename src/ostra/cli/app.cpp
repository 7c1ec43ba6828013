#include "ostra/cli/app.h"

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "ostra/cli/cli_examples.h"
#include "ostra/cli/cli_language.h"
#include "ostra/cli/commands.h"
#include "ostra/cli/doctor_command.h"
#include "ostra/cli/help_format.h"
#include "ostra/cli/io_commands.h"
#include "ostra/cli/models_commands.h"
#include "ostra/cli/product_commands.h"
#include "ostra/cli/serve_command.h"
#include "ostra/cli/vazud_guide.h"
#include "ostra/version.h"

namespace ostra::cli {

namespace {
int& exit_code() {
  static int code = 0;
  return code;
}
}  // namespace

void set_exit_code(int code) { exit_code() = code; }

std::unique_ptr<CLI::App> make_app() {
  auto app = std::make_unique<CLI::App>("Machine vision inspection for production lines", "ostra");
  // Must be set before sub-commands are added: they inherit the layout and the help flag.
  use_help_format(*app);
  app->set_help_flag("-h,--help", "show this help message and exit");
  app->set_version_flag("--version", std::string("ostra ") + ostra::version(),
                        "show program's version number and exit");
  app->require_subcommand(0, 1);
  // Command groups, in the order the help lists them.
  add_serve_command(*app);
  add_models_commands(*app);
  add_product_commands(*app);
  io_commands::add_io_parser(*app);
  add_doctor_command(*app);
  vazud_guide::add_parser(*app);
  cli_examples::add_parser(*app);
  return app;
}

int run(int argc, char** argv) {
  // The language flags go before the parser sees them, so they may stand anywhere; the parser is
  // built in English and translated once, before parsing, so help printed while parsing is too.
  std::vector<std::string> args =
      consume_lang_flags(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  auto app = make_app();
  translate_parser(*app);
  // CLI11 takes the arguments from the back of the list.
  std::reverse(args.begin(), args.end());
  try {
    app->parse(std::move(args));
  } catch (const CLI::Success& e) {  // --help, --version
    return app->exit(e);
  } catch (const CLI::ParseError& e) {
    return report_usage_error(*app, e);
  }
  if (app->get_subcommands().empty()) {
    std::cout << app->help();
    return 0;
  }
  return exit_code();
}

}  // namespace ostra::cli
