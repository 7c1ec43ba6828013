#include "ostra/management/reversed_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "ostra/core/errors.h"
#include "ostra/core/utf8.h"

namespace ostra::management {
namespace fs = std::filesystem;

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

[[noreturn]] void io_failure(const char* what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path,
                             std::error_code(err ? err : EIO, std::generic_category()));
}

std::uint64_t file_size(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) io_failure("cannot read the size of history file", path, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

ReversedLines::ReversedLines(fs::path path, std::size_t block, std::optional<std::uint64_t> end,
                             std::size_t max_line)
    : path_(std::move(path)), block_(block), end_limit_(end), max_line_(std::max<std::size_t>(max_line, 1)) {
  if (block_ == 0) throw ValueError("ReversedLines: block must be at least 1 byte");
}

ReversedLines::~ReversedLines() { close(); }

ReversedLines::ReversedLines(ReversedLines&& other) noexcept
    : path_(std::move(other.path_)),
      block_(other.block_),
      end_limit_(other.end_limit_),
      max_line_(other.max_line_),
      fd_(std::exchange(other.fd_, -1)),
      opened_(other.opened_),
      done_(other.done_),
      any_read_(other.any_read_),
      skipping_(other.skipping_),
      skipped_long_(other.skipped_long_),
      pos_(other.pos_),
      buf_(std::move(other.buf_)),
      end_(std::exchange(other.end_, 0)) {}

ReversedLines& ReversedLines::operator=(ReversedLines&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    block_ = other.block_;
    end_limit_ = other.end_limit_;
    max_line_ = other.max_line_;
    fd_ = std::exchange(other.fd_, -1);
    opened_ = other.opened_;
    done_ = other.done_;
    any_read_ = other.any_read_;
    skipping_ = other.skipping_;
    skipped_long_ = other.skipped_long_;
    pos_ = other.pos_;
    buf_ = std::move(other.buf_);
    end_ = std::exchange(other.end_, 0);
  }
  return *this;
}

void ReversedLines::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void ReversedLines::open() {
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) io_failure("cannot open history file", path_, errno);
  const std::uint64_t size = file_size(fd_, path_);
  pos_ = end_limit_ ? std::min(*end_limit_, size) : size;
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM);  // read backwards: read-ahead would only waste
  opened_ = true;
}

bool ReversedLines::read_block() {
  if (pos_ == 0) return false;
  std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(block_, pos_));
  // Keep one buffer: move the carry behind the room for the new block, read in front of it.
  if (buf_.size() < step + end_) buf_.resize(step + end_);
  std::memmove(buf_.data() + step, buf_.data(), end_);
  std::size_t got = 0;
  while (got < step) {
    const ssize_t n = ::pread(fd_, buf_.data() + got, step - got, static_cast<off_t>(pos_ - step + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) io_failure("cannot read history file", path_, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < step) {
    // The file is now shorter than the snapshot: a writer cut a half-written line off its end.
    // Only the newest block can meet that; read to the new end instead.
    const std::uint64_t size = file_size(fd_, path_);
    if (any_read_ || size >= pos_) io_failure("cannot read history file (it became shorter)", path_, EIO);
    std::memmove(buf_.data(), buf_.data() + step, end_);
    pos_ = size;
    return read_block();
  }
  any_read_ = true;
  pos_ -= step;
  end_ += step;
  return true;
}

std::optional<std::string> ReversedLines::next() {
  if (done_) return std::nullopt;
  if (!opened_) open();
  for (;;) {
    if (end_ > 0) {
      if (const void* hit = memrchr(buf_.data(), '\n', end_)) {
        const auto nl = static_cast<std::size_t>(static_cast<const char*>(hit) - buf_.data());
        const std::size_t length = end_ - nl - 1;
        const std::string_view line = strip(std::string_view(buf_).substr(nl + 1, length));
        end_ = nl;
        if (skipping_) {
          skipping_ = false;  // the start of the overlong line: dropped with it
          continue;
        }
        if (length > max_line_) {
          ++skipped_long_;  // whole in the buffer, and still over the bound: the same rule
          continue;
        }
        if (!line.empty()) return decode_utf8_replace(line);
        continue;
      }
      if (end_ > max_line_) {
        // A line longer than the bound: drop what was read of it and keep dropping until its
        // start, so memory stays bounded whatever the file holds.
        if (!skipping_) ++skipped_long_;
        skipping_ = true;
        end_ = 0;
      }
    }
    // No line feed left in what was read: all of it may continue further back.
    if (read_block()) continue;
    done_ = true;
    const std::string_view first = strip(std::string_view(buf_).substr(0, end_));
    std::optional<std::string> out;
    if (!skipping_ && end_ > max_line_) ++skipped_long_;
    else if (!first.empty() && !skipping_) out = decode_utf8_replace(first);
    close();
    std::string().swap(buf_);
    end_ = 0;
    return out;
  }
}

}  // namespace ostra::management
