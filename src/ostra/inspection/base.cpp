#include "ostra/inspection/base.h"

#include <fstream>
#include <sstream>

#include "ostra/core/errors.h"
#include "ostra/core/files.h"
#include "ostra/core/npy.h"
#include "ostra/core/pyfmt.h"

namespace ostra {
namespace {

namespace fs = std::filesystem;

// The module name becomes a file name: it must name one entry of the models folder.
void check_module_name(const std::string& module) {
  if (module.empty() || module == "." || module == ".." ||
      module.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    throw ValueError("invalid module name " + py::repr(module) +
                     ": it must be one path component");
}

}  // namespace

void save_model_state(const ModelState& state, const fs::path& models_dir) {
  check_module_name(state.module);
  if (!state.params.is_object())
    throw ValueError("model state params of " + py::repr(state.module) + " must be a map");
  std::error_code ec;
  fs::create_directories(models_dir, ec);
  if (ec) throw RuntimeError("cannot create " + models_dir.string() + ": " + ec.message());

  Json doc = Json::object();
  doc["module"] = state.module;
  doc["product_id"] = state.product_id;
  doc["threshold"] = state.threshold;
  doc["params"] = state.params;
  py::DumpOptions options;
  options.ensure_ascii = false;
  options.indent = 2;
  const std::string text = py::json_dumps(doc, options);  // before touching any file

  // Arrays first: the JSON file marks a taught module, so it must never name missing arrays.
  npy::save_npz(models_dir / (state.module + ".npz"), state.arrays);
  write_file_atomically(models_dir / (state.module + ".json"), text);
}

ModelState load_model_state(const fs::path& models_dir, const std::string& module) {
  check_module_name(module);
  const fs::path json_path = models_dir / (module + ".json");
  std::ifstream f(json_path, std::ios::binary);
  if (!f) {
    std::error_code ec;
    if (!fs::exists(json_path, ec))
      throw KeyError("no model state for module " + py::repr(module) + " in " + models_dir.string());
    throw RuntimeError("cannot read " + json_path.string());
  }
  std::ostringstream buf;
  buf << f.rdbuf();

  Json doc;
  try {
    doc = py::json_loads(buf.str());
  } catch (const ValueError& e) {
    throw ValueError("damaged model state " + json_path.string() + ": " + e.what());
  }
  auto field = [&](const char* key, bool (Json::*is_kind)() const noexcept) -> const Json& {
    if (!doc.is_object() || !doc.contains(key) || !(doc[key].*is_kind)())
      throw ValueError("damaged model state " + json_path.string() + ": bad or missing '" + key +
                       "'");
    return doc[key];
  };

  ModelState state;
  state.module = field("module", &Json::is_string).get<std::string>();
  state.product_id = field("product_id", &Json::is_string).get<std::string>();
  state.threshold = field("threshold", &Json::is_number).get<double>();
  state.params = field("params", &Json::is_object);
  state.arrays = npy::load_npz(models_dir / (module + ".npz"));
  return state;
}

}  // namespace ostra
