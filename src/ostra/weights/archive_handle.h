// The one owner of a libarchive handle (a reader of an archive file, or a writer to disk), and
// the one place where libarchive's status codes become our exceptions, with libarchive's own
// message and the archive's file name. A handle is used by one thread at a time.
#pragma once

#include <filesystem>
#include <string>

struct archive;

namespace ostra::weights::detail {

class ArchiveHandle {
 public:
  // A reader for zip (by its central directory) and tar archives, plain or compressed with any
  // filter libarchive recognises from the content, opened on `path`. Throws RuntimeError.
  static ArchiveHandle open_reader(const std::filesystem::path& path);
  // A writer to disk with the given ARCHIVE_EXTRACT_* flags. `path` only names the archive in
  // messages.
  static ArchiveHandle disk_writer(int flags, const std::filesystem::path& path);

  ~ArchiveHandle();
  ArchiveHandle(ArchiveHandle&& other) noexcept;
  ArchiveHandle& operator=(ArchiveHandle&&) = delete;
  ArchiveHandle(const ArchiveHandle&) = delete;
  ArchiveHandle& operator=(const ArchiveHandle&) = delete;

  archive* get() const { return a_; }

  // Returns `rc` when it is ARCHIVE_OK, ARCHIVE_EOF or ARCHIVE_WARN; otherwise throws
  // RuntimeError "{what} {archive path}: {libarchive message}".
  int check(int rc, const std::string& what) const;

 private:
  ArchiveHandle(archive* a, bool reader, std::filesystem::path path);
  archive* a_;
  bool reader_;
  std::filesystem::path path_;
};

}  // namespace ostra::weights::detail
