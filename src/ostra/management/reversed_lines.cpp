#include "ostra/management/reversed_lines.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <system_error>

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

}  // namespace

ReversedLines::ReversedLines(fs::path path, std::size_t block)
    : path_(std::move(path)), block_(block) {
  if (block_ == 0) throw ValueError("ReversedLines: block must be at least 1 byte");
}

void ReversedLines::open() {
  errno = 0;
  in_.open(path_, std::ios::binary);
  if (!in_) io_failure("cannot open history file", path_, errno);
  in_.seekg(0, std::ios::end);
  const auto size = in_.tellg();
  if (size < 0) io_failure("cannot seek in history file", path_, errno);
  pos_ = static_cast<std::uint64_t>(size);
  opened_ = true;
}

bool ReversedLines::read_block() {
  if (pos_ == 0) return false;
  const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(block_, pos_));
  pos_ -= step;
  // Keep one buffer: move the carry behind the room for the new block, read in front of it.
  if (buf_.size() < step + end_) buf_.resize(step + end_);
  std::memmove(buf_.data() + step, buf_.data(), end_);
  errno = 0;
  in_.seekg(static_cast<std::streamoff>(pos_));
  in_.read(buf_.data(), static_cast<std::streamsize>(step));
  if (!in_ || static_cast<std::size_t>(in_.gcount()) != step)
    io_failure("cannot read history file", path_, errno);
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
        const std::string_view line = strip(std::string_view(buf_).substr(nl + 1, end_ - nl - 1));
        end_ = nl;
        if (!line.empty()) return decode_utf8_replace(line);
        continue;
      }
    }
    // No line feed left in what was read: all of it may continue further back.
    if (read_block()) continue;
    done_ = true;
    const std::string_view first = strip(std::string_view(buf_).substr(0, end_));
    std::optional<std::string> out;
    if (!first.empty()) out = decode_utf8_replace(first);
    in_.close();
    std::string().swap(buf_);
    end_ = 0;
    return out;
  }
}

}  // namespace ostra::management
