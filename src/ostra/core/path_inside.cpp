/*
 * Follows the links of the existing parts of a path, then compares it with a root component by
 * component; both must be resolved first, since the comparison folds nothing.
 */
#include "ostra/core/path_inside.h"

#include <iterator>

namespace ostra {

namespace fs = std::filesystem;

fs::path resolve_existing(const fs::path& p) {
  return fs::weakly_canonical(fs::absolute(p)).lexically_normal();
}

bool path_inside(const fs::path& resolved, const fs::path& root) {
  auto r = root.begin();
  auto p = resolved.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // trailing separator of the root
    if (p == resolved.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace ostra
