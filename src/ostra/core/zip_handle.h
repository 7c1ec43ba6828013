// The one owner of a libzip archive handle, and the one place where libzip's error codes
// become our exceptions (with the archive's file name and libzip's own message).
// A ZipArchive is used by one thread at a time; different archives are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <zip.h>

namespace ostra {

class ZipArchive {
 public:
  // Opens `path` with zip_open flags (ZIP_RDONLY, ZIP_CREATE | ZIP_TRUNCATE, ...).
  // Throws ValueError when the file is not a zip or is damaged, RuntimeError for any other
  // failure (missing file, no permission).
  static ZipArchive open(const std::filesystem::path& path, int flags);

  // Opens the zip held in `bytes` read-only; the archive keeps the bytes itself. `name` stands
  // for the file name in error messages (say, where the bytes came from). Throws like open().
  static ZipArchive open_memory(std::string bytes, const std::string& name);

  // Opens the archive already open as `fd` for reading; the caller keeps `fd` (the archive reads
  // a duplicate). `path` only names the archive in messages. Throws as open().
  static ZipArchive open_fd(int fd, const std::filesystem::path& path);

  ZipArchive(ZipArchive&& other) noexcept;
  ZipArchive& operator=(ZipArchive&& other) noexcept;
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Discards the archive when it was not closed: no change reaches the file.
  ~ZipArchive();

  // The handle, valid until close() or destruction; null after close() or a move.
  zip_t* get() const { return handle_; }
  const std::filesystem::path& path() const { return path_; }

  // The whole uncompressed content of entry `index`, its CRC checked. Memory grows with the data
  // as it arrives, never ahead of it to the size the archive claims. Throws ValueError for an
  // entry that claims or yields more than `max_bytes` ("... is larger than the limit of N
  // bytes"), for a damaged entry (bad CRC, wrong size, broken deflate data), RuntimeError for
  // other failures; all name the entry and the archive.
  std::string read_entry(zip_uint64_t index, std::size_t max_bytes) const;

  // Writes pending changes (libzip writes a temporary file beside the archive and renames it)
  // and releases the handle. Every buffer handed to zip_source_buffer must stay alive until
  // this returns. Throws like check(). An archive left with no entries is removed by libzip.
  void close();

  // Throws for the archive's current error, with `what` (the failed step) and the file name.
  [[noreturn]] void fail(const std::string& what) const;

  // Throws for a libzip error code (as zip_open and zip_error_t report them).
  [[noreturn]] static void fail_code(const std::filesystem::path& path, const std::string& what,
                                     int zip_error_code);

  // Same for a zip_error_t (from zip_file_get_error, zip_source_error...).
  [[noreturn]] static void fail_error(const std::filesystem::path& path, const std::string& what,
                                      zip_error_t* error);

 private:
  ZipArchive(zip_t* handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}

  zip_t* handle_ = nullptr;
  std::filesystem::path path_;
  // The bytes of an in-memory archive (else null): libzip reads them while the handle lives;
  // the destructor and move assignment discard the handle before these go.
  std::unique_ptr<std::string> memory_;
  std::uint64_t file_size_ = 0;  // of the archive file when opened; 0 when unknown
};

}  // namespace ostra
