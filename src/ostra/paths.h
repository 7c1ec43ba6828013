// Where a product's files lie under the artifacts root:
//   <root>/products/<product id>/{product.json, models/, vazud/, logs/, ...}
//   <root>/_train/<module>/         the training cache of a module
// Pure path arithmetic: nothing here creates or checks a folder. Thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace ostra {

inline constexpr const char* PRODUCT_DEF_FILENAME = "product.json";

// The longest id a new product may take, in characters (Unicode code points), and in bytes
// once encoded as UTF-8: a new id leaves room for the hidden names made beside its folder
// (".<id>.tmp-..."). Folders made before these bounds existed keep their longer names.
inline constexpr std::size_t MAX_PRODUCT_ID_CHARS = 100;
inline constexpr std::size_t MAX_PRODUCT_ID_BYTES = 200;
// The longest name a product folder can have on disk: the file system's limit per name.
inline constexpr std::size_t MAX_STORED_PRODUCT_ID_BYTES = 255;

// Throws ValueError when `product_id` cannot name a product folder safely: empty, ".", "..",
// containing "/", "\\", NUL or another control character, beginning with ".", longer than
// MAX_STORED_PRODUCT_ID_BYTES bytes. The rule for every id that refers to a product (routes,
// bundles, the command line, the stores): any folder an earlier version made passes it.
void check_product_id(const std::string& product_id);

// check_product_id, and at most MAX_PRODUCT_ID_CHARS characters and MAX_PRODUCT_ID_BYTES bytes:
// the rule for a name a new product folder is made under (a created product, a bundle imported
// under an id of the operator's choice). Throws ValueError naming the bound that is exceeded.
void check_new_product_id(const std::string& product_id);

// <root>/products/<product_id>. Throws ValueError for an unusable id (check_product_id).
std::filesystem::path product_dir(const std::string& product_id, const std::filesystem::path& root);

// <root>/products/<product_id>/logs. Throws ValueError for an unusable id.
std::filesystem::path product_logs_dir(const std::string& product_id,
                                       const std::filesystem::path& root);

// <root>/products/<product_id>/models: one <module>.json + <module>.npz per module.
std::filesystem::path product_models_dir(const std::string& product_id,
                                         const std::filesystem::path& root);

// <root>/_train/<module>: the training cache of `module`. With no root, the artifacts root of
// the site configuration (load_config) is used, so configuration errors reach the caller.
// Throws ValueError for a module name that is not one plain path component.
std::filesystem::path train_cache_dir(const std::string& module,
                                      const std::optional<std::filesystem::path>& root = std::nullopt);

}  // namespace ostra
