#include "ostra/core/errors.h"

namespace ostra {

std::string describe(const std::exception& e) {
  std::string out = e.what();
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    // A message that already quotes its cause ("write failed: <cause>") does not repeat it.
    const std::string cause = describe(inner);
    if (out.find(cause) == std::string::npos) out += ": " + cause;
  } catch (...) {
    out += ": unknown error";
  }
  return out;
}

std::string describe_current() {
  try {
    throw;
  } catch (const std::exception& e) {
    return describe(e);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace ostra
