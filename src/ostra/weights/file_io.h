// The one owner of a POSIX file descriptor for the weights transfers, and the one place where
// errno becomes our exception (with the path). Used by one thread at a time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

#include "ostra/weights.h"

namespace ostra::weights::detail {

class File {
 public:
  // flags as for open(2); throws RuntimeError "cannot open {path}: {reason}".
  File(const std::filesystem::path& path, int flags, int mode = 0644);
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) = delete;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Reads up to n bytes (0 at the end); throws RuntimeError on failure.
  std::size_t read(char* buf, std::size_t n);
  // Writes all n bytes; throws RuntimeError (e.g. a full disk).
  void write_all(const char* buf, std::size_t n);
  // Closes, reporting a failed close (delayed write errors); safe to call twice.
  void close();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// A ByteSource over a local file (the import's file opener).
class FileSource final : public ByteSource {
 public:
  explicit FileSource(const std::filesystem::path& path);
  std::size_t read(char* buf, std::size_t n) override { return file_.read(buf, n); }

 private:
  File file_;
};

}  // namespace ostra::weights::detail
