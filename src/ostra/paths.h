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

// The longest product id, in characters (Unicode code points). An id also stays within
// MAX_PRODUCT_ID_BYTES once encoded as UTF-8: the file system takes at most 255 bytes per
// name, and the id is also the stem of hidden names beside the product folder (".<id>.tmp-...").
inline constexpr std::size_t MAX_PRODUCT_ID_CHARS = 100;
inline constexpr std::size_t MAX_PRODUCT_ID_BYTES = 200;

// Throws ValueError when `product_id` cannot name a folder safely: empty, ".", "..",
// containing "/", "\\", NUL or another control character, beginning with ".", longer than
// MAX_PRODUCT_ID_CHARS characters or MAX_PRODUCT_ID_BYTES bytes. The one rule for every place
// an id enters (routes, bundles, the command line, the stores).
void check_product_id(const std::string& product_id);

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
