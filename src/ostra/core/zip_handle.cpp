#include "ostra/core/zip_handle.h"

#include <utility>

#include "ostra/core/errors.h"

namespace ostra {

void ZipArchive::fail_error(const std::filesystem::path& path, const std::string& what,
                            zip_error_t* error) {
  const int code = zip_error_code_zip(error);
  const std::string message = std::string(what) + " " + path.string() + ": " +
                              zip_error_strerror(error) + " (libzip error " +
                              std::to_string(code) + ")";
  switch (code) {
    // Damaged or foreign content is bad input; everything else is the system failing us.
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_CRC:
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_ZLIB:
    case ZIP_ER_EOF:
      throw ValueError(message);
    default:
      throw RuntimeError(message);
  }
}

void ZipArchive::fail_code(const std::filesystem::path& path, const std::string& what,
                           int zip_error_code) {
  zip_error_t error;
  zip_error_init_with_code(&error, zip_error_code);
  // zip_error_strerror's text lives in `error`; fail_error copies it before throwing, but
  // the error must still be finalised, so build the exception first.
  try {
    fail_error(path, what, &error);
  } catch (...) {
    zip_error_fini(&error);
    throw;
  }
}

void ZipArchive::fail(const std::string& what) const {
  // The handle's error struct belongs to the handle; nothing to release.
  fail_error(path_, what, zip_get_error(handle_));
}

ZipArchive ZipArchive::open(const std::filesystem::path& path, int flags) {
  int code = 0;
  zip_t* handle = zip_open(path.c_str(), flags, &code);
  if (!handle) fail_code(path, "cannot open zip archive", code);
  return ZipArchive(handle, path);
}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  if (this != &other) {
    if (handle_) zip_discard(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

ZipArchive::~ZipArchive() {
  if (handle_) zip_discard(handle_);
}

void ZipArchive::close() {
  if (!handle_) return;
  if (zip_close(handle_) != 0) {
    // zip_close keeps the handle open on failure: report, then discard it.
    try {
      fail("cannot write zip archive");
    } catch (...) {
      zip_discard(std::exchange(handle_, nullptr));
      throw;
    }
  }
  handle_ = nullptr;
}

}  // namespace ostra
