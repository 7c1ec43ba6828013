// ProductStore: the product definitions under one artifacts root, and the folders a product's
// teaching images live in. A product is a folder <root>/products/<id>/ holding product.json:
//
//   {
//     "modules": ["anomaly", {"type": "patchcore", "coreset_ratio": 0.1}],
//     "regions": [{"name": "cap", "roi": {"x": 10, "y": 0, "w": 64, "h": 64},
//                  "modules": ["anomaly"]}],
//     "roi": {"x": 0, "y": 0, "w": 640, "h": 480},
//     "io": {"camera": {...}, "trigger": {...}, "sinks": [...]}
//   }
//
// Every key is optional. Teaching images: good samples in <product>/good/, defect samples in
// <product>/ng/ (both names stay home when a product is exported without its images).
// The store keeps only its root: every call reads the disk afresh, and any thread may call any
// method at any time (two writers of one product.json: the last rename wins, never a mix).
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ostra/core/json.h"

namespace ostra::management {

inline constexpr const char* GOOD_DIRNAME = "good";
inline constexpr const char* DEFECT_DIRNAME = "ng";

// One entry of a module chain: the module name and, for a map entry, its other keys (the
// module's teaching settings, handed to its teach as `config`).
struct ModuleSpec {
  std::string type;
  Json config = Json::object();
};

// One region: its own module chain inspected on its own rectangle of the (ROI-cut) image.
struct RegionSpec {
  std::string name;  // the "name" key, else "region<N>" (N counted from 1 in list order)
  Json roi;          // null or an ROI object (see management/roi.h), relative to the ROI cut
  std::vector<ModuleSpec> modules;
};

struct ProductDefinition {
  std::string product_id;
  std::vector<ModuleSpec> modules;
  std::vector<RegionSpec> regions;
  Json roi;                   // null or an ROI object in frame pixels
  Json io = Json::object();   // the product's I/O overrides ({} when none)
  Json raw = Json::object();  // the whole product.json as read
};

// Turns a product.json document into a definition. Module entries are names or maps whose
// "type" is a non-empty name; a module may appear only once per chain (its model state is
// kept under its name); region names are unique and usable as one folder name.
// Throws ValueError naming the product and the offending entry for anything else (a document
// that is not a map, "modules"/"regions" not lists, "roi" not a map, "io" not a map, ...).
// Null values count as absent. Module names are not checked against any module list.
ProductDefinition parse_product_definition(const std::string& product_id, const Json& doc);

// What the store asks of the modules the program has: throws when a parsed definition names a
// module that does not exist or gives one a setting it refuses (ValueError, or SettingError
// naming the module and the key). Given by whoever makes the store: the modules live in a
// layer above this one.
using ModuleCheck = std::function<void(const ProductDefinition& definition)>;

// Ids: every call takes any id check_product_id accepts (the folder names earlier versions
// made, up to the file system's 255 bytes); only a product folder made anew by save needs an id
// check_new_product_id accepts.
class ProductStore {
 public:
  // Neither checks nor creates `root`. `check_modules` judges the modules of a definition for
  // check_definition; none: only the definition's form is judged.
  explicit ProductStore(std::filesystem::path root, ModuleCheck check_modules = {});

  const std::filesystem::path& root() const { return root_; }

  // The check every definition passes before it is stored or leaves in a bundle (a new
  // product, a replaced definition, an export, an imported bundle's product.json):
  // parse_product_definition, then the store's module check. Throws ValueError with the
  // reason (for an unknown module naming the known ones), SettingError naming the module and
  // the key for a setting a module refuses (an unknown key too).
  void check_definition(const std::string& product_id, const Json& doc) const;

  // Ids of the folders under <root>/products that hold a product.json file, sorted. Names
  // beginning with "." (working folders) are skipped silently; a folder skipped for another
  // reason (a name check_product_id refuses, no product.json) is named in the log with the
  // reason, once per store. An absent or unreadable products folder gives an empty list.
  std::vector<std::string> list_products() const;

  // True when the product's product.json exists. Throws ValueError for an unusable id.
  bool exists(const std::string& product_id) const;

  // The parsed product.json. Throws ValueError for an unusable id (check_product_id), KeyError
  // "no such product: <id>" (with the folder looked in) when product.json is missing,
  // RuntimeError when it cannot be read, ValueError when it is not JSON or not a valid
  // definition (parse_product_definition).
  ProductDefinition get(const std::string& product_id) const;

  // Validates `definition` (parse_product_definition) and writes it as the product's
  // product.json (indented UTF-8 JSON), creating the product folder; written beside the
  // target then renamed. Returns the file's path. Throws ValueError for an unusable id (for a
  // folder not there yet: one check_new_product_id refuses) or definition (nothing written),
  // RuntimeError when the file cannot be written.
  std::filesystem::path save(const std::string& product_id, const Json& definition) const;

  // Removes the product's folder with everything in it (definition, models, teaching images,
  // history). The folder is first renamed to a hidden name beside it, so no listing ever shows
  // a half-removed product; what cannot be removed after that stays under the hidden name.
  // Returns false when there was no such folder. Throws ValueError for an unusable id,
  // RuntimeError when the folder cannot be moved aside (nothing is removed then).
  bool remove(const std::string& product_id) const;

  // Folders of a product (not created, not checked). Throw ValueError for an unusable id.
  std::filesystem::path product_dir(const std::string& product_id) const;
  std::filesystem::path definition_path(const std::string& product_id) const;
  std::filesystem::path models_dir(const std::string& product_id) const;
  std::filesystem::path good_dir(const std::string& product_id) const;
  std::filesystem::path defect_dir(const std::string& product_id) const;

 private:
  const std::filesystem::path root_;  // constant after construction
  const ModuleCheck check_modules_;   // constant after construction

  mutable std::mutex skipped_mutex_;
  mutable std::set<std::string> skipped_;  // folder names already logged as skipped (skipped_mutex_)
};

}  // namespace ostra::management
