// Reads a text file from its end towards its start, one line at a time, in fixed blocks, so the
// cost of looking at the newest lines of a long history does not grow with the file's size.
// One reader belongs to one thread at a time; separate readers of one file are independent, and
// a reader never blocks a writer that appends to the file meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

namespace ostra::management {

inline constexpr std::size_t REVERSED_LINES_BLOCK = 65536;

// The lines of `path`, the last line first. Lines are split at the byte 0x0A only, stripped of
// leading and trailing ASCII whitespace (so the CR of a CR LF ending goes), and decoded as UTF-8
// with every invalid sequence replaced by U+FFFD; lines that strip to nothing are skipped. A last
// line without a final line feed comes first; a line longer than a block is delivered whole.
//
// Snapshot: only the first `end` bytes are read (none: the file's length when it is opened), so
// lines appended while the reader runs are not seen. A file that has become shorter than the
// snapshot before its newest block is read (a writer cut off a half-written line) is read to its
// new end instead.
//
// Memory: one block plus the part of one line whose start has not been read yet, at most
// `max_line` bytes: a longer line is skipped whole (counted in skipped_long()).
//
// Lazy: construction touches no file; the file is opened at the first call of next() and stays
// open until the lines run out or the reader is destroyed.
class ReversedLines {
 public:
  // Throws ValueError when `block` is 0.
  explicit ReversedLines(std::filesystem::path path, std::size_t block = REVERSED_LINES_BLOCK,
                         std::optional<std::uint64_t> end = std::nullopt,
                         std::size_t max_line = std::numeric_limits<std::size_t>::max());
  ~ReversedLines();
  ReversedLines(ReversedLines&& other) noexcept;
  ReversedLines& operator=(ReversedLines&& other) noexcept;
  ReversedLines(const ReversedLines&) = delete;
  ReversedLines& operator=(const ReversedLines&) = delete;

  // The next line towards the start of the file, or none once the first line has been given.
  // Throws std::filesystem::filesystem_error when the file cannot be opened or read.
  std::optional<std::string> next();

  // How many lines were skipped for being longer than `max_line`.
  std::size_t skipped_long() const { return skipped_long_; }

 private:
  void open();
  void close() noexcept;
  // Reads the block before pos_ into the front of buf_; false when the file start was reached.
  bool read_block();

  std::filesystem::path path_;
  std::size_t block_;
  std::optional<std::uint64_t> end_limit_;
  std::size_t max_line_;
  int fd_ = -1;
  bool opened_ = false;
  bool done_ = false;
  bool any_read_ = false;   // a block has been read (the snapshot may still shrink before)
  bool skipping_ = false;   // the carry belongs to a line longer than max_line_
  std::size_t skipped_long_ = 0;
  std::uint64_t pos_ = 0;  // bytes of the file not read yet, counted from its start
  // buf_[0, end_) holds the bytes read but not yet delivered; the part before its first line
  // feed may continue further back in the file (the carry).
  std::string buf_;
  std::size_t end_ = 0;
};

}  // namespace ostra::management
