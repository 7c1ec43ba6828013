#include "ostra/cli/product_commands.h"

#include <iostream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "ostra/cli/commands.h"
#include "ostra/core/errors.h"
#include "ostra/inspection/registry.h"
#include "ostra/management/product.h"
#include "ostra/portability.h"

namespace ostra::cli {

namespace {

namespace p = ostra::portability;

struct ProductArgs {
  std::string product_id;
  std::string output;
  bool with_images = false;
  std::string file;
  std::string id;
  bool force = false;
};

int cmd_export(const ProductArgs& a) {
  const Json manifest = p::export_product(a.product_id, a.output, a.with_images);
  std::cout << fmt::format("[ok] {} files -> {}\n", manifest["files"].size(), a.output);
  return 0;
}

int cmd_import(const ProductArgs& a) {
  p::ImportOptions opt;
  if (!a.id.empty()) opt.product_id = a.id;
  opt.force = a.force;
  // The definition is judged by the modules this build knows, as the server judges it.
  load_builtin_modules();
  opt.check_definition = management::check_product_definition;
  const auto folder = p::import_product(a.file, opt);
  std::cout << fmt::format("[ok] {} -> {}\n", folder.filename().string(), folder.string());
  return 0;
}

}  // namespace

void add_product_commands(CLI::App& app) {
  auto args = std::make_shared<ProductArgs>();
  CLI::App* product = app.add_subcommand("product", "move a taught product between machines");
  product->require_subcommand(1);

  CLI::App* ex = product->add_subcommand("export", "pack a taught product into one file");
  ex->add_option("product_id", args->product_id)->required();
  ex->add_option("-o", args->output, "the .zip to write")->required();
  ex->add_flag("--with-images", args->with_images,
               "include the teaching images. They are factory photos - off by default");
  ex->callback([args] { guarded([&] { return cmd_export(*args); }, "[!!] "); });

  CLI::App* im = product->add_subcommand("import", "load a product package made elsewhere");
  im->add_option("file", args->file)->required();
  im->add_option("--id", args->id, "store it under a different product id");
  im->add_flag("--force", args->force, "replace an existing product");
  im->callback([args] { guarded([&] { return cmd_import(*args); }, "[!!] "); });
}

}  // namespace ostra::cli
