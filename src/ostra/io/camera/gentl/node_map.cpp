/*
 * Renders a node value as text through a visitor with one overload per variant alternative.
 */
#include "ostra/io/camera/gentl/node_map.h"

#include "ostra/core/pyfmt.h"

namespace ostra::io::gentl {

std::string to_text(const NodeValue& value) {
  struct Visitor {
    // Without this overload a bool would convert equally well to int64 or double, and the visit
    // would not compile.
    std::string operator()(bool v) const { return v ? "True" : "False"; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return py::float_repr(v); }
    std::string operator()(const std::string& v) const { return v; }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace ostra::io::gentl
