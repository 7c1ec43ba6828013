#include "ostra/io/camera/gentl/stderr_filter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>

#include "ostra/core/errors.h"
#include "ostra/core/logging.h"
#include "ostra/core/regex.h"
#include "ostra/core/utf8.h"

namespace ostra::io::gentl {
namespace {

std::recursive_mutex& filter_mutex() {
  static std::recursive_mutex m;
  return m;
}

std::string os_error(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Flushes every user-space buffer that may hold bytes meant for fd 2: C stdio, the C++
// streams, and the spdlog sinks (the ostra loggers' terminal sink writes there).
void flush_stderr_streams() {
  std::fflush(stderr);
  std::cerr.flush();
  std::clog.flush();
  try {
    flush_loggers();
  } catch (...) {
    // A sink that cannot flush loses its own lines; the capture must go on regardless.
  }
}

// Moves a descriptor that landed on 0..2 (because those were closed) above them, so the
// capture never doubles as stdin or stdout. Returns the descriptor to use.
int above_std(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fd;
  ::close(fd);
  return moved;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_all(int fd, std::string& out) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The noise pattern. \s of Python's re also takes U+001F (the other separators are line
// boundaries already); with Unicode properties, \w and \s are Unicode's as there.
const Regex& benign_pattern() {
  static const Regex pattern("^GenTL producer does not implement \\w+[\\s\\x{1f}]*$");
  return pattern;
}

// Decodes one code point of valid UTF-8 at `i` and advances `i`.
char32_t next_cp(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (i + len > s.size()) len = 1;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

namespace detail {

bool is_benign(std::string_view line) { return benign_pattern().matches(line); }

std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> lines;
  std::size_t start = 0, i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t blen = 0;
    if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
      blen = 1;
    } else if (c == '\r') {
      blen = (i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
    } else if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      blen = 2;
    } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      blen = 3;
    }
    if (blen == 0) {
      ++i;
      continue;
    }
    lines.emplace_back(s.substr(start, i - start));
    i += blen;
    start = i;
  }
  if (start < n) lines.emplace_back(s.substr(start));
  return lines;
}

bool has_non_whitespace(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size())
    if (!is_unicode_space(next_cp(line, i))) return true;
  return false;
}

std::string filter_output(std::string_view bytes) {
  std::string out;
  for (const auto& line : split_lines(decode_utf8_replace(bytes))) {
    if (!has_non_whitespace(line) || is_benign(line)) continue;
    out += line;
    out.push_back('\n');
  }
  return out;
}

}  // namespace detail

QuietGentlChatter::QuietGentlChatter() {
  if (stderr == nullptr) return;
  const int fd = ::fileno(stderr);
  if (fd < 0) return;
  std::unique_lock<std::recursive_mutex> lock(filter_mutex());
  ostra::detail::UniqueFd saved(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (saved.get() < 0) return;  // closed or unusable fd 2: run the block untouched
  std::string dir;
  try {
    dir = std::filesystem::temp_directory_path().string();
  } catch (const std::exception&) {
    dir = "/tmp";
  }
  const std::string tmpl = dir + "/ostra-stderr-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int made = ::mkostemp(name.data(), O_CLOEXEC);
  if (made < 0)
    throw RuntimeError(
        os_error("cannot create a temporary file to filter standard error in " + dir, errno));
  ::unlink(name.data());  // the file lives only as long as the descriptor
  ostra::detail::UniqueFd captured(above_std(made));

  flush_stderr_streams();
  int rc;
  do rc = ::dup2(captured.get(), fd);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) throw RuntimeError(os_error("cannot redirect standard error to a temporary file", errno));
  fd_ = fd;
  saved_ = std::move(saved);
  captured_ = std::move(captured);
  lock_ = std::move(lock);
}

std::string QuietGentlChatter::end_capture() {
  flush_stderr_streams();
  int rc;
  do rc = ::dup2(saved_.get(), fd_);
  while (rc < 0 && errno == EINTR);
  const int restore_err = rc < 0 ? errno : 0;
  saved_.reset();
  std::string bytes;
  if (!read_all(captured_.get(), bytes)) bytes.clear();
  captured_.reset();
  if (restore_err != 0)
    throw RuntimeError(os_error("cannot restore standard error after filtering it", restore_err));
  return bytes;
}

void QuietGentlChatter::finish() {
  if (!active()) return;
  // The lock stays held through the write-back, so another thread's capture cannot start in
  // between and take these lines out of their order.
  std::unique_lock<std::recursive_mutex> held = std::move(lock_);
  const std::string out = detail::filter_output(end_capture());
  if (!out.empty() && !write_all(fd_, out))
    throw RuntimeError(os_error("cannot write the filtered standard error back", errno));
}

QuietGentlChatter::~QuietGentlChatter() {
  if (!active()) return;
  std::unique_lock<std::recursive_mutex> held = std::move(lock_);
  try {
    const std::string out = detail::filter_output(end_capture());
    if (!out.empty()) write_all(fd_, out);
  } catch (...) {
    // An error of the block is propagating; a failed write-back must not replace it.
  }
}

}  // namespace ostra::io::gentl
