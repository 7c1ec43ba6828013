// GenTL producer discovery: finds the producer libraries (".cti") that camera vendors install,
// from the camera's explicit `cti_path`, the GenICam environment variable of the process's word
// size, and a table of known vendor installation folders (logger "ostra.camera.gentl").
// Stateless and thread-safe: every call reads the environment and the file system afresh.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ostra/core/json.h"

namespace ostra::io::gentl {

// One producer file found, with where it came from: "config" (the explicit path),
// "env:GENICAM_GENTL64_PATH" / "env:GENICAM_GENTL32_PATH", or a vendor name of the table.
// `path` is in normal form (see detail::normalise_path), letter case as found.
struct Producer {
  std::string vendor;
  std::string path;
  bool operator==(const Producer&) const = default;
};

// {"vendor": ..., "path": ...} in that order.
Json to_json(const Producer& p);

// Producer files in search order, without duplicates (two paths that differ only in letter
// case are one producer; the first found wins, with its label). An empty `cti_path` counts as
// not given. When `cti_path` is given it is the only source; when it yields nothing, the
// warning "no producer found at the given cti_path: <value>" is logged once and the result is
// empty. Never throws.
std::vector<Producer> discover_producers(const std::optional<std::string>& cti_path = std::nullopt);

// {"producers": [...], "count": n, "genicam_env": {"GENICAM_GENTL64_PATH": raw or null,
// "GENICAM_GENTL32_PATH": raw or null}, "known_vendors": [sorted], "hint": fixed text}.
// Calls discover_producers once. Never throws.
Json producer_summary(const std::optional<std::string>& cti_path = std::nullopt);

namespace detail {

// One row of the vendor table: vendor name and its absolute glob patterns in search order.
struct VendorGlobs {
  std::string vendor;
  std::vector<std::string> patterns;
};
using VendorTable = std::vector<VendorGlobs>;

// The shipped table of known vendor installation folders (12 rows; row and pattern order are
// the search order). Built on first use, never written afterwards.
const VendorTable& VENDOR_GLOBS();

inline constexpr const char* CTI_SUFFIX = ".cti";

// Path text in normal form: repeated separators, "." components and a trailing separator
// dropped; ".." kept and links not resolved (so not std::filesystem's lexically_normal).
// "" stays "".
std::string normalise_path(const std::string& path);

// The de-duplication key of a path: its normal form, lower-cased (ASCII letters).
std::string dedup_key(const std::string& path);

// Existing regular files (links followed) matching one absolute glob pattern: "*" and the
// other fnmatch(3) wildcards within one component, a component "**" for any depth (none
// included; it never descends through a directory link). A pattern without a root (such as
// "C:/..." here) yields nothing. Unreadable folders are skipped; any other file-system error
// makes the result empty. Never throws.
std::vector<std::string> expand(const std::string& pattern);

// A candidate: (vendor label, path).
using Candidate = Producer;

// Candidates from GENICAM_GENTL64_PATH (64-bit process) or GENICAM_GENTL32_PATH: each entry
// trimmed of whitespace and then of double quotes; missing folders and empty entries skipped;
// the folder's own "*.cti" entries in path order, without a regular-file test.
std::vector<Candidate> from_env();

// Candidates from `table`, row by row and pattern by pattern, each pattern's files in path
// order. A file matched by two patterns appears twice here.
std::vector<Candidate> from_vendor_paths(const VendorTable& table);

// The explicit path: a regular file (any extension) as the only candidate, or the folder's own
// "*.cti" entries in path order; nothing for anything else.
std::vector<Candidate> from_explicit(const std::string& cti_path);

// discover_producers with the vendor table as a parameter (tests pass temp-rooted tables).
std::vector<Producer> discover(const std::optional<std::string>& cti_path, const VendorTable& table);

// Path order: component by component, by code point.
bool path_less(const std::string& a, const std::string& b);

}  // namespace detail
}  // namespace ostra::io::gentl
