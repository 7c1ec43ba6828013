#include "ostra/paths.h"

#include "ostra/config/config.h"
#include "ostra/core/errors.h"
#include "ostra/core/printable.h"

namespace ostra {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse_id(const std::string& product_id, const std::string& why) {
  throw ValueError("invalid product id '" + printable(product_id) + "': " + why);
}

// An id refused for its length is not repeated: the operator has it in front of them, and a
// few hundred characters of it would bury the reason.
[[noreturn]] void refuse_long_id(const std::string& why) { throw ValueError("invalid product id: " + why); }

// What makes a name unusable as one product folder, whatever its length.
void check_folder_name(const std::string& product_id) {
  if (product_id.empty()) refuse_id(product_id, "it is empty");
  if (product_id == "." || product_id == "..") refuse_id(product_id, "it names no folder");
  if (product_id.front() == '.') refuse_id(product_id, "it must not begin with '.'");
  for (unsigned char c : product_id) {
    if (c == '/' || c == '\\') refuse_id(product_id, "it must not contain a path separator");
    if (c < 0x20 || c == 0x7f) refuse_id(product_id, "it must not contain control characters");
  }
}

}  // namespace

void check_product_id(const std::string& product_id) {
  check_folder_name(product_id);
  if (product_id.size() > MAX_STORED_PRODUCT_ID_BYTES)
    refuse_long_id("it takes " + std::to_string(product_id.size()) + " bytes as UTF-8; a folder name takes at most " +
                   std::to_string(MAX_STORED_PRODUCT_ID_BYTES));
}

void check_new_product_id(const std::string& product_id) {
  // The new bounds lie within the file system's: they are the ones a refusal names.
  check_folder_name(product_id);
  std::size_t chars = 0;
  for (unsigned char c : product_id)
    if ((c & 0xC0) != 0x80) ++chars;  // continuation bytes belong to their lead byte
  if (chars > MAX_PRODUCT_ID_CHARS)
    refuse_long_id("it is " + std::to_string(chars) + " characters long; a new product id has at most " +
                   std::to_string(MAX_PRODUCT_ID_CHARS));
  if (product_id.size() > MAX_PRODUCT_ID_BYTES)
    refuse_long_id("it takes " + std::to_string(product_id.size()) + " bytes as UTF-8; a new product id takes at most " +
                   std::to_string(MAX_PRODUCT_ID_BYTES) + " (fewer characters outside ASCII fit)");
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
