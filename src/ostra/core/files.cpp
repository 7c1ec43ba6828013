/*
 * Writes the content to a uniquely named sibling file first and puts it in place with a single
 * rename, removing the sibling when either step fails.
 */
#include "ostra/core/files.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include <unistd.h>

#include "ostra/core/errors.h"

namespace ostra {

namespace fs = std::filesystem;

fs::path temp_path_beside(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  // The same folder keeps the rename within one filesystem, where it can replace the target
  // atomically.
  return target.parent_path() / ("." + target.filename().string() + ".tmp-" +
                                 std::to_string(::getpid()) + "-" + std::to_string(counter++));
}

void write_file_atomically(const fs::path& target, std::string_view bytes) {
  const fs::path tmp = temp_path_beside(target);
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a late failure such as a full disk shows in the check below.
    f.close();
    if (!f) {
      const std::string reason = std::strerror(errno);  // before remove() can change errno
      std::error_code ignored;
      fs::remove(tmp, ignored);
      throw RuntimeError("cannot write " + target.string() + ": " + reason);
    }
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw RuntimeError("cannot replace " + target.string() + ": " + ec.message());
  }
}

}  // namespace ostra
