// Model weights: the packaged manifest of every weights module's files, the lookup that finds a
// weight file in the hand-placed weights folder or the per-module cache (never downloading), and
// the operations that fill the cache (download, import, ensure) or empty it (purge).
// Every function may be called from any thread. The manifest is read once per process and then
// only read; writers place each file through a temporary name and one atomic rename, so a lookup
// running beside a download never sees a half-written file.
// Operator output (only while a `show` flag is set) goes to standard error; nothing is logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostra/core/errors.h"
#include "ostra/core/json.h"

namespace ostra::weights {

namespace fs = std::filesystem;

// The model set used whenever a caller gives none (an empty `model_set` below means this).
inline constexpr std::string_view MODEL_SET = "v1";

// Base of every failure to provision weights: missing manifest, unknown set or module, unsafe
// archive, not enough disk, a download that failed everywhere.
class WeightsError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// A needed weight file is absent. The message names every place looked at and the command
// that fixes it; callers (the backbone, the detector) pass it on unchanged.
class WeightsNotFound : public WeightsError {
 public:
  using WeightsError::WeightsError;
};

// A received or copied file differs from its manifest entry in size or SHA-256.
class ChecksumMismatch : public WeightsError {
 public:
  using WeightsError::WeightsError;
};

// ---- Manifest queries. Entries are parts of the one parsed manifest, valid for the life of the
// process; treat them as read-only.
//
// Beyond the published format, a file entry may hold "sha256": null and "size": null: a file
// that a module looks up but whose publisher gives no checksum. It is looked up and reported
// like any other ("verified": false in status), never downloaded or verified, and imported
// unchecked; sites place it by hand or with `ostra models import`.

// True when the file entry carries a checksum (`sha256` is a text).
bool has_checksum(const Json& entry);

// Throws WeightsError "no checksum is known for {name}: place it by hand or with ostra models
// import" unless the entry has a checksum.
void require_checksum(std::string_view name, const Json& entry);

// The set entry ({repo, tag, modules}). Throws WeightsError "weights manifest is missing from the
// package: {path}" (a later call tries again) or "unknown model set '{set}'. known: [...]".
// A manifest that is not valid JSON throws the JSON reader's error (nlohmann::json::exception).
const Json& manifest(std::string_view model_set = {});

// The module's `files` map (file name -> entry) in manifest order. Throws as manifest(), and
// WeightsError "unknown module '{module}'. known: [...]"; a module entry without `files` throws
// a JSON missing-key error.
const Json& module_files(std::string_view module, std::string_view model_set = {});

// The files map filtered by purpose: every entry when `needs` is none; otherwise the entries whose
// `needs` equals it plus every untagged entry, in manifest order. Throws as module_files().
Json module_files_for(std::string_view module, const std::optional<std::string>& needs = {},
                      std::string_view model_set = {});

// Total manifest `size` of the entries module_files_for keeps (a missing or null size counts 0).
std::int64_t module_size(std::string_view module, const std::optional<std::string>& needs = {},
                         std::string_view model_set = {});

// The set's module names in ascending byte order; empty when the set has no `modules`.
std::vector<std::string> known_modules(std::string_view model_set = {});

// user cache root / "models" / set / module. Reads no manifest, creates nothing.
// Throws what user_paths::cache_dir() throws.
fs::path cache_dir(std::string_view module, std::string_view model_set = {});

// ---- Lookup. Reads no manifest and opens no file: any module and file name is accepted.

// The two candidates in search order: weights_root()/module/filename, then
// cache_dir(module, set)/filename. Throws what weights_root() or the cache root throw.
std::vector<fs::path> search_paths(std::string_view module, std::string_view filename,
                                   std::string_view model_set = {});

// The first candidate that is present: an existing regular file that is not empty (a link to
// one counts; a folder or an empty file does not). Throws WeightsNotFound naming both
// candidates and the command that provides the file: the download, then the import, when the
// manifest knows the file's checksum; the import alone otherwise (nothing can be downloaded).
fs::path model_path(std::string_view module, std::string_view filename,
                    std::string_view model_set = {});

// True when the manifest lists `filename` of `module` with a checksum, so that `ostra models
// download` can fetch it. Never throws: a manifest that cannot be read gives false.
bool downloadable(std::string_view module, std::string_view filename, std::string_view model_set = {});

// True when a candidate is present. Never throws a weights error (unknown module or missing
// manifest give false); failures of weights_root() or the cache root still reach the caller.
bool available(std::string_view module, std::string_view filename, std::string_view model_set = {});

// {module: {"ready": bool, "files": [{"name", "size", "present", "path" (text or null)}]}} for
// every module of the set in known_modules order; a file without a checksum also has
// "verified": false (and its null size). A module is ready when every file it lists is
// present; "vazud" also needs its linked assets and carries "assets" (vazud_asset_status()).
// Checks existence and size only, never content. Throws as module_files().
Json status(std::string_view model_set = {});

// The VAZUD foundation assets as the site links them: [{"key", "variable", "path" (text or
// null), "present"}] in VAZUD_ASSET_VARIABLES order; a broken site file counts as none set.
Json vazud_asset_status();

// ---- Hashing and verification.

// SHA-256 of the file as 64 lower-case hex digits, read in `chunk`-byte blocks.
// Throws RuntimeError (with the OS reason and the path) when the file cannot be opened or read.
std::string sha256(const fs::path& path, std::size_t chunk = 1 << 20);

// Size first (when given; the content is then not read for a wrong size), then the digest,
// compared exactly as text. Throws ChecksumMismatch "{file}: size {actual} != expected {size}" or
// "{file}: sha256 {digest16}… != expected {expected16}…"; RuntimeError when the file cannot be read.
void verify(const fs::path& path, std::string_view expected,
            std::optional<std::int64_t> size = std::nullopt);

// ---- Provisioning.

// Throws WeightsError when the free space at the module's cache folder (or its nearest existing
// ancestor) is below twice module_size(module, needs, set). A failing free-space query passes.
void check_disk(std::string_view module, const std::optional<std::string>& needs = {},
                std::string_view model_set = {});

struct DownloadOptions {
  bool force = false;                  // fetch even files the lookup finds
  bool show = true;                    // progress lines on standard error
  std::optional<std::string> needs;    // "inference", "training", or none for every file
  bool mirror_first = false;           // try the mirror before the publisher's `origin`
};

// Fetches every selected file the lookup does not find from its sources in turn (publisher, then
// mirror; OSTRA_WEIGHTS_BASE_URL overrides the mirror), verifies, places, unpacks archives and
// writes LICENSES.txt. Returns one path per selected file in manifest order (where the lookup
// found it, or the cache target). Throws WeightsError (manifest, disk, "could not fetch '{name}'
// from any source:" when every source failed, the require_checksum refusal for a file without a
// checksum that is missing or forced, unsafe archive), HttpTransferError when a
// connection drops mid-transfer, ValueError for a source without a scheme, RuntimeError for
// local file-system failures.
std::vector<fs::path> download_module(std::string_view module, std::string_view model_set = {},
                                      const DownloadOptions& options = {});

struct ImportOptions {
  bool force = false;                  // copy even files whose cache target exists
  bool show = true;
  std::optional<std::string> needs;
};

// Copies the selected files from `source` (source/name, else source/module/name) into the cache
// with the same checks and post-processing as a download; a file without a checksum is copied
// unchecked. Returns the cache targets in manifest
// order. Throws WeightsNotFound "'{module}' file not found: {name}" for a file in neither place,
// ChecksumMismatch for a differing file (ends the call), WeightsError as download_module.
std::vector<fs::path> import_module_files(std::string_view module, const fs::path& source,
                                          std::string_view model_set = {},
                                          const ImportOptions& options = {});

// Returns at once when every file of the module (any `needs`) is available; otherwise downloads
// the module, unless `download` is false or OSTRA_MODEL_DIR is non-empty: then throws
// WeightsNotFound "'{module}' weights are missing: a, b" with the fix line.
void ensure(std::string_view module, std::string_view model_set = {}, bool download = true);

// Deletes the cache folders of the named modules (every module of the set when none; an empty
// list deletes nothing) and returns the bytes of the regular files they held. Deletion failures
// are ignored. Throws ValueError, before deleting anything, for a name that is empty, ".", "..",
// absolute or holds a path separator; WeightsError as known_modules() when no names are given.
std::uint64_t purge(const std::optional<std::vector<std::string>>& modules = std::nullopt,
                    std::string_view model_set = {});

// ---- Internals, exposed for the command line and the tests.
namespace detail {

inline constexpr std::int64_t RESUME_MIN = 268435456;  // 256 MiB: resumable HTTP downloads
inline constexpr std::size_t BLOCK = 1048576;          // read, hash, copy and download block
inline constexpr std::string_view RELEASE_HOST_URL = "https://github.com";
inline constexpr std::string_view USER_AGENT = "ostra";

// A lookup candidate counts when it is a regular file (a link to one counts) that is not empty;
// a path that cannot be examined does not.
bool is_present(const fs::path& p);

// The free bytes of the file system holding `at`, or of its nearest existing ancestor, and the
// folder measured; none when the operating system does not answer.
std::optional<std::pair<std::uint64_t, fs::path>> free_space(fs::path at);

// Where the packaged manifest is read: a path set by set_manifest_path_for_tests, else
// data/weights_manifest.json of the source tree the program was built from, else data/ beside
// the executable.
fs::path manifest_path();

// Test-only: read the manifest from `path` (none: back to the packaged one) and forget the
// parsed manifest. Entries returned earlier stay valid.
void set_manifest_path_for_tests(std::optional<fs::path> path);

// The time limit on connecting and on each wait for data (60 s). Test-only setter.
std::chrono::milliseconds transfer_timeout();
void set_transfer_timeout_for_tests(std::chrono::milliseconds limit);

// A readable byte stream: read() fills up to `n` bytes and returns how many; 0 means the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::size_t read(char* buf, std::size_t n) = 0;
};
using SourceOpener = std::function<std::unique_ptr<ByteSource>()>;
using ProgressFn = std::function<void(std::int64_t done, std::int64_t total)>;

// The mirror address of a file (OSTRA_WEIGHTS_BASE_URL, read at every call, else the release
// download address of repo and tag), and the sources in trial order.
std::string url(std::string_view repo, std::string_view tag, std::string_view name);
std::vector<std::string> sources(std::string_view repo, std::string_view tag,
                                 std::string_view name, const Json& meta, bool mirror_first);

// Opener for an http(s) or file URL with User-Agent "ostra" and the transfer time limit.
SourceOpener url_opener(std::string url);

// Streams the source into "{dest}.{pid}.part", verifies it and renames it over `dest`; the
// temporary file never survives a failure. `expected` none: a file without a checksum, placed
// unverified (the import's copy). One thread at a time per target in this process.
void place(const SourceOpener& src_open, const fs::path& dest,
           std::optional<std::string_view> expected, std::int64_t size,
           const ProgressFn& on_progress);

// Downloads `url` into "{dest}.resume", continuing it with a Range request (206 appends, 200
// starts over, 416 with a complete partial file verifies). The partial file survives transfer
// failures; a failed verification deletes it.
void place_resumable(const std::string& url, const fs::path& dest, std::string_view expected,
                     std::int64_t size, const ProgressFn& on_progress);

// The part's `name` beside `dest`. Throws WeightsError for a name that is not one path component.
fs::path part_path(const fs::path& dest, const Json& part);

// Fetches the parts of meta["parts"] from base_url (keeping parts that still verify), joins them
// into "{dest}.{pid}.joined", verifies the whole and renames it to `dest`, then deletes the parts.
void fetch_parts(const std::string& base_url, const fs::path& dest, const Json& meta, bool show);

// Throws WeightsError "archive entry escapes the destination folder: '{name}'\n        refusing
// to extract. This archive is not safe." for the first name that resolves outside `dest`.
void safe_members(const std::vector<std::string>& names, const fs::path& dest);

// Unpacks a zip or (compressed) tar archive into dest/(extract_to or the stem) once per archive
// SHA-256 (the "{folder}.extracted" stamp, written beside and renamed into place last).
// Before anything is made, refuses with WeightsError: an extraction folder that is (or leads
// through a link to) anything but a folder inside `dest`; unsafe names; links whose targets lead
// outside in the tree as the archive leaves it (through its own links too); entries written
// through a link; device and FIFO entries; an unpacked size that would leave less free space
// than it takes. After unpacking, every entry is resolved on disk once more. Applies no owner and
// masks setuid/setgid/sticky and group/other write bits. Any failure after writing began removes
// what this call wrote (and the folder when it made it) and writes no stamp.
void extract_archive(const fs::path& src, const fs::path& dest, const Json& spec, bool show);

// Writes dest/LICENSES.txt for every entry of `files` with a non-empty `license`; none: no write.
void write_notices(std::string_view module, const Json& files, const fs::path& dest);

// The progress callback for `name`: rewrites one line on standard error when it is a terminal,
// does nothing otherwise.
ProgressFn progress(std::string name);
// One progress line: "\r  {name}  {done MB:7.1f} / {total MB:.1f}MB  {pct:5.1f}%".
std::string format_progress(std::string_view name, std::int64_t done, std::int64_t total);

}  // namespace detail
}  // namespace ostra::weights
