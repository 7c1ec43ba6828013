#include "ostra/cli/app.h"

#include <iostream>

#include "ostra/cli/commands.h"
#include "ostra/cli/models_commands.h"
#include "ostra/cli/product_commands.h"
#include "ostra/cli/serve_command.h"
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
  auto app = std::make_unique<CLI::App>(
      "ostra: machine-vision inspection beside the production line", "ostra");
  // Must be set before sub-commands are added: they inherit the help flag from the root.
  app->set_help_flag("-h,--help", "show this help message and exit");
  app->set_version_flag("--version", std::string("ostra ") + ostra::version(),
                        "show the version and exit");
  app->require_subcommand(0, 1);
  // Command groups, in the order the help lists them.
  add_serve_command(*app);
  add_models_commands(*app);
  add_product_commands(*app);
  return app;
}

int run(int argc, char** argv) {
  auto app = make_app();
  try {
    app->parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app->exit(e);
  }
  if (app->get_subcommands().empty()) {
    std::cout << app->help();
    return 0;
  }
  return exit_code();
}

}  // namespace ostra::cli
