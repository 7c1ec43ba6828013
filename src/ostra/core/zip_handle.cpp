#include "ostra/core/zip_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "ostra/core/errors.h"

namespace ostra {

namespace {
// The first step of an entry read whose compressed size says little about its real size.
constexpr std::size_t CHUNK = std::size_t{1} << 20;
}  // namespace

void ZipArchive::fail_error(const std::filesystem::path& path, const std::string& what,
                            zip_error_t* error) {
  const int code = zip_error_code_zip(error);
  const std::string message = std::string(what) + " " + path.string() + ": " +
                              zip_error_strerror(error) + " (libzip error " +
                              std::to_string(code) + ")";
  switch (code) {
    // Damaged or foreign content is bad input; everything else is the system failing us.
    // A multi-disk or encrypted archive is foreign content too, and an entry whose own fields
    // make no sense reaches us as libzip's "invalid argument" (we pass none of our own).
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_CRC:
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_ZLIB:
    case ZIP_ER_EOF:
    case ZIP_ER_MULTIDISK:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_COMPRESSED_DATA:
    case ZIP_ER_INVAL:
      throw ValueError(message);
    case ZIP_ER_NOENT: {
      // "No such file" for an archive that is there: its directory names a part that is not.
      std::error_code ec;
      if (std::filesystem::is_regular_file(path, ec)) throw ValueError(message);
      throw RuntimeError(message);
    }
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
  ZipArchive za(handle, path);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec) za.file_size_ = size;
  return za;
}

ZipArchive ZipArchive::open_memory(std::string bytes, const std::string& name) {
  auto memory = std::make_unique<std::string>(std::move(bytes));
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(memory->data(), memory->size(), 0, &error);
  if (!source) {
    try {
      fail_error(name, "cannot read zip archive", &error);
    } catch (...) {
      zip_error_fini(&error);
      throw;
    }
  }
  zip_t* handle = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!handle) {
    zip_source_free(source);  // still ours when the open failed
    try {
      fail_error(name, "cannot open zip archive", &error);
    } catch (...) {
      zip_error_fini(&error);
      throw;
    }
  }
  zip_error_fini(&error);
  ZipArchive archive(handle, name);
  archive.file_size_ = memory->size();
  archive.memory_ = std::move(memory);
  return archive;
}

ZipArchive ZipArchive::open_fd(int fd, const std::filesystem::path& path) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0)
    throw RuntimeError("cannot open zip archive " + path.string() + ": " + std::strerror(errno));
  int code = 0;
  zip_t* handle = zip_fdopen(own, ZIP_RDONLY, &code);
  if (!handle) {
    ::close(own);  // zip_fdopen takes the descriptor only when it succeeds
    fail_code(path, "cannot open zip archive", code);
  }
  ZipArchive za(handle, path);
  struct stat st {};
  if (::fstat(fd, &st) == 0) za.file_size_ = static_cast<std::uint64_t>(st.st_size);
  return za;
}

std::string ZipArchive::read_entry(zip_uint64_t index, std::size_t max_bytes) const {
  const char* raw_name = zip_get_name(handle_, index, ZIP_FL_ENC_GUESS);
  const std::string entry = "entry '" + std::string(raw_name ? raw_name : "?") + "' of";
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(handle_, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    fail("cannot stat " + entry);
  const auto too_large = [&] {
    throw ValueError(entry + " " + path_.string() + " is larger than the limit of " +
                     std::to_string(max_bytes) + " bytes");
  };
  if (st.size > max_bytes) too_large();
  const auto claimed = static_cast<std::size_t>(st.size);
  // The claimed size is only believed as far as the data bears it out: the buffer starts at
  // what the stored bytes could hold and doubles as data arrives, up to the claimed size.
  std::size_t start = std::min<std::size_t>(claimed, CHUNK);
  if (st.valid & ZIP_STAT_COMP_SIZE) {
    const auto stored = std::min<std::uint64_t>(st.comp_size, file_size_);
    start = std::max(start, std::min(claimed, static_cast<std::size_t>(stored)));
  }
  std::string bytes(start, '\0');
  // The entry handle lives only inside this function; every exit closes it.
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(handle_, index, 0),
                                                          &zip_fclose);
  if (!file) fail("cannot open " + entry);
  size_t got = 0;
  // Read until libzip reports the end: it checks the entry's CRC only there.
  for (;;) {
    if (got == bytes.size() && got < claimed) bytes.resize(std::min(claimed, 2 * got + CHUNK));
    char probe = 0;
    const bool full = got == bytes.size();
    const zip_int64_t r = full ? zip_fread(file.get(), &probe, 1)
                               : zip_fread(file.get(), bytes.data() + got, bytes.size() - got);
    if (r < 0) fail_error(path_, "cannot read " + entry, zip_file_get_error(file.get()));
    if (r == 0) break;
    if (full) fail_code(path_, "size mismatch of " + entry, ZIP_ER_INCONS);
    got += static_cast<size_t>(r);
  }
  if (got != claimed) fail_code(path_, "truncated " + entry, ZIP_ER_EOF);
  const int close_error = zip_fclose(file.release());
  if (close_error != 0) fail_code(path_, "cannot read " + entry, close_error);
  return bytes;
}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      path_(std::move(other.path_)),
      memory_(std::move(other.memory_)),
      file_size_(other.file_size_) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  if (this != &other) {
    if (handle_) zip_discard(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
    memory_ = std::move(other.memory_);
    file_size_ = other.file_size_;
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
