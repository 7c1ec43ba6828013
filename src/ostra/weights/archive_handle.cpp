/*
 * Builds libarchive readers and disk writers and frees them again. Both factories wrap the new
 * handle first and configure it afterwards, so an error thrown by check() still releases it
 * through the destructor. Callers pass the status codes of their own libarchive calls through
 * check() too.
 */
#include "ostra/weights/archive_handle.h"

#include <utility>

#include <archive.h>
#include <fmt/format.h>

#include "ostra/core/errors.h"

namespace ostra::weights::detail {

ArchiveHandle::ArchiveHandle(archive* a, bool reader, std::filesystem::path path)
    : a_(a), reader_(reader), path_(std::move(path)) {
  if (a_ == nullptr) throw RuntimeError("cannot set up the archive reader (libarchive)");
}

// reader_ picks the free call that pairs with the one that created the handle. The constructor
// refuses null, so a null here means the handle was moved from.
ArchiveHandle::~ArchiveHandle() {
  if (a_ == nullptr) return;
  if (reader_) {
    archive_read_free(a_);
  } else {
    archive_write_free(a_);
  }
}

ArchiveHandle::ArchiveHandle(ArchiveHandle&& other) noexcept
    : a_(std::exchange(other.a_, nullptr)), reader_(other.reader_), path_(std::move(other.path_)) {}

int ArchiveHandle::check(int rc, const std::string& what) const {
  // A warning counts as success and is returned to the caller; ARCHIVE_RETRY, ARCHIVE_FAILED and
  // ARCHIVE_FATAL all throw.
  if (rc == ARCHIVE_OK || rc == ARCHIVE_EOF || rc == ARCHIVE_WARN) return rc;
  const char* msg = archive_error_string(a_);
  throw RuntimeError(fmt::format("{} {}: {}", what, path_.string(), msg ? msg : "libarchive error"));
}

ArchiveHandle ArchiveHandle::open_reader(const std::filesystem::path& path) {
  ArchiveHandle h(archive_read_new(), true, path);
  archive_read_support_filter_all(h.a_);
  archive_read_support_format_zip_seekable(h.a_);
  archive_read_support_format_tar(h.a_);
  archive_read_support_format_gnutar(h.a_);
  h.check(archive_read_open_filename(h.a_, path.c_str(), 1 << 20), "cannot open archive");
  return h;
}

ArchiveHandle ArchiveHandle::disk_writer(int flags, const std::filesystem::path& path) {
  ArchiveHandle h(archive_write_disk_new(), false, path);
  h.check(archive_write_disk_set_options(h.a_, flags), "cannot extract");
  return h;
}

}  // namespace ostra::weights::detail
