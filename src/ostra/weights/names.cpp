/*
 * Accepts or rejects names by their characters alone, without touching the file system; the
 * throwing check builds on the boolean one.
 */
#include "ostra/weights/names.h"

#include <string>

#include "ostra/core/pyfmt.h"
#include "ostra/weights.h"

namespace ostra::weights::detail {

bool is_single_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

void require_component(std::string_view name, std::string_view what) {
  if (is_single_component(name)) return;
  throw WeightsError("unsafe name in the weights manifest: " + py::repr(std::string(name)) + " (" +
                     std::string(what) + " must be a single file name)");
}

}  // namespace ostra::weights::detail
