// The package version: recorded in product bundles, compared with `requires_ostra`, reported
// by the status endpoint and `ostra --version`.
#pragma once

namespace ostra {
// The version string, e.g. "0.1.0". Constant for the life of the process.
const char* version();
}  // namespace ostra
