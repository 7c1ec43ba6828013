/*
 * Turns the words after `ostra product` into calls of ostra::portability. Registration binds the
 * options to one shared ProductArgs, and parsing fills it before the chosen callback runs. That
 * callback enters cmd_export or cmd_import through guarded, so both simply throw on failure and
 * return 0 after printing their result.
 */
#include "ostra/cli/product_commands.h"

#include <iostream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "ostra/cli/commands.h"
#include "ostra/core/errors.h"
#include "ostra/inspection/registry.h"
#include "ostra/inspection/service.h"
#include "ostra/management/product.h"
#include "ostra/portability.h"

namespace ostra::cli {

namespace {

namespace fs = std::filesystem;
namespace p = ostra::portability;

struct ProductArgs {
  std::string product_id;
  std::string output;
  bool with_images = false;
  std::string file;
  std::string id;
  bool force = false;
};

// The definition check of a new product, with the modules this build knows: the server's too,
// so a bundle either command accepts the other reads.
p::DefinitionCheck definition_check() {
  // Loaded before the check is handed out, so check_product_modules finds the built-in modules
  // whenever portability calls it. The lambda returns nothing: a definition is refused by an
  // exception.
  load_builtin_modules();
  return [](const std::string& product_id, const Json& definition) {
    check_product_modules(management::parse_product_definition(product_id, definition));
  };
}

int cmd_export(const ProductArgs& a) {
  const Json manifest = p::export_product(a.product_id, a.output, a.with_images, std::nullopt, definition_check());
  std::cout << fmt::format("[ok] {} files -> {}\n", manifest["files"].size(), a.output);
  return 0;
}

int cmd_import(const ProductArgs& a) {
  p::ImportOptions opt;
  // Without --id the field stays unset, which differs from asking for an empty id.
  if (!a.id.empty()) opt.product_id = a.id;
  opt.force = a.force;
  opt.check_definition = definition_check();
  fs::path folder;
  try {
    // Only ProductExists is reworded here; other exceptions pass through to guarded unchanged.
    folder = p::import_product(a.file, opt);
  } catch (const p::ProductExists& e) {
    // The command line's own ways out, by their options.
    throw RuntimeError(fmt::format("product '{}' already exists here: {}\n        replace it with --force, or "
                                   "import it under another id with --id <id>",
                                   e.product_id, e.folder.string()));
  }
  std::cout << fmt::format("[ok] {} -> {}\n", folder.filename().string(), folder.string());
  return 0;
}

}  // namespace

void add_product_commands(CLI::App& app) {
  auto args = std::make_shared<ProductArgs>();
  CLI::App* product = app.add_subcommand("product", "move a taught product between machines");
  // Exactly one subcommand must be given, so export and import can share one ProductArgs without
  // mixing their values.
  product->require_subcommand(1);

  CLI::App* ex = product->add_subcommand("export", "pack a taught product into one file");
  ex->add_option("product_id", args->product_id)->required();
  ex->add_option("-o", args->output, "the .zip to write")->required();
  ex->add_flag("--with-images", args->with_images,
               "include the teaching images. They are factory photos - off by default");
  // The captured pointer keeps the bound fields alive after this function returns, since parsing
  // happens later.
  ex->callback([args] { guarded([&] { return cmd_export(*args); }, "[!!] "); });

  CLI::App* im = product->add_subcommand("import", "load a product package made elsewhere");
  im->add_option("file", args->file)->required();
  im->add_option("--id", args->id, "store it under a different product id");
  im->add_flag("--force", args->force, "replace an existing product");
  im->callback([args] { guarded([&] { return cmd_import(*args); }, "[!!] "); });
}

}  // namespace ostra::cli
