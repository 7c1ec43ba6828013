/*
 * Returns the text of the OSTRA_VERSION macro, fixed at compile time.
 */
#include "ostra/version.h"

namespace ostra {
const char* version() { return OSTRA_VERSION; }
}  // namespace ostra
