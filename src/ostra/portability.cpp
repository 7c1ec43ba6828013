#include "ostra/portability.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <zip.h>

#include "ostra/config/config.h"
#include "ostra/core/archive_tree.h"
#include "ostra/core/logging.h"
#include "ostra/core/path_inside.h"
#include "ostra/core/pyfmt.h"
#include "ostra/core/utf8.h"
#include "ostra/core/zip_handle.h"
#include "ostra/paths.h"
#include "ostra/version.h"
#include "ostra/weights.h"
#include "ostra/weights/sha256.h"

namespace ostra::portability {

namespace {

constexpr std::size_t BLOCK = 1 << 20;
constexpr const char* REMEDY = "\n        ";
constexpr std::string_view META_SUFFIX = "vazud_meta.json";

std::string running_version() {
  const auto& h = detail::hooks();
  return h.version ? h.version() : std::string(ostra::version());
}

fs::path artifacts_root(const std::optional<fs::path>& root) {
  return root ? *root : load_config().artifacts_dir;
}

// Python's str() of a JSON value: a text as it stands, anything else as its repr.
std::string as_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : py::repr(value);
}

bool valid_utf8(std::string_view bytes) { return decode_utf8_replace(bytes) == bytes; }

[[noreturn]] void errno_fail(const std::string& what, const fs::path& path) {
  throw RuntimeError(fmt::format("{} {}: {}", what, path.string(), std::strerror(errno)));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, so a failing close (a delayed write error) is reported.
  int release_close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// Reads up to `n` bytes, retrying on EINTR. Returns the count (0 at the end).
std::size_t read_some(int fd, char* buf, std::size_t n, const fs::path& path) {
  for (;;) {
    const ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) errno_fail("cannot read", path);
  }
}

void write_all(int fd, const char* buf, std::size_t n, const fs::path& path) {
  while (n > 0) {
    const ssize_t w = ::write(fd, buf, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      errno_fail("cannot write", path);
    }
    buf += w;
    n -= static_cast<std::size_t>(w);
  }
}

std::string entry_name(zip_t* zip, zip_uint64_t index) {
  // Names are read as libzip guesses them (UTF-8, else CP437 converted): always valid UTF-8.
  // libzip hands a NUL inside a stored name over as a space, so the C string is the whole name.
  const char* name = zip_get_name(zip, index, ZIP_FL_ENC_GUESS);
  return name ? name : "";
}

[[noreturn]] void too_large(const std::string& entry) {
  throw PortabilityError("package entry is larger than allowed: " + py::repr(entry));
}

// The whole content of a small entry (the manifest, the VAZUD metadata), at most `cap` bytes.
// An entry that claims more is refused by name; one that claims less but yields more is damaged
// (read_entry's ValueError).
std::string read_small_entry(const ZipArchive& zip, zip_uint64_t index, std::uint64_t cap) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip.get(), index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    zip.fail("cannot stat entry '" + entry_name(zip.get(), index) + "' of");
  if (st.size > cap) too_large(entry_name(zip.get(), index));
  return zip.read_entry(index, static_cast<std::size_t>(cap));
}

// ---- export

// One entry of the bundle being written. libzip reads every source only inside zip_close, in
// entry order; a file source opens its file when libzip reaches it and hashes the blocks as
// they go into the archive, so each file is read once and the manifest describes exactly the
// bytes in the bundle. The manifest source makes its text when opened, after every file.
class EntrySource {
 public:
  // `block` is the read buffer, shared by the file sources of one archive (libzip reads them one
  // after another); it and `failure` must outlive the archive.
  EntrySource(fs::path file, std::vector<char>& block, std::exception_ptr& failure)
      : file_(std::move(file)), block_(&block), failure_(failure) {
    zip_error_init(&error_);
  }
  EntrySource(std::function<std::string()> make_text, std::exception_ptr& failure)
      : make_text_(std::move(make_text)), block_(nullptr), failure_(failure) {
    zip_error_init(&error_);
  }
  ~EntrySource() { zip_error_fini(&error_); }
  EntrySource(const EntrySource&) = delete;
  EntrySource& operator=(const EntrySource&) = delete;

  // Attaches this source to `zip` as entry `name`, deflated. The source must outlive the archive.
  void add_to(ZipArchive& zip, const std::string& name) {
    zip_source_t* src = zip_source_function(zip.get(), &EntrySource::callback, this);
    if (src == nullptr) zip.fail("cannot add " + py::repr(name) + " to");
    const zip_int64_t index = zip_file_add(zip.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(src);
      zip.fail("cannot add " + py::repr(name) + " to");
    }
    // libzip's default method stores data that does not shrink; every entry is deflated, at
    // zlib's default level (libzip's own default is the slowest, 9, for a few per cent).
    if (zip_set_file_compression(zip.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6) != 0)
      zip.fail("cannot set the compression of " + py::repr(name) + " in");
  }

  bool done() const { return done_; }
  const std::string& sha256() const { return sha256_; }
  std::uint64_t size() const { return size_; }

 private:
  static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<EntrySource*>(state);
    // No exception may cross libzip: keep it for export_product to rethrow after zip_close.
    try {
      return self->handle(data, len, cmd);
    } catch (...) {
      if (!self->failure_) self->failure_ = std::current_exception();
      zip_error_set(&self->error_, ZIP_ER_READ, errno);
      return -1;
    }
  }

  zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
      case ZIP_SOURCE_STAT: {
        if (len < sizeof(zip_stat_t)) {
          zip_error_set(&error_, ZIP_ER_INVAL, 0);
          return -1;
        }
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        if (make_text_) {
          st->mtime = std::time(nullptr);  // the manifest carries the time it was written
        } else {
          struct stat fst;
          if (::lstat(file_.c_str(), &fst) != 0) errno_fail("cannot stat", file_);
          st->mtime = fst.st_mtime;
          // The size as it stands spares the entry a zip64 header; libzip records the size it
          // actually read, so a file that grows meanwhile is still described right.
          st->size = static_cast<zip_uint64_t>(fst.st_size);
          st->valid |= ZIP_STAT_SIZE;
        }
        st->valid |= ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_OPEN:
        open();
        return 0;
      case ZIP_SOURCE_READ:
        return static_cast<zip_int64_t>(read(static_cast<char*>(data), len));
      case ZIP_SOURCE_CLOSE:
        fd_.reset();
        return 0;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, len);
      case ZIP_SOURCE_FREE:
        return 0;  // owned by export_product
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  void open() {
    pos_ = len_ = 0;
    size_ = 0;
    done_ = false;
    digest_.emplace();
    if (make_text_) {
      text_ = make_text_();
      return;
    }
    // O_NOFOLLOW: a file that became a link since it was collected is refused, never followed.
    const int fd = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) errno_fail("cannot open", file_);
    fd_ = std::make_unique<Fd>(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }

  std::size_t read(char* out, std::size_t want) {
    if (make_text_) {
      const std::size_t n = std::min(want, text_.size() - pos_);
      std::memcpy(out, text_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    if (pos_ == len_ && !done_) {
      const auto& hook = detail::hooks().before_export_read;
      if (hook) hook(file_, size_);
      len_ = read_some(fd_->get(), block_->data(), block_->size(), file_);
      pos_ = 0;
      if (len_ == 0) {
        sha256_ = digest_->hex_digest();
        done_ = true;
      } else {
        digest_->update(block_->data(), len_);
        size_ += len_;
      }
    }
    const std::size_t n = std::min(want, len_ - pos_);
    std::memcpy(out, block_->data() + pos_, n);
    pos_ += n;
    return n;
  }

  fs::path file_;
  std::function<std::string()> make_text_;
  std::vector<char>* block_;
  std::exception_ptr& failure_;
  zip_error_t error_;
  std::unique_ptr<Fd> fd_;
  std::string text_;
  std::size_t pos_ = 0, len_ = 0;
  std::optional<weights::detail::Sha256> digest_;
  std::string sha256_;
  std::uint64_t size_ = 0;
  bool done_ = false;
};

// Removes a file on every way out of a scope; its absence is no error.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

// ---- import

struct Member {
  zip_uint64_t index;
  std::string name;
  std::vector<std::string> parts;  // the lexically normalised relative path
  bool folder;                     // the name ends with "/"
};

[[noreturn]] void escapes(const std::string& entry) {
  throw PortabilityError("package entry escapes the product folder: " + py::repr(entry));
}

bool portable(const std::string& name) {
  if (name.find('\\') != std::string::npos) return false;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return false;
  return std::none_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Judges the stored bytes too: libzip turns a name that is not UTF-8 into CP437 glyphs, which
// would hide its control characters.
void check_portable(const ZipArchive& zip, zip_uint64_t index, const std::string& entry) {
  const char* raw = zip_get_name(zip.get(), index, ZIP_FL_ENC_RAW);
  const std::string stored = raw ? raw : "";
  if (!portable(stored)) throw PortabilityError("package entry name is not portable: " + py::repr(stored));
  if (!portable(entry)) throw PortabilityError("package entry name is not portable: " + py::repr(entry));
}

std::string first_three(const std::vector<std::string>& names) {
  return fmt::format("{}", fmt::join(names.begin(), names.begin() + std::min<std::size_t>(3, names.size()), ", "));
}

fs::path with_parts(fs::path base, const std::vector<std::string>& parts, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) base /= parts[i];
  return base;
}

// Creates base/parts[0]/.../parts[count-1] as folders (0755) where missing, remembering what
// exists so a folder of many files costs one mkdir. Never follows a link: an existing component
// must be a real folder.
class FolderMaker {
 public:
  explicit FolderMaker(fs::path base) : base_(std::move(base)) {}

  void make(const std::vector<std::string>& parts, std::size_t count) {
    std::string rel;
    for (std::size_t i = 0; i < count; ++i) {
      rel += (i ? "/" : "") + parts[i];
      if (made_.count(rel)) continue;
      const fs::path at = base_ / rel;
      if (::mkdir(at.c_str(), 0755) != 0) {
        if (errno != EEXIST) errno_fail("cannot create folder", at);
        struct stat st;
        if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          errno = ENOTDIR;
          errno_fail("cannot create folder", at);
        }
      }
      made_.insert(rel);
    }
  }

 private:
  fs::path base_;
  std::unordered_set<std::string> made_;
};

struct Unpacked {
  std::string sha256;
  bool over = false;  // held more bytes than its manifest size
};

// Streams entry `m` into `target` (created, never replaced), at most `cap` bytes. A listed entry's
// excess is dropped and marks it; an unlisted one over the cap is refused. The entry is read to
// its end otherwise, because libzip checks its CRC only there.
Unpacked unpack_entry(const ZipArchive& zip, const Member& m, const fs::path& target,
                      std::uint64_t cap, bool listed, std::vector<char>& buf) {
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(zip.get(), m.index, 0),
                                                          &zip_fclose);
  const std::string what = "entry " + py::repr(m.name) + " of";
  if (!file) zip.fail("cannot open " + what);
  Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) errno_fail("cannot create", target);
  weights::detail::Sha256 digest;
  Unpacked out;
  std::uint64_t written = 0;
  for (;;) {
    const zip_int64_t r = zip_fread(file.get(), buf.data(), buf.size());
    if (r < 0) ZipArchive::fail_error(zip.path(), "cannot read " + what, zip_file_get_error(file.get()));
    if (r == 0) break;
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(r), cap - written));
    write_all(fd.get(), buf.data(), take, target);
    digest.update(buf.data(), take);
    written += take;
    if (take < static_cast<std::size_t>(r)) {
      if (!listed) too_large(m.name);
      out.over = true;
      break;
    }
  }
  if (fd.release_close() != 0) errno_fail("cannot write", target);
  if (!out.over) {
    const int close_error = zip_fclose(file.release());
    if (close_error != 0) ZipArchive::fail_code(zip.path(), "cannot read " + what, close_error);
  }
  out.sha256 = digest.hex_digest();
  return out;
}

// Copies into `to` what `from` holds and `to` lacks, at any depth: files as hard links where the
// file system allows (else copies), links as links, never following one. Where both hold the
// same name, `to` wins, except that two real folders are merged.
void carry_over(const fs::path& from, const fs::path& to) {
  for (const auto& e : fs::directory_iterator(from)) {
    const fs::path src = e.path();
    const fs::path dst = to / src.filename();
    const auto st = e.symlink_status();
    std::error_code ec;
    const auto dt = fs::symlink_status(dst, ec);
    if (fs::exists(dt)) {
      if (fs::is_directory(dt) && fs::is_directory(st)) carry_over(src, dst);
      continue;
    }
    if (fs::is_directory(st)) {
      if (::mkdir(dst.c_str(), 0755) != 0) errno_fail("cannot create folder", dst);
      carry_over(src, dst);
    } else if (::linkat(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), 0) == 0) {
      continue;
    } else if (fs::is_symlink(st)) {
      fs::create_symlink(fs::read_symlink(src), dst);
    } else if (fs::is_regular_file(st)) {
      fs::copy_file(src, dst);
    }
    // Anything else (a pipe, a socket) is not product data and stays behind.
  }
}

std::string random_suffix() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

// Creates a new hidden folder "<parent>/.import-<random>" (0755) and returns it. Product ids
// never begin with ".", and the product store skips such names.
fs::path make_staging(const fs::path& parent) {
  for (int attempt = 0;; ++attempt) {
    fs::path p = parent / (".import-" + random_suffix());
    if (::mkdir(p.c_str(), 0755) == 0) return p;
    if (errno != EEXIST || attempt > 100) errno_fail("cannot create folder", p);
  }
}

// What an import created and must take away again: the working folders always, the
// folders it made on the way to products/ unless the import succeeded.
struct ImportCleanup {
  std::vector<fs::path> trees;    // removed without following links
  std::vector<fs::path> created;  // made by this import, deepest first
  bool succeeded = false;
  ~ImportCleanup() {
    for (const auto& t : trees) {
      std::error_code ec;
      fs::remove_all(t, ec);
      if (ec)
        get_logger("ostra.portability")->warn("cannot remove {}: {}", t.string(), ec.message());
    }
    if (succeeded) return;
    for (const auto& d : created) {
      std::error_code ec;
      fs::remove(d, ec);  // only while empty
    }
  }
};

// The missing folders from `dir` up to its first existing ancestor, deepest first.
std::vector<fs::path> missing_folders(const fs::path& dir) {
  std::vector<fs::path> out;
  fs::path at = fs::absolute(dir);
  std::error_code ec;
  while (!at.empty() && !fs::exists(fs::symlink_status(at, ec))) {
    out.push_back(at);
    if (at.parent_path() == at) break;
    at = at.parent_path();
  }
  return out;
}

void swap_in(const fs::path& staging, const fs::path& folder, bool exists, ImportCleanup& cleanup) {
  if (!exists) {
    if (::rename(staging.c_str(), folder.c_str()) != 0) errno_fail("cannot move the import into", folder);
    return;
  }
  // One atomic exchange: the old tree lands under the working folder's name and goes with it.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
    errno_fail("cannot move the import into", folder);
  // File systems without the exchange: two renames through another hidden folder.
  const fs::path old = make_staging(folder.parent_path());
  ::rmdir(old.c_str());
  if (::rename(folder.c_str(), old.c_str()) != 0) errno_fail("cannot move aside", folder);
  cleanup.trees.push_back(old);
  if (::rename(staging.c_str(), folder.c_str()) != 0) {
    const int saved = errno;
    cleanup.trees.pop_back();  // the old product is never removed unless the new one is in place
    const bool back = ::rename(old.c_str(), folder.c_str()) == 0;
    errno = saved;
    errno_fail(back ? "cannot move the import into"
                    : "cannot move the import (the old product waits in " + old.string() + ") into",
               folder);
  }
}

// The import's judgement of a product.json, made before an export: a definition stored before
// a check existed (an unknown setting an older version ignored) must not travel in a bundle
// that no PC of this version opens.
void check_exported_definition(const std::string& product_id, const fs::path& file, const DefinitionCheck& check) {
  const auto refuse = [&](const std::string& why) {
    throw PortabilityError(fmt::format("product '{}' cannot be exported: its {} is refused: {}{}fix {} (the "
                                       "dashboard's definition, or the file itself), then export again",
                                       product_id, PRODUCT_DEF_FILENAME, why, REMEDY, file.string()));
  };
  std::ifstream in(file, std::ios::binary);
  std::string bytes;
  char buf[1 << 16];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > MAX_UNLISTED_SIZE) refuse("it is larger than " + std::to_string(MAX_UNLISTED_SIZE) + " bytes");
  }
  if (in.bad()) throw RuntimeError("cannot read " + file.string());
  if (!valid_utf8(bytes)) refuse("it is not UTF-8 text");
  Json definition;
  try {
    definition = py::json_loads(bytes);
  } catch (const ValueError& e) {
    refuse("it is not valid JSON: " + describe(e));
  }
  try {
    check(product_id, definition);
  } catch (const ValueError& e) {
    refuse(describe(e));
  }
}

}  // namespace

// ---- export

Json export_product(const std::string& product_id, const fs::path& dest, bool with_images,
                    const std::optional<fs::path>& root, const DefinitionCheck& check_definition) {
  const fs::path folder = product_dir(product_id, artifacts_root(root));
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    throw PortabilityError("no such product: " + product_id + REMEDY + "looked in " + folder.string());
  const std::vector<fs::path> files = detail::collect(folder, with_images);
  if (files.empty())
    throw PortabilityError(
        fmt::format("product '{}' has no files to export: {}", product_id, folder.string()));
  if (!fs::is_regular_file(fs::symlink_status(folder / PRODUCT_DEF_FILENAME, ec)))
    throw PortabilityError(fmt::format(
        "product '{}' has no {} - there is a trained bundle here but no product definition.{}"
        "The receiving machine would unpack it and still not list the product.{}"
        "Create the product in the dashboard (or via the API) first, then export.",
        product_id, PRODUCT_DEF_FILENAME, REMEDY, REMEDY));
  if (check_definition) check_exported_definition(product_id, folder / PRODUCT_DEF_FILENAME, check_definition);
  std::vector<std::string> names;
  names.reserve(files.size());
  for (const auto& f : files) {
    names.push_back(f.lexically_relative(folder).generic_string());
    // The manifest is UTF-8 JSON: a name it cannot hold fails here, before anything is written.
    if (!valid_utf8(names.back()))
      throw ValueError("file name is not valid UTF-8: " + py::repr(names.back()));
  }

  Json manifest = Json::object();
  manifest["format"] = FORMAT_VERSION;
  manifest["ostra"] = running_version();
  manifest["product_id"] = product_id;
  manifest["with_images"] = with_images;
  manifest["files"] = Json::object();

  if (dest.has_parent_path()) fs::create_directories(dest.parent_path());
  fs::path part = dest;
  part += ".part";
  RemoveOnExit remove_part{part};

  // Declared before the archive: libzip calls the sources until the archive is closed or discarded.
  std::exception_ptr failure;
  std::vector<char> block(BLOCK);
  std::vector<std::unique_ptr<EntrySource>> sources;
  auto fill_files = [&] {
    Json out = Json::object();
    for (std::size_t i = 0; i < files.size(); ++i) {
      // Invariant: libzip writes entries in index order, so every file is done by now.
      if (!sources[i]->done()) throw RuntimeError("bundle entries written out of order");
      Json info = Json::object();
      info["sha256"] = sources[i]->sha256();
      info["size"] = sources[i]->size();
      out[names[i]] = std::move(info);
    }
    return out;
  };
  {
    ZipArchive zip = ZipArchive::open(part, ZIP_CREATE | ZIP_TRUNCATE);
    for (std::size_t i = 0; i < files.size(); ++i) {
      sources.push_back(std::make_unique<EntrySource>(files[i], block, failure));
      sources.back()->add_to(zip, names[i]);
    }
    sources.push_back(std::make_unique<EntrySource>(
        [&] {
          Json written = manifest;
          written["files"] = fill_files();
          py::DumpOptions opt;
          opt.indent = 2;
          opt.ensure_ascii = false;
          return py::json_dumps(written, opt);
        },
        failure));
    sources.back()->add_to(zip, MANIFEST_NAME);
    try {
      zip.close();
    } catch (...) {
      if (failure) std::rethrow_exception(failure);
      throw;
    }
  }
  fs::rename(part, dest);
  manifest["files"] = fill_files();
  return manifest;
}

// ---- reading

Json peek(const fs::path& archive) {
  const std::string name = archive.filename().string();
  auto not_readable = [&]() {
    std::throw_with_nested(PortabilityError(name + " is not a readable zip file"));
  };
  std::optional<ZipArchive> zip;
  try {
    zip.emplace(ZipArchive::open(archive, ZIP_RDONLY));
  } catch (const ValueError&) {
    not_readable();
  }
  const zip_int64_t index = zip_name_locate(zip->get(), MANIFEST_NAME, 0);
  if (index < 0)
    throw PortabilityError(name + " is not an ostra product package (no " + MANIFEST_NAME + " inside)");
  std::string bytes;
  try {
    bytes = read_small_entry(*zip, static_cast<zip_uint64_t>(index), MAX_UNLISTED_SIZE);
  } catch (const ValueError&) {
    not_readable();
  }
  if (!valid_utf8(bytes)) throw ValueError(MANIFEST_NAME + std::string(" of ") + name + " is not UTF-8 text");
  return py::json_loads(bytes);
}

std::vector<std::string> modules_in(const Json& definition) {
  if (!definition.is_object()) throw TypeError("a product definition must be a map");
  std::set<std::string> names;
  auto walk = [&](const Json& list) {
    if (list.is_null()) return;
    if (!list.is_array()) throw TypeError("'modules' must be a list");
    for (const auto& entry : list) {
      if (entry.is_string()) {
        names.insert(entry.get<std::string>());
      } else if (entry.is_object()) {
        const auto type = entry.find("type");
        if (type == entry.end() || type->is_null()) continue;
        if (!type->is_string()) throw TypeError("a module's 'type' must be a text");
        names.insert(type->get<std::string>());
      } else {
        throw TypeError("a module entry must be a name or a map");
      }
    }
  };
  auto member = [](const Json& map, const char* key) {
    const auto it = map.find(key);
    return it == map.end() ? Json() : *it;
  };
  walk(member(definition, "modules"));
  const Json regions = member(definition, "regions");
  if (!regions.is_null()) {
    if (!regions.is_array()) throw TypeError("'regions' must be a list");
    for (const auto& region : regions) {
      if (!region.is_object()) throw TypeError("a region must be a map");
      walk(member(region, "modules"));
    }
  }
  names.erase("");
  return {names.begin(), names.end()};
}

std::vector<std::string> modules_in(const fs::path& folder) {
  const fs::path def = folder / PRODUCT_DEF_FILENAME;
  std::error_code ec;
  if (!fs::is_regular_file(def, ec)) return {};
  std::ifstream in(def, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return {};
  const std::string bytes = text.str();
  if (!valid_utf8(bytes)) throw ValueError(def.string() + " is not UTF-8 text");
  Json doc;
  try {
    doc = py::json_loads(bytes);
  } catch (const ValueError&) {
    return {};
  }
  return modules_in(doc);
}

// ---- import

fs::path import_product(const fs::path& archive, const ImportOptions& options) {
  // 1-3: a bundle of a format and a system version this one reads.
  const Json manifest = peek(archive);
  auto key = [&](const char* k) -> const Json* {
    if (!manifest.is_object()) return nullptr;
    const auto it = manifest.find(k);
    return it == manifest.end() ? nullptr : &*it;
  };
  const Json* format = key("format");
  if (!format || !format->is_number() || format->get<double>() != FORMAT_VERSION) {
    const Json* made_by = key("ostra");
    throw PortabilityError(fmt::format(
        "unsupported package format {} (this ostra reads {}).{}The package was made by ostra {}",
        format ? py::repr(*format) : "None", FORMAT_VERSION, REMEDY,
        made_by ? as_text(*made_by) : "?"));
  }
  detail::check_version(archive);

  // 4-6: the product folder, and whether it may be filled.
  std::string product_id = options.product_id.value_or("");
  if (product_id.empty()) {
    const Json* id = key("product_id");
    if (!id) throw KeyError("'product_id'");
    if (!id->is_string()) throw TypeError("the manifest's product_id must be a text");
    product_id = id->get<std::string>();
  }
  const fs::path folder = product_dir(product_id, artifacts_root(options.root));
  std::error_code ec;
  const bool exists = fs::exists(folder, ec);
  // A name of the operator's choosing for a new folder takes the new-product bounds; the
  // bundle's own id is a name its first PC already stored.
  if (!exists && options.product_id && !options.product_id->empty()) {
    const Json* own = key("product_id");
    if (!own || !own->is_string() || own->get<std::string>() != product_id) check_new_product_id(product_id);
  }
  if (exists) {
    fs::directory_iterator it(folder);  // a file in the folder's place fails here
    if (it != fs::directory_iterator() && !options.force)
      throw ProductExists(fmt::format("product '{}' already exists here: {}{}replace it, or import it under a different id",
                                      product_id, folder.string(), REMEDY),
                          product_id, folder);
  }

  // 7-8: every entry name judged before anything is written.
  const ZipArchive zip = ZipArchive::open(archive, ZIP_RDONLY);
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  if (count < 0) zip.fail("cannot list");
  if (static_cast<std::uint64_t>(count) > MAX_ENTRIES)
    throw PortabilityError(fmt::format("package has too many entries: {}", count));
  std::vector<Member> members;
  std::unordered_set<std::string> seen;
  int manifests = 0;
  // Links can only lead out of a folder that exists; below a missing one the lexical location
  // is the whole answer, and saves resolving every name on disk.
  const fs::path base = exists ? resolve_existing(folder) : fs::path();
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    std::string name = entry_name(zip.get(), i);
    if (name == MANIFEST_NAME) {
      if (++manifests > 1) throw PortabilityError("package entry appears twice: " + py::repr(name));
      continue;
    }
    check_portable(zip, i, name);
    const bool is_folder = !name.empty() && name.back() == '/';
    // Refused: a name that climbs out or is absolute, lexically or through a link already in
    // the product folder, and a file in the folder's own place.
    auto parts = ArchiveTree::location(name);
    if (!parts || (parts->empty() && !is_folder)) escapes(name);
    if (exists) {
      const fs::path target = resolve_existing(folder / fs::path(name));
      if (!path_inside(target, base) || (!is_folder && target == base)) escapes(name);
    }
    if (!seen.insert(fmt::format("{}", fmt::join(*parts, "/"))).second)
      throw PortabilityError("package entry appears twice: " + py::repr(name));
    members.push_back({i, std::move(name), std::move(*parts), is_folder});
  }
  // A name the bundle holds as a file cannot also be a folder of another entry (a link entry,
  // unpacked as a plain file, whose name a later entry goes through): refused before writing.
  {
    std::unordered_map<std::string, const std::string*> as_folder;  // folder path -> first entry under it
    for (const auto& m : members) {
      std::string at;
      const std::size_t depth = m.folder ? m.parts.size() : m.parts.size() - 1;
      for (std::size_t k = 0; k < depth; ++k) {
        at += (k ? "/" : "") + m.parts[k];
        as_folder.emplace(at, &m.name);
      }
    }
    for (const auto& m : members) {
      if (m.folder || m.parts.empty()) continue;
      const auto hit = as_folder.find(fmt::format("{}", fmt::join(m.parts, "/")));
      if (hit != as_folder.end())
        throw PortabilityError("package entry " + py::repr(m.name) + " is a file, but entry " + py::repr(*hit->second) +
                               " needs it as a folder - the package is not one product folder");
    }
  }

  // 9: every listed file present; the listing usable.
  const Json* files_ptr = key("files");
  if (!files_ptr) throw KeyError("'files'");
  if (!files_ptr->is_object()) throw TypeError("the manifest's files must be a map");
  const Json& files = *files_ptr;
  std::unordered_set<std::string> member_names;
  for (const auto& m : members) member_names.insert(m.name);
  std::vector<std::string> missing;
  for (auto it = files.begin(); it != files.end(); ++it)
    if (!member_names.count(it.key())) missing.push_back(it.key());
  if (!missing.empty()) {
    std::sort(missing.begin(), missing.end());
    throw PortabilityError(fmt::format("package is incomplete - {} file(s) listed but not present: {}",
                                       missing.size(), first_three(missing)));
  }
  for (auto it = files.begin(); it != files.end(); ++it) {
    const Json& info = it.value();
    if (!info.is_object()) throw TypeError("manifest entry " + py::repr(it.key()) + " must be a map");
    for (const char* k : {"sha256", "size"})
      if (!info.contains(k)) throw KeyError(fmt::format("'{}' of manifest entry {}", k, py::repr(it.key())));
    if (!info["sha256"].is_string())
      throw TypeError("the sha256 of manifest entry " + py::repr(it.key()) + " must be a text");
    if (!info["size"].is_number_unsigned() && !(info["size"].is_number_integer() && info["size"].get<std::int64_t>() >= 0))
      throw TypeError("the size of manifest entry " + py::repr(it.key()) + " must be a count of bytes");
  }
  // What the files will take once unpacked: per entry the larger of the manifest's size and the
  // zip directory's, so neither can understate it. An unlisted entry unpacks at most what its
  // directory entry declares.
  std::uint64_t declared = 0;
  std::unordered_map<zip_uint64_t, std::uint64_t> unlisted_cap;
  for (const auto& m : members) {
    if (m.folder) continue;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), m.index, 0, &st) != 0) zip.fail("cannot stat entry " + py::repr(m.name) + " of");
    const std::uint64_t zip_size = (st.valid & ZIP_STAT_SIZE) ? st.size : MAX_UNLISTED_SIZE;
    const auto listed = files.find(m.name);
    std::uint64_t size = zip_size;
    if (listed != files.end()) {
      size = std::max<std::uint64_t>(size, (*listed)["size"].get<std::uint64_t>());
    } else {
      if (zip_size > MAX_UNLISTED_SIZE) too_large(m.name);
      unlisted_cap[m.index] = zip_size;
    }
    declared = declared > UINT64_MAX - size ? UINT64_MAX : declared + size;
  }

  // The definition is judged as a new product's would be, before anything is written: a
  // product that cannot be inspected must not arrive.
  for (const auto& m : members) {
    if (m.folder || m.parts.size() != 1 || m.parts[0] != PRODUCT_DEF_FILENAME) continue;
    std::string bytes;
    try {
      bytes = read_small_entry(zip, m.index, MAX_UNLISTED_SIZE);
    } catch (const ValueError& e) {
      std::throw_with_nested(PortabilityError("the package's " + std::string(PRODUCT_DEF_FILENAME) + " cannot be read"));
    }
    Json definition;
    try {
      if (!valid_utf8(bytes)) throw ValueError("it is not UTF-8 text");
      definition = py::json_loads(bytes);
    } catch (const ValueError& e) {
      throw PortabilityError(fmt::format("the package's {} is not valid JSON: {}{}nothing was imported - export the "
                                         "product again", PRODUCT_DEF_FILENAME, describe(e), REMEDY));
    }
    if (options.check_definition) {
      try {
        options.check_definition(product_id, definition);
      } catch (const ValueError& e) {
        throw PortabilityError(fmt::format("the package's {} is refused: {}{}nothing was imported", PRODUCT_DEF_FILENAME,
                                           describe(e), REMEDY));
      }
    }
  }

  // Room on the disk before the first byte: the line's history shares this disk, and an
  // import that filled it would stop the history (and leave nothing usable either).
  const fs::path products = folder.parent_path();
  detail::check_room(products, declared);

  // 10: unpack into a hidden folder beside the product.
  ImportCleanup cleanup;
  cleanup.created = missing_folders(products);
  fs::create_directories(products);
  const fs::path staging = make_staging(products);
  cleanup.trees.push_back(staging);
  std::map<std::string, Unpacked> unpacked;
  std::vector<char> buf(BLOCK);
  FolderMaker folders(staging);
  for (const auto& m : members) {
    if (m.folder) {
      folders.make(m.parts, m.parts.size());
      continue;
    }
    folders.make(m.parts, m.parts.size() - 1);
    const auto listed = files.find(m.name);
    const bool is_listed = listed != files.end();
    const std::uint64_t cap = is_listed ? (*listed)["size"].get<std::uint64_t>() : unlisted_cap.at(m.index);
    unpacked[m.name] = unpack_entry(zip, m, with_parts(staging, m.parts, m.parts.size()), cap, is_listed, buf);
  }

  // 11: every listed file arrived as the manifest describes it.
  std::vector<std::string> damaged;
  for (auto it = files.begin(); it != files.end(); ++it) {
    const auto u = unpacked.find(it.key());
    if (u == unpacked.end() || u->second.over || u->second.sha256 != it.value()["sha256"].get<std::string>())
      damaged.push_back(it.key());
  }
  if (!damaged.empty())
    throw PortabilityError(fmt::format("{} file(s) did not survive the transfer: {}{}copy the package again - it was damaged on the way",
                                       damaged.size(), first_three(damaged), REMEDY));

  // Swap the verified tree in; the old one leaves with the working folder.
  if (exists && options.force) carry_over(folder, staging);
  swap_in(staging, folder, exists, cleanup);
  cleanup.succeeded = true;
  return folder;
}

fs::path transfer_dir(const fs::path& root) { return root / ".transfer"; }

namespace {

// Last modification of `p` in epoch seconds (not following a link), or none.
std::optional<double> modified_at(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

bool is_temp_name(const std::string& name) {
  return name.size() > 1 && name.front() == '.' && name.find(".tmp-") != std::string::npos;
}

}  // namespace

std::size_t remove_leftovers(const fs::path& root, double older_than) {
  const auto logger = get_logger("ostra.portability");
  std::size_t removed = 0;
  auto take = [&](const fs::path& p) {
    const auto when = modified_at(p);
    if (!when || *when >= older_than) return;
    std::error_code ec;
    const auto count = fs::remove_all(p, ec);  // never follows a link
    if (ec) {
      logger->warn("cannot remove the leftover {} of an interrupted import or export: {}", p.string(), ec.message());
      return;
    }
    if (count == 0) return;  // gone meanwhile
    ++removed;
    logger->info("removed the leftover {} of an interrupted import or export", p.string());
  };
  auto each = [](const fs::path& dir, const std::function<void(const fs::directory_entry&)>& fn) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    for (const auto& e : entries) fn(e);
  };
  each(transfer_dir(root), [&](const fs::directory_entry& e) { take(e.path()); });
  each(root / "products", [&](const fs::directory_entry& e) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".import-", 0) == 0 || is_temp_name(name)) return take(e.path());
    std::error_code ec;
    if (name.empty() || name.front() == '.' || !e.is_directory(ec) || e.is_symlink(ec)) return;
    // Inside a product: its own temporary files and those of its direct sub-folders.
    each(e.path(), [&](const fs::directory_entry& inner) {
      const std::string n = inner.path().filename().string();
      if (is_temp_name(n)) return take(inner.path());
      std::error_code iec;
      if (n == "logs" || !inner.is_directory(iec) || inner.is_symlink(iec)) return;
      each(inner.path(), [&](const fs::directory_entry& deep) {
        if (is_temp_name(deep.path().filename().string())) take(deep.path());
      });
    });
  });
  return removed;
}

double process_started_at() {
  static const double started = [] {
    timespec real{}, boot{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    const double now = static_cast<double>(real.tv_sec) + real.tv_nsec / 1e9;
    // Field 22 of /proc/self/stat: the start in clock ticks after boot; the boot itself is now
    // less the time since boot. The command name (field 2) may hold spaces: skip past ")".
    std::ifstream stat_file("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (close == std::string::npos || close + 2 > text.size() || hz <= 0) return now;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 22 && fields >> field; ++i)
      if (i == 22) ticks = std::strtoull(field.c_str(), nullptr, 10);
    if (ticks == 0) return now;
    const double booted = now - (static_cast<double>(boot.tv_sec) + boot.tv_nsec / 1e9);
    const double at = booted + static_cast<double>(ticks) / static_cast<double>(hz);
    return at <= now ? at : now;
  }();
  return started;
}

namespace detail {

std::uint64_t disk_reserve(std::uint64_t capacity) {
  return std::max<std::uint64_t>(IMPORT_RESERVE_MIN, capacity / 100 * IMPORT_RESERVE_PERCENT);
}

void check_room(const fs::path& dir, std::uint64_t needed) {
  // The folder itself may not exist yet: its nearest existing ancestor is on the same disk.
  fs::path at = fs::absolute(dir);
  std::error_code ec;
  while (!fs::exists(at, ec) && at.has_parent_path() && at.parent_path() != at) at = at.parent_path();
  const fs::space_info space = fs::space(at, ec);
  if (ec) return;  // a disk that cannot say: the unpacking still stops at a full disk, cleanly
  const std::uint64_t reserve = disk_reserve(space.capacity);
  const std::uint64_t usable = space.available > reserve ? space.available - reserve : 0;
  if (needed <= usable) return;
  throw InsufficientSpace(fmt::format(
      "the package unpacks to {} bytes, but the artifacts disk at {} has {} bytes free, of which {} are kept for "
      "the line's history - {} bytes can be used{}free some space on that disk, then import again",
      needed, at.string(), space.available, reserve, usable, REMEDY));
}

Hooks& hooks() {
  static Hooks h;
  return h;
}

std::string sha256(const fs::path& path, std::size_t chunk) { return weights::sha256(path, chunk); }

std::vector<fs::path> collect(const fs::path& folder, bool with_images) {
  auto skipped = [&](const fs::path& name) {
    if (with_images) return false;
    const std::string n = name.string();
    return std::any_of(std::begin(SKIP_DIRS), std::end(SKIP_DIRS), [&](const char* s) { return n == s; });
  };
  std::vector<std::vector<std::string>> keys;
  // Links are neither followed nor kept: a link never puts its target into a bundle.
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const auto st = it->symlink_status();
    if (skipped(it->path().filename())) {
      if (fs::is_directory(st)) it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(st)) continue;
    std::vector<std::string> parts;
    for (const auto& p : it->path().lexically_relative(folder)) parts.push_back(p.string());
    keys.push_back(std::move(parts));
  }
  std::sort(keys.begin(), keys.end());
  std::vector<fs::path> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(with_parts(folder, k, k.size()));
  return out;
}

std::vector<std::int64_t> tuple(const Json& value) {
  const std::string text = as_text(value);
  std::vector<std::int64_t> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(text.find('.', start), text.size());
    std::int64_t n = 0;
    for (std::size_t i = start; i < end; ++i) {
      const char c = text[i];
      if (c < '0' || c > '9') continue;
      n = n > (INT64_MAX - 9) / 10 ? INT64_MAX : n * 10 + (c - '0');
    }
    out.push_back(n);
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

void check_version(const fs::path& archive) {
  Json meta;
  // A bundle whose metadata cannot be read is not refused here.
  try {
    const ZipArchive zip = ZipArchive::open(archive, ZIP_RDONLY);
    const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    std::optional<zip_uint64_t> found;
    for (zip_uint64_t i = 0; count > 0 && i < static_cast<zip_uint64_t>(count); ++i) {
      if (entry_name(zip.get(), i).ends_with(META_SUFFIX)) {
        found = i;
        break;
      }
    }
    if (!found) return;
    const std::string bytes = read_small_entry(zip, *found, MAX_UNLISTED_SIZE);
    if (!valid_utf8(bytes)) return;
    meta = py::json_loads(bytes);
  } catch (const std::invalid_argument&) {
    return;
  } catch (const std::runtime_error&) {
    return;
  }
  if (!meta.is_object()) return;
  const auto req = meta.find("requires_ostra");
  if (req == meta.end()) return;
  const Json& requires_ostra = *req;
  const bool empty = requires_ostra.is_null() || (requires_ostra.is_boolean() && !requires_ostra.get<bool>()) ||
                     (requires_ostra.is_number() && requires_ostra.get<double>() == 0) ||
                     ((requires_ostra.is_string() || requires_ostra.is_array() || requires_ostra.is_object()) &&
                      requires_ostra.empty());
  if (empty) return;
  const std::string running = running_version();
  if (tuple(Json(running)) >= tuple(requires_ostra)) return;
  bool logical = false;
  const auto branches = meta.find("branches");
  if (branches != meta.end() && branches->is_array())
    logical = std::find(branches->begin(), branches->end(), Json("logical")) != branches->end();
  else if (branches != meta.end() && branches->is_string())
    logical = branches->get<std::string>().find("logical") != std::string::npos;
  throw PortabilityError(fmt::format(
      "this package needs ostra {} or newer (this is {}).{}{}Upgrade ostra on this machine, then import it again.",
      as_text(requires_ostra), running, logical ? "" : " It has no logical branch, which older versions require.",
      REMEDY));
}

}  // namespace detail
}  // namespace ostra::portability
