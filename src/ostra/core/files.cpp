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

void write_file_atomically(const fs::path& target, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  const fs::path tmp = target.parent_path() / ("." + target.filename().string() + ".tmp-" +
                                               std::to_string(::getpid()) + "-" +
                                               std::to_string(counter++));
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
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
