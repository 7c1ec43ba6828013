/*
 * Parses product definitions into typed structures and keeps them as JSON files in product
 * folders. parse_product_definition is the one check of a document's shape: get runs it after
 * reading, save before writing, and check_definition before the optional module check.
 * list_products looks only at folder names and at whether the definition file is there. No product
 * data is cached, so each call sees the disk as it is then; the only state that changes is the set
 * of folders already warned about.
 */
#include "ostra/management/product.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "ostra/core/errors.h"
#include "ostra/core/files.h"
#include "ostra/core/logging.h"
#include "ostra/core/printable.h"
#include "ostra/core/pyfmt.h"
#include "ostra/paths.h"

namespace ostra::management {
namespace {

namespace fs = std::filesystem;

// Ends parsing at the first problem with a message naming the product and the file to edit.
// Because it never returns, the code after a call can rely on the tested condition.
[[noreturn]] void bad(const std::string& product_id, const std::string& what) {
  throw ValueError("product '" + product_id + "': " + what + " - fix " + PRODUCT_DEF_FILENAME);
}

std::string kind_of(const Json& v) {
  if (v.is_string()) return "text";
  if (v.is_array()) return "list";
  if (v.is_object()) return "map";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  return "null";
}

// A module chain: names or maps with a "type" name; each module at most once.
std::vector<ModuleSpec> parse_chain(const std::string& product_id, const Json& list,
                                    const std::string& where) {
  std::vector<ModuleSpec> chain;
  // Null counts as an absent list and gives an empty chain. Otherwise the chain keeps the order of
  // the list, and messages count entries from 1.
  if (list.is_null()) return chain;
  if (!list.is_array()) bad(product_id, where + " must be a list, got a " + kind_of(list));
  std::set<std::string> seen;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& entry = list[i];
    ModuleSpec spec;
    if (entry.is_string()) {
      spec.type = entry.get<std::string>();
    } else if (entry.is_object()) {
      const auto it = entry.find("type");
      if (it == entry.end() || !it->is_string())
        bad(product_id, where + " entry " + std::to_string(i + 1) + " needs a \"type\" naming the module");
      spec.type = it->get<std::string>();
      // The other keys go into config unchecked: {"type": "a", "limit": 3} gives type "a" and
      // config {"limit": 3}.
      for (auto kv = entry.begin(); kv != entry.end(); ++kv)
        if (kv.key() != "type") spec.config[kv.key()] = kv.value();
    } else {
      bad(product_id, where + " entry " + std::to_string(i + 1) +
                          " must be a module name or a map with \"type\", got a " + kind_of(entry));
    }
    if (spec.type.empty()) bad(product_id, where + " entry " + std::to_string(i + 1) + " has an empty module name");
    // The set lives for one call, so a module may still appear in the chains of two regions, or in
    // a region and in the product's own chain.
    if (!seen.insert(spec.type).second)
      bad(product_id, "module '" + spec.type + "' appears twice in " + where +
                          " (one model state per module and chain)");
    chain.push_back(std::move(spec));
  }
  return chain;
}

// Gives a copy of the map, or null for both an absent key and an explicit null, so callers have
// one value to test.
Json optional_map(const std::string& product_id, const Json& doc, const char* key, const std::string& where) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return nullptr;
  if (!it->is_object()) bad(product_id, where + " must be a map, got a " + kind_of(*it));
  return *it;
}

// A region's name becomes a folder under models/regions: the same rule as a product id.
void check_region_name(const std::string& product_id, const std::string& name) {
  // The id check's own error is replaced, so the message speaks of a region and names the product
  // it belongs to.
  try {
    check_product_id(name);
  } catch (const ValueError&) {
    bad(product_id, "region name " + py::repr(name) +
                        " cannot name a folder (empty, '.', '..', a separator, a control character or over " +
                        std::to_string(MAX_STORED_PRODUCT_ID_BYTES) + " bytes)");
  }
}

}  // namespace

ProductDefinition parse_product_definition(const std::string& product_id, const Json& doc) {
  if (!doc.is_object()) bad(product_id, "the definition must be a JSON map, got a " + kind_of(doc));
  ProductDefinition def;
  def.product_id = product_id;
  // Keeps the whole document, including keys that are not parsed below.
  def.raw = doc;
  if (const auto it = doc.find("modules"); it != doc.end()) def.modules = parse_chain(product_id, *it, "\"modules\"");
  def.roi = optional_map(product_id, doc, "roi", "\"roi\"");
  def.io = optional_map(product_id, doc, "io", "\"io\"");
  // Unlike roi, which stays null when absent, io is always a map, so its readers need no null
  // test.
  if (def.io.is_null()) def.io = Json::object();

  const auto regions = doc.find("regions");
  if (regions != doc.end() && !regions->is_null()) {
    if (!regions->is_array()) bad(product_id, "\"regions\" must be a list, got a " + kind_of(*regions));
    std::set<std::string> names;
    for (std::size_t i = 0; i < regions->size(); ++i) {
      const Json& r = (*regions)[i];
      const std::string where = "region " + std::to_string(i + 1);
      if (!r.is_object()) bad(product_id, where + " must be a map, got a " + kind_of(r));
      RegionSpec region;
      const auto name = r.find("name");
      if (name == r.end() || name->is_null()) {
        // The default follows the position: a nameless second region becomes "region2". It takes
        // part in the duplicate test below, so it clashes with another region explicitly called
        // "region2".
        region.name = "region" + std::to_string(i + 1);
      } else if (name->is_string()) {
        region.name = name->get<std::string>();
      } else {
        bad(product_id, where + " \"name\" must be a text, got a " + kind_of(*name));
      }
      check_region_name(product_id, region.name);
      if (!names.insert(region.name).second) bad(product_id, "region name '" + region.name + "' is used twice");
      region.roi = optional_map(product_id, r, "roi", "the \"roi\" of region '" + region.name + "'");
      if (const auto m = r.find("modules"); m != r.end())
        region.modules = parse_chain(product_id, *m, "the \"modules\" of region '" + region.name + "'");
      def.regions.push_back(std::move(region));
    }
  }
  return def;
}

ProductStore::ProductStore(fs::path root, ModuleCheck check_modules)
    : root_(std::move(root)), check_modules_(std::move(check_modules)) {}

void ProductStore::check_definition(const std::string& product_id, const Json& doc) const {
  const ProductDefinition def = parse_product_definition(product_id, doc);
  // Runs after the shape check and so receives a complete definition; a store built without a
  // module check skips it.
  if (check_modules_) check_modules_(def);
}

std::vector<std::string> ProductStore::list_products() const {
  std::vector<std::string> ids;
  std::vector<std::pair<std::string, std::string>> skipped;  // name, why
  std::error_code ec;
  // With the error_code overloads, a missing products folder gives an empty list, and an error
  // while advancing ends the loop with the ids found so far.
  fs::directory_iterator it(root_ / "products", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;  // working folders of imports and deletes
    std::error_code fec;
    if (!it->is_directory(fec)) continue;
    try {
      check_product_id(name);
    } catch (const ValueError& e) {
      skipped.emplace_back(name, e.what());
      continue;
    }
    // The file is not parsed here, so a product with a broken definition is still listed and its
    // error appears in get.
    if (fs::is_regular_file(it->path() / PRODUCT_DEF_FILENAME, fec))
      ids.push_back(name);
    else
      skipped.emplace_back(name, std::string("it holds no ") + PRODUCT_DEF_FILENAME);
  }
  // Directory iteration has no specified order; sorting keeps the result stable between calls.
  std::sort(ids.begin(), ids.end());
  if (!skipped.empty()) {
    // Once per folder: the dashboard lists products every few seconds.
    std::lock_guard lock(skipped_mutex_);
    for (const auto& [name, why] : skipped)
      if (skipped_.insert(name).second)
        get_logger("ostra.product")->warn("the folder {} is not listed as a product: {}",
                                          printable((root_ / "products" / name).string()), why);
  }
  return ids;
}

// Answers for the definition file, not the folder: a folder without that file gives false, and so
// does a path that cannot be examined.
bool ProductStore::exists(const std::string& product_id) const {
  std::error_code ec;
  return fs::is_regular_file(definition_path(product_id), ec);
}

ProductDefinition ProductStore::get(const std::string& product_id) const {
  const fs::path path = definition_path(product_id);
  const auto missing = [&] {
    std::error_code ec;
    return !fs::is_regular_file(path, ec);
  };
  const auto gone = [&] { return KeyError("no such product: " + product_id + " (looked for " + path.string() + ")"); };
  if (missing()) throw gone();
  std::ifstream f(path, std::ios::binary);
  std::ostringstream buf;
  buf << f.rdbuf();
  // A failed open leaves f in a failed state. An empty file sets the fail bit on buf only, so it
  // goes on to the JSON parser as an empty text.
  if (!f && !f.eof()) {
    // A delete moves the folder aside between the check above and the open: the product is
    // gone, not broken.
    if (missing()) throw gone();
    throw RuntimeError("cannot read " + path.string());
  }
  Json doc;
  try {
    doc = py::json_loads(buf.str());
  } catch (const std::exception& e) {
    // A parse failure becomes a ValueError, the type a wrong shape also gives, while a missing
    // product stays a KeyError.
    throw ValueError("product '" + product_id + "': " + path.string() + " is not valid JSON: " + e.what());
  }
  return parse_product_definition(product_id, doc);
}

fs::path ProductStore::save(const std::string& product_id, const Json& definition) const {
  const fs::path path = definition_path(product_id);
  std::error_code ec;
  // The check for new ids applies only while no folder exists, so a product already stored can be
  // saved again whatever that check says of its id. symlink_status does not follow links, so a
  // dangling link counts as existing.
  if (!fs::exists(fs::symlink_status(path.parent_path(), ec))) check_new_product_id(product_id);
  // Called only for what it throws, before anything on disk is touched.
  parse_product_definition(product_id, definition);
  py::DumpOptions options;
  options.ensure_ascii = false;
  options.indent = 2;
  // Writes the document as given rather than one rebuilt from the parsed form, so unknown keys
  // survive a save.
  const std::string text = py::json_dumps(definition, options) + "\n";
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw RuntimeError("cannot create " + path.parent_path().string() + ": " + ec.message());
  write_file_atomically(path, text);
  return path;
}

bool ProductStore::remove(const std::string& product_id) const {
  const fs::path dir = product_dir(product_id);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return false;
  // The hidden name carries the id where it fits the file system's 255 bytes (an operator
  // can then tell what a leftover was); a longer stored id goes aside under a short one.
  fs::path aside = temp_path_beside(dir);
  if (aside.filename().string().size() > MAX_STORED_PRODUCT_ID_BYTES)
    aside = temp_path_beside(dir.parent_path() / "product");
  // One rename takes the whole product away from its id before the slower deletion starts, so a
  // failed deletion cannot leave a half-empty product under that id.
  fs::rename(dir, aside, ec);
  if (ec) throw RuntimeError("cannot remove product '" + product_id + "': " + dir.string() + ": " + ec.message());
  // The error is not reported because the product is already gone under its id; list_products
  // skips the leftover by its leading dot.
  fs::remove_all(aside, ec);
  return true;
}

fs::path ProductStore::product_dir(const std::string& product_id) const {
  // The qualification picks the free function; an unqualified call would find this member instead.
  return ostra::product_dir(product_id, root_);
}
fs::path ProductStore::definition_path(const std::string& product_id) const {
  return product_dir(product_id) / PRODUCT_DEF_FILENAME;
}
fs::path ProductStore::models_dir(const std::string& product_id) const {
  return product_models_dir(product_id, root_);
}
fs::path ProductStore::good_dir(const std::string& product_id) const {
  return product_dir(product_id) / GOOD_DIRNAME;
}
fs::path ProductStore::defect_dir(const std::string& product_id) const {
  return product_dir(product_id) / DEFECT_DIRNAME;
}

}  // namespace ostra::management
