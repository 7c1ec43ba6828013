#include "ostra/inspection/base.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "ostra/core/errors.h"
#include "ostra/core/files.h"
#include "ostra/core/npy.h"
#include "ostra/core/pyfmt.h"

namespace ostra {
namespace {

namespace fs = std::filesystem;

// The module name becomes a file name: it must name one entry of the models folder.
void check_module_name(const std::string& module) {
  if (module.empty() || module == "." || module == ".." ||
      module.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    throw ValueError("invalid module name " + py::repr(module) +
                     ": it must be one path component");
}

// Orders the replacement of a module's file pair against its readers, in this process and in
// others: a writer renames both files under the exclusive lock of the models folder, a reader
// opens both under the shared one. Each holds it only for two renames or two opens; a reader
// then reads the pair it opened at leisure, whatever is renamed over it meanwhile. Both names
// are taken relative to the locked folder, so a product folder swapped whole (a bundle import)
// cannot give one file of each folder either.
class FolderLock {
 public:
  // A folder that does not exist (or is no folder) is not locked: there is nothing in it to read.
  FolderLock(const fs::path& dir, int operation) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return;
      throw RuntimeError("cannot open " + dir.string() + ": " + std::strerror(errno));
    }
    while (::flock(fd_, operation) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd_);
      throw RuntimeError("cannot lock " + dir.string() + ": " + std::strerror(err));
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // The locked folder, or -1 when it does not exist.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A file of the folder `dir_fd` opened for reading, closed with its owner; -1 with the reason
// when the open failed (ENOENT when the folder itself is missing).
struct OpenFile {
  int fd = -1;
  int error = ENOENT;
  OpenFile(int dir_fd, const std::string& name) {
    if (dir_fd < 0) return;
    fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC);
    error = fd < 0 ? errno : 0;
  }
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
};

std::string read_all(int fd, const fs::path& p) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw RuntimeError("cannot read " + p.string() + ": " + std::strerror(errno));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void remove_quietly(const fs::path& p) {
  std::error_code ignored;
  fs::remove(p, ignored);
}

}  // namespace

void save_model_state(const ModelState& state, const fs::path& models_dir) {
  check_module_name(state.module);
  if (!state.params.is_object())
    throw ValueError("model state params of " + py::repr(state.module) + " must be a map");
  std::error_code ec;
  fs::create_directories(models_dir, ec);
  if (ec) throw RuntimeError("cannot create " + models_dir.string() + ": " + ec.message());

  Json doc = Json::object();
  doc["module"] = state.module;
  doc["product_id"] = state.product_id;
  doc["threshold"] = state.threshold;
  doc["params"] = state.params;
  py::DumpOptions options;
  options.ensure_ascii = false;
  options.indent = 2;
  const std::string text = py::json_dumps(doc, options);  // before touching any file

  // Both files are written whole beside their targets first; only the two renames happen under
  // the lock. The arrays go first: the JSON file marks a taught module, so it must never name
  // missing arrays.
  const fs::path npz = models_dir / (state.module + ".npz");
  const fs::path json = models_dir / (state.module + ".json");
  const fs::path npz_tmp = temp_path_beside(npz);
  const fs::path json_tmp = temp_path_beside(json);
  try {
    npy::save_npz(npz_tmp, state.arrays);
    write_file_atomically(json_tmp, text);
    FolderLock lock(models_dir, LOCK_EX);
    for (const auto& [from, to] : {std::pair{&npz_tmp, &npz}, std::pair{&json_tmp, &json}}) {
      // A rename inside one folder fails only when the file system does (EIO, read-only) or the
      // folder was swapped away meanwhile; the caller hears of it.
      if (::renameat(lock.fd(), from->filename().c_str(), lock.fd(), to->filename().c_str()) != 0)
        throw RuntimeError("cannot replace " + to->string() + ": " + std::strerror(errno));
    }
  } catch (...) {
    remove_quietly(npz_tmp);
    remove_quietly(json_tmp);
    throw;
  }
}

namespace {

// load_model_state, with the arrays only when `with_arrays`.
ModelState load_state(const fs::path& models_dir, const std::string& module, bool with_arrays) {
  check_module_name(module);
  const fs::path json_path = models_dir / (module + ".json");
  const fs::path npz_path = models_dir / (module + ".npz");
  std::optional<OpenFile> json_file, npz_file;
  {
    FolderLock lock(models_dir, LOCK_SH);
    json_file.emplace(lock.fd(), json_path.filename().string());
    if (with_arrays) npz_file.emplace(lock.fd(), npz_path.filename().string());
  }
  if (json_file->fd < 0) {
    if (json_file->error == ENOENT || json_file->error == ENOTDIR)
      throw KeyError("no model state for module " + py::repr(module) + " in " + models_dir.string());
    throw RuntimeError("cannot read " + json_path.string() + ": " + std::strerror(json_file->error));
  }
  const std::string text = read_all(json_file->fd, json_path);

  Json doc;
  try {
    doc = py::json_loads(text);
  } catch (const ValueError& e) {
    throw ValueError("damaged model state " + json_path.string() + ": " + e.what());
  }
  auto field = [&](const char* key, bool (Json::*is_kind)() const noexcept) -> const Json& {
    if (!doc.is_object() || !doc.contains(key) || !(doc[key].*is_kind)())
      throw ValueError("damaged model state " + json_path.string() + ": bad or missing '" + key +
                       "'");
    return doc[key];
  };

  ModelState state;
  state.module = field("module", &Json::is_string).get<std::string>();
  state.product_id = field("product_id", &Json::is_string).get<std::string>();
  state.threshold = field("threshold", &Json::is_number).get<double>();
  state.params = field("params", &Json::is_object);
  if (!with_arrays) return state;
  if (npz_file->fd < 0)
    throw RuntimeError("cannot open zip archive " + npz_path.string() + ": " +
                       std::strerror(npz_file->error));
  state.arrays = npy::load_npz(npz_file->fd, npz_path);
  return state;
}

}  // namespace

ModelState load_model_state(const fs::path& models_dir, const std::string& module) {
  return load_state(models_dir, module, true);
}

ModelState load_model_params(const fs::path& models_dir, const std::string& module) {
  return load_state(models_dir, module, false);
}

}  // namespace ostra
