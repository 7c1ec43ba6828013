#include "ostra/paths.h"

#include "ostra/config/config.h"
#include "ostra/core/errors.h"
#include "ostra/core/printable.h"

namespace ostra {

namespace fs = std::filesystem;

void check_product_id(const std::string& product_id) {
  auto refuse = [&](const char* why) {
    throw ValueError("invalid product id '" + printable(product_id) + "': " + why);
  };
  if (product_id.empty()) refuse("it is empty");
  if (product_id == "." || product_id == "..") refuse("it names no folder");
  if (product_id.front() == '.') refuse("it must not begin with '.'");
  for (unsigned char c : product_id) {
    if (c == '/' || c == '\\') refuse("it must not contain a path separator");
    if (c < 0x20 || c == 0x7f) refuse("it must not contain control characters");
  }
}

fs::path product_dir(const std::string& product_id, const fs::path& root) {
  check_product_id(product_id);
  return root / "products" / product_id;
}

fs::path product_logs_dir(const std::string& product_id, const fs::path& root) {
  return product_dir(product_id, root) / "logs";
}

fs::path product_models_dir(const std::string& product_id, const fs::path& root) {
  return product_dir(product_id, root) / "models";
}

fs::path train_cache_dir(const std::string& module, const std::optional<fs::path>& root) {
  if (module.empty() || module == "." || module == ".." ||
      module.find_first_of("/\\") != std::string::npos)
    throw ValueError("invalid module name '" + printable(module) + "'");
  fs::path base = root ? *root : load_config().artifacts_dir;
  return base / "_train" / module;
}

}  // namespace ostra
