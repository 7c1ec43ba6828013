// The `ostra product` commands: export a taught product into one bundle file and import one made
// elsewhere, thin front ends over ostra::portability. Commands run on the main thread; a success
// prints one "[ok] " line on standard output, a failure "[!!] " and its message on standard
// error with exit code 1.
#pragma once

#include <CLI/CLI.hpp>

namespace ostra::cli {

// Adds the `product` group to `app`.
void add_product_commands(CLI::App& app);

}  // namespace ostra::cli
