// The package version and identity: recorded in product bundles, compared with
// `requires_ostra`, reported by the status endpoint and `ostra --version`.
#pragma once

namespace ostra {
// The version string, e.g. "0.1.0". Constant for the life of the process.
const char* version();

// Identity settings shown by the status endpoint's `about` block. Settings not decided yet are
// empty texts, so the dashboard shows nothing rather than a made-up address.
inline constexpr const char* PRODUCT_NAME = "ostra";
inline constexpr const char* VENDOR_NAME = "";
inline constexpr const char* CONTACT_EMAIL = "";
inline constexpr const char* HOMEPAGE_URL = "";
inline constexpr const char* PACKAGE_INDEX_URL = "";
inline constexpr const char* TAGLINE = "Machine vision inspection for production lines.";
inline constexpr const char* LICENCE = "";
}  // namespace ostra
