// Product bundles: a taught product folder packed into one zip file with a manifest of the
// SHA-256 digest and size of every file, read back without unpacking, and imported on another
// PC with every check done before the product folder changes. Free functions without state:
// any thread may call them; two imports into one product folder at once are not coordinated.
//
// Bundle layout: one deflated entry per file, named by its path relative to the product folder
// ("/"-joined, UTF-8 flag on), in _collect order, then the manifest MANIFEST_NAME as the last
// entry: {"format": 1, "ostra": version, "product_id": id, "with_images": bool,
//         "files": {name: {"sha256": hex, "size": bytes}, ...}}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostra/core/errors.h"
#include "ostra/core/json.h"

namespace ostra::portability {

namespace fs = std::filesystem;

inline constexpr const char* MANIFEST_NAME = "ostra-product.json";
inline constexpr int FORMAT_VERSION = 1;
// The one failure type of export and import. A remedy stands on a further line that begins
// with a line break and eight spaces. A wrapped lower-level failure is nested as its cause.
class PortabilityError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// An import refused because the artifacts disk lacks the room its files declare (the server
// answers it with 507).
class InsufficientSpace : public PortabilityError {
 public:
  using PortabilityError::PortabilityError;
};

// An import refused because the product already exists and `force` was not given; the message
// names the product and its folder. The remedy line is the caller's to word by its own means.
class ProductExists : public PortabilityError {
 public:
  ProductExists(const std::string& message, std::string product_id, fs::path folder)
      : PortabilityError(message), product_id(std::move(product_id)), folder(std::move(folder)) {}
  std::string product_id;
  fs::path folder;
};

// Free space an import leaves on the artifacts disk for the line's history: the larger of
// IMPORT_RESERVE_MIN and IMPORT_RESERVE_PERCENT of the disk.
inline constexpr std::uint64_t IMPORT_RESERVE_MIN = std::uint64_t{512} << 20;
inline constexpr std::uint64_t IMPORT_RESERVE_PERCENT = 5;

// Limits on what an import accepts (bundles made here stay far below them).
inline constexpr std::size_t MAX_ENTRIES = 100000;
inline constexpr std::uint64_t MAX_UNLISTED_SIZE = 64ull << 20;  // also the manifest's limit

// Judges a product.json (the product id and the parsed document), throwing ValueError with its
// reason to refuse it. The server and the command line pass the check a new product passes, to
// export and import alike, so what one writes the other reads.
using DefinitionCheck = std::function<void(const std::string& product_id, const Json& definition)>;

// Packs the product folder <root>/products/<product_id> into `dest` and returns the manifest
// exactly as written. `root` none: the configured artifacts root (load_config).
// `check_definition` (when given) judges the product's product.json first, as an import of
// the bundle would (UTF-8 JSON, then the check): a definition it refuses is refused here, with
// how to fix it, before anything is written.
// Without `with_images`, files with a SKIP_DIRS component stay out. Symbolic links never travel.
// The bundle is written as "<dest>.part" beside `dest` and renamed over it; the ".part" file
// never survives, and `dest` keeps its old content on any failure.
// Throws ValueError for an unusable product id; PortabilityError (before anything is written)
// "no such product: {id}\n        looked in {folder}", "product '{id}' has no files to export:
// {folder}", the missing product.json message, or "product '{id}' cannot be exported: its
// product.json is refused: {reason}" with the remedy; any other failure (a read error, no
// room, `dest` being a folder) reaches the caller unchanged.
Json export_product(const std::string& product_id, const fs::path& dest, bool with_images = false,
                    const std::optional<fs::path>& root = std::nullopt,
                    const DefinitionCheck& check_definition = {});

// The manifest of the bundle `archive`, exactly as parsed (not judged). Writes nothing.
// Throws PortabilityError "{name} is not an ostra product package (no ostra-product.json
// inside)" or "{name} is not a readable zip file" (not a zip, damaged, or the manifest fails
// its CRC; cause nested), {name} being the file's own name. A missing or unreadable file
// (RuntimeError), a manifest that is not JSON (ValueError) and one over MAX_UNLISTED_SIZE
// ("package entry is larger than allowed: {entry}") reach the caller as they are.
Json peek(const fs::path& archive);

// The inspection module names a product definition uses (top-level "modules", then every
// region's "modules"), distinct, sorted by code point. Missing or null lists count as empty.
// Throws TypeError for a definition, region or entry of the wrong kind.
std::vector<std::string> modules_in(const Json& definition);

// Same, read from <folder>/product.json: [] when that is not a regular file, cannot be read or
// is not JSON. Throws ValueError when its bytes are not UTF-8.
std::vector<std::string> modules_in(const fs::path& folder);

struct ImportOptions {
  std::optional<std::string> product_id;  // none or empty: the manifest's product_id
  bool force = false;                     // allow a product folder that holds files
  std::optional<fs::path> root;           // none: the configured artifacts root
  // Judges the bundle's product.json before anything is written; none: only that it is JSON.
  DefinitionCheck check_definition;
};

// Unpacks the bundle `archive` into its product folder and returns that folder's path.
// Every check (bundle, format, version, existing product, entry names, completeness) runs
// before anything is written; the files are unpacked into a hidden folder beside the product,
// verified there and swapped in, so on any failure the product folder and the artifacts root
// stay exactly as they were. With `force`, files of the old product that the bundle lacks are
// kept. No link is ever created from the bundle or followed; files get mode 0644, folders 0755.
// Before anything is written, the unpacked size (per entry the larger of the manifest's and the
// zip directory's size) must fit the artifacts disk's free space less the history's reserve;
// else InsufficientSpace names both figures. No entry unpacks more than it declares.
// Throws PortabilityError for the refusals (peek's two, unsupported format, system too old,
// product exists, entry escapes / not portable / appears twice / larger than allowed, a file
// whose name another entry needs as a folder, too many entries, incomplete, a product.json
// that is not JSON or that check_definition refuses, damaged); KeyError or TypeError for a manifest without product_id or
// files, or with a malformed file entry; ValueError for an unusable product id or a CRC failure
// while unpacking; RuntimeError (or the file system's error) for a failed read or write.
fs::path import_product(const fs::path& archive, const ImportOptions& options = {});

// The folder under the artifacts root where bundles are written and received on their way
// (".transfer": hidden, on the same disk as the products).
fs::path transfer_dir(const fs::path& root);

// Removes what interrupted imports and exports left under the artifacts root `root`: the
// entries of transfer_dir, the working folders "products/.import-*", and hidden temporary
// files ".*.tmp-*" in products/, in each product folder and in its direct sub-folders (a
// deletion's or a definition's, an upload's). Only entries last modified before `older_than`
// (epoch seconds) go, so work in progress that began later is left alone; pass the time the
// process started. One log line per removal. Returns how many entries were removed. Never
// throws (what cannot be removed is logged and left).
std::size_t remove_leftovers(const fs::path& root, double older_than);

// When this process started, in epoch seconds (from /proc; the first call's time if that
// cannot be read).
double process_started_at();

// ---- Internals, exposed for the tests and the benchmark.
namespace detail {

// Path components that stay home unless images are asked for: the teaching images and the
// training cache. Compared exactly, letter case included.
inline constexpr const char* SKIP_DIRS[] = {"_train", "images", "samples", "good", "ng"};

// SHA-256 of a file as 64 lower-case hex digits, read in blocks of `chunk` bytes.
std::string sha256(const fs::path& path, std::size_t chunk = 1 << 20);

// The regular files to export, in order: every entry below `folder` (dot names included,
// links neither followed nor kept), sorted component by component, without the SKIP_DIRS
// content unless `with_images`.
std::vector<fs::path> collect(const fs::path& folder, bool with_images);

// Returns when the bundle may be imported on the running version; PortabilityError otherwise.
// A bundle whose vazud_meta.json cannot be read is not refused here.
void check_version(const fs::path& archive);

// The integer sequence of a version value, compared as Python compares tuples: each "."-part
// gives the number its digits make ("0.3.0rc1" -> 0, 3, 1; 0.3 -> 0, 3; "x" -> 0). A number
// is first written as Python's str writes it. Parts beyond 18 digits saturate.
std::vector<std::int64_t> tuple(const Json& value);

// The reserve kept free on a disk of `capacity` bytes (disk_reserve) and the check that
// `needed` bytes fit beside it on the disk of `dir` (or of its nearest existing ancestor).
// Throws InsufficientSpace naming both figures.
std::uint64_t disk_reserve(std::uint64_t capacity);
void check_room(const fs::path& dir, std::uint64_t needed);

// Test seams, set by tests before a call and cleared after. Not for concurrent use.
struct Hooks {
  // The running version; none: ostra::version().
  std::function<std::string()> version;
  // Called by export before each block it reads of `file`, with the bytes read so far.
  std::function<void(const fs::path& file, std::uint64_t offset)> before_export_read;
};
Hooks& hooks();

}  // namespace detail
}  // namespace ostra::portability
