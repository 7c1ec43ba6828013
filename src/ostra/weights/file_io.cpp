/*
 * Wraps one descriptor for blocking transfers, retrying reads and writes that a signal interrupted
 * and throwing on other errors. fd_ is -1 once closed or moved from, which is what the destructor
 * and close() test.
 */
#include "ostra/weights/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace ostra::weights::detail {

namespace {
[[noreturn]] void fail(const char* what, const std::filesystem::path& p, int err) {
  throw RuntimeError(fmt::format("cannot {} {}: {}", what, p.string(), std::strerror(err)));
}
}  // namespace

File::File(const std::filesystem::path& path, int flags, int mode) : path_(path) {
  fd_ = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd_ < 0) fail("open", path, errno);
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

std::size_t File::read(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) fail("read", path_, errno);
  }
}

void File::write_all(const char* buf, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd_, buf, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      fail("write", path_, errno);
    }
    // write(2) may take fewer bytes than asked: with 100 to write and 60 taken, the loop goes on
    // with the last 40.
    buf += put;
    n -= static_cast<std::size_t>(put);
  }
}

void File::close() {
  if (fd_ < 0) return;
  // Cleared before the call, so that a throw below cannot lead the destructor to close the same
  // number again.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) fail("close", path_, errno);
}

FileSource::FileSource(const std::filesystem::path& path) : file_(path, O_RDONLY) {}

}  // namespace ostra::weights::detail
