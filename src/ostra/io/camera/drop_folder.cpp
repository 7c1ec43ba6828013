#include "ostra/io/camera/drop_folder.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include "ostra/core/logging.h"
#include "ostra/core/errors.h"
#include "ostra/core/printable.h"
#include "ostra/utils/imaging.h"

namespace ostra::io {
namespace fs = std::filesystem;
namespace {

// The default accepted suffixes, lower case with their dot.
constexpr std::array<std::string_view, 10> EXTS = {".png", ".jpg", ".jpeg", ".bmp", ".tif",
                                                   ".tiff", ".pbm", ".pgm", ".ppm", ".pnm"};

std::shared_ptr<spdlog::logger> log() { return get_logger("ostra.camera.drop_folder"); }

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// From the last dot on; a name whose only dot is its first character has none.
std::string lower_suffix(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return lower(name.substr(dot));
}

std::string normalise_ext(const Json& v) {
  if (!v.is_string()) throw TypeError("setting 'extensions' must hold texts, got " + to_text(v));
  std::string e = lower(v.get<std::string>());
  if (e.empty() || e.front() != '.') e.insert(e.begin(), '.');
  return e;
}

long long epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string os_error(const fs::path& p, const std::error_code& ec) { return p.string() + ": " + ec.message(); }

// Moves `from` to `to` without ever replacing an existing `to`. Returns 0, EEXIST when `to`
// exists, or the errno of the failure.
int move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
    // A file system without the no-replace flag (some network shares): a hard link cannot
    // replace either.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return 0;
    }
    err = errno;
    if (err != EPERM && err != ENOTSUP && err != ENOSYS) return err;
    std::error_code ec;
    if (fs::exists(to, ec)) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  if (err == EXDEV) {
    // Another volume: copy (refusing an existing target), then delete the source.
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::none, ec);
    if (ec) {
      if (ec == std::errc::file_exists) return EEXIST;
      fs::remove(to, ec);
      return ec ? ec.value() : EIO;
    }
    if (!fs::remove(from, ec) && ec) return ec.value();
    return 0;
  }
  return err;
}

}  // namespace

// Files emitted and not yet disposed of (never read again while the camera is open), and files
// never to be read again (kept, or whose disposal failed). Shared by the camera and the
// receipts of its frames, which may be answered on another thread and after close.
struct DropFolderCamera::Ledger {
  std::mutex mutex;
  std::set<std::string> in_flight;  // guarded by mutex
  std::set<std::string> settled;    // guarded by mutex

  bool skip(const std::string& key) {
    std::lock_guard lock(mutex);
    return in_flight.count(key) != 0 || settled.count(key) != 0;
  }
};

namespace {

// Disposes of one file when its frame's result was delivered: moves, deletes or keeps it and
// its marker, as `after` said when the frame was emitted.
class DropReceipt final : public FrameReceipt {
 public:
  DropReceipt(std::shared_ptr<DropFolderCamera::Ledger> ledger, fs::path path, std::string after,
              std::optional<fs::path> processed, std::string processed_error, std::string sentinel)
      : ledger_(std::move(ledger)),
        path_(std::move(path)),
        after_(std::move(after)),
        processed_(std::move(processed)),
        processed_error_(std::move(processed_error)),
        sentinel_(std::move(sentinel)) {}

  void delivered() noexcept override {
    if (done_.exchange(true)) return;
    const std::string key = path_.string();
    bool settle = false;
    try {
      settle = !dispose();
    } catch (const std::exception& e) {
      try {
        log()->warn("post-processing failed ({}): {} ({})", after_, printable(key), printable(e.what()));
      } catch (...) {
      }
      settle = true;  // never emitted twice while the camera stays open
    }
    std::lock_guard lock(ledger_->mutex);
    ledger_->in_flight.erase(key);
    if (settle) ledger_->settled.insert(key);
  }

 private:
  // True when the file left the folder (moved or deleted); false when it stays (kept).
  bool dispose() {
    const fs::path marker(path_.string() + sentinel_);
    std::error_code ec;
    if (after_ == "delete") {
      fs::remove(path_, ec);
      if (ec) throw fs::filesystem_error("cannot delete", path_, ec);
      fs::remove(marker, ec);
      if (ec) throw fs::filesystem_error("cannot delete", marker, ec);
      return true;
    }
    if (after_ != "move") return false;
    if (!processed_) throw RuntimeError(processed_error_);
    const fs::path& dir = *processed_;
    const std::string fname = path_.filename().string();
    fs::path dest = dir / fname;
    int err = move_no_replace(path_, dest);
    if (err == ENOENT && fs::exists(path_, ec) && !fs::exists(dir, ec)) {
      // The processed folder went away with the drop folder (a share that came back).
      fs::create_directories(dir);
      err = move_no_replace(path_, dest);
    }
    if (err == EEXIST) {
      // The name is taken: stem_<epoch ms><suffix>, and a counter should that clash too.
      const std::string stem = path_.stem().string();
      const std::string ext = path_.extension().string();
      const std::string base = stem + "_" + std::to_string(epoch_ms());
      for (int n = 0; err == EEXIST && n < 1000; ++n) {
        dest = dir / (n == 0 ? base + ext : base + "_" + std::to_string(n) + ext);
        err = move_no_replace(path_, dest);
      }
    }
    if (err != 0) throw fs::filesystem_error("cannot move", path_, dest, std::error_code(err, std::generic_category()));
    if (fs::exists(marker, ec)) {
      fs::remove(marker, ec);
      if (ec) throw fs::filesystem_error("cannot delete", marker, ec);
    }
    return true;
  }

  std::shared_ptr<DropFolderCamera::Ledger> ledger_;
  fs::path path_;
  std::string after_;
  std::optional<fs::path> processed_;
  std::string processed_error_;
  std::string sentinel_;
  std::atomic<bool> done_{false};
};

}  // namespace

DropFolderCamera::DropFolderCamera(Json params) : PushCamera(std::move(params)) {}

DropFolderCamera::~DropFolderCamera() { close(); }

std::string DropFolderCamera::after_word() const { return params.get_word("after", "move"); }

std::set<std::string> DropFolderCamera::extensions() const {
  const auto raw = params.get("extensions");
  std::set<std::string> out;
  if (raw && truthy(*raw)) {
    if (raw->is_array()) {
      for (const auto& e : *raw) out.insert(normalise_ext(e));
    } else {
      out.insert(normalise_ext(*raw));  // one suffix given as a text
    }
  }
  if (out.empty()) out.insert(EXTS.begin(), EXTS.end());
  return out;
}

std::string DropFolderCamera::sentinel_ext() const {
  std::string ext = params.get_text("sentinel_ext", ".done");
  if (ext.find('/') != std::string::npos || ext.find('\0') != std::string::npos) {
    throw ValueError("setting 'sentinel_ext' must be a suffix without a path separator, got '" + ext + "'");
  }
  return ext;
}

void DropFolderCamera::prepare() {
  const auto raw = params.get("path");
  if (!raw || !truthy(*raw)) throw CameraError("DropFolderCamera: 'path' parameter is required");
  const fs::path folder(to_text(*raw));
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    throw CameraError("DropFolderCamera: drop folder not found: " + folder.string());
  }
  // Settings the receive loop reads: refuse a bad value here rather than have the loop stop.
  params.get_float("poll_ms", 100);
  params.get_float("stable_ms", 300);
  params.get_int("max_decode_retries", 3);
  extensions();
  sentinel_ext();

  folder_ = folder;
  seen_.clear();
  sizes_.clear();
  decode_fails_.clear();
  interrupted_ = 0;
  ledger_ = std::make_shared<Ledger>();
  {
    std::lock_guard lock(listing_mutex_);
    listing_error_.reset();
  }
  if (after_word() == "move") {
    const auto dir = params.get("processed_dir");
    const fs::path processed = (dir && truthy(*dir)) ? fs::path(to_text(*dir)) : folder / "_processed";
    fs::create_directories(processed);  // its error passes unchanged
    if (fs::equivalent(processed, folder, ec)) {
      folder_.reset();
      throw CameraError("DropFolderCamera: processed_dir is the watched folder itself (" + processed.string() +
                        "); moved files would be read again forever. Set processed_dir to another folder "
                        "or leave it out to use _processed inside the drop folder.");
    }
    processed_dir_ = processed;
  }
}

void DropFolderCamera::release() {
  // Queued frames were never inspected: their files stay for the next run, untouched.
  if (const std::size_t left = queued_at_close() + interrupted_; left > 0)
    log()->info("{} queued frames left in the folder", left);
  folder_.reset();
  seen_.clear();
  sizes_.clear();
  decode_fails_.clear();
  interrupted_ = 0;
  ledger_ = std::make_shared<Ledger>();  // late receipts settle on the old one
  std::lock_guard lock(listing_mutex_);
  listing_error_.reset();
}

std::optional<Frame> DropFolderCamera::grab_frame() {
  std::optional<Frame> frame = PushCamera::grab_frame();
  if (frame) return frame;
  std::lock_guard lock(listing_mutex_);
  if (listing_error_) throw CameraError("DropFolderCamera: cannot list the drop folder: " + *listing_error_);
  return frame;
}

std::string DropFolderCamera::read_bytes(const fs::path& path) { return detail::read_file_bytes(path); }

void DropFolderCamera::receive_loop() {
  const double poll_s = std::max(params.get_float("poll_ms", 100) / 1000.0, 0.01);
  while (!rx_stop.is_set()) {
    int consumed = 0;
    for (const auto& candidate : scan()) {
      if (rx_stop.is_set()) return;
      if (consume(candidate)) ++consumed;
    }
    if (consumed == 0) rx_stop.wait(poll_s);
  }
}

std::vector<fs::path> DropFolderCamera::scan() {
  const auto exts = extensions();
  const fs::path folder = *folder_;
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    if (!it->is_regular_file(kind_ec)) continue;  // follows symbolic links
    const std::string fname = it->path().filename().string();
    if (!exts.count(lower_suffix(fname))) continue;
    fs::path p = folder / fname;
    if (seen_.count(p.string()) || ledger_->skip(p.string())) continue;
    found.push_back(std::move(p));
  }
  {
    std::lock_guard lock(listing_mutex_);
    if (ec) listing_error_ = os_error(folder, ec);
    else listing_error_.reset();
  }
  if (ec) {
    log()->warn("cannot list the drop folder (will retry): {}", os_error(folder, ec));
    return {};
  }
  std::vector<std::pair<fs::file_time_type, fs::path>> keyed;
  keyed.reserve(found.size());
  bool times_ok = true;
  for (auto& p : found) {
    std::error_code tec;
    auto t = fs::last_write_time(p, tec);
    if (tec) {
      times_ok = false;
      break;
    }
    keyed.emplace_back(t, p);
  }
  if (times_ok) {
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return a.second.filename().native() < b.second.filename().native();
    });
    for (std::size_t i = 0; i < keyed.size(); ++i) found[i] = std::move(keyed[i].second);
  } else {
    std::sort(found.begin(), found.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  }
  return found;
}

bool DropFolderCamera::is_ready(const fs::path& path) {
  const std::string policy = params.get_word("ready_policy", "stable");
  if (policy == "none") return true;
  if (policy == "sentinel") {
    std::error_code ec;
    return fs::exists(fs::path(path.string() + sentinel_ext()), ec);
  }
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size == 0) return false;
  const auto now = Clock::now();
  const std::string key = path.string();
  auto it = sizes_.find(key);
  if (it == sizes_.end() || it->second.first != size) {
    sizes_[key] = {size, now};
    return false;
  }
  const double stable_s = params.get_float("stable_ms", 300) / 1000.0;
  return std::chrono::duration<double>(now - it->second.second).count() >= stable_s;
}

bool DropFolderCamera::consume(const fs::path& path) {
  if (!is_ready(path)) return false;
  std::string bytes;
  try {
    bytes = read_bytes(path);
  } catch (const detail::NotARegularFile&) {
    // Replaced by a FIFO, socket or device after the listing: never tried again.
    log()->warn("skipped, not a regular file: {}", printable(path.string()));
    sizes_.erase(path.string());
    decode_fails_.erase(path.string());
    seen_.insert(path.string());
    return false;
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted) {
      return false;  // locked by its writer or not yet readable: try again next pass
    }
    return decode_failed(path, std::string("cannot read the file: ") + e.what());
  }
  cv::Mat image;
  try {
    image = utils::decode_image(bytes);
  } catch (const ValueError&) {
    image.release();  // not a picture we read
  } catch (const cv::Exception&) {
    image.release();  // the decoder refusing the bytes is a bad file, not a dead camera
  }
  if (image.empty()) return decode_failed(path, "cannot decode the image (corrupt or unsupported format?)");

  const std::string key = path.string();
  sizes_.erase(key);
  decode_fails_.erase(key);
  Json meta = Json::object();
  meta["source_file"] = path.filename().string();
  meta["source_path"] = key;
  const std::string after = after_word();
  std::optional<fs::path> processed;
  std::string processed_error;
  if (after == "move") {
    try {
      processed = processed_dir_for_move();
    } catch (const std::exception& e) {
      processed_error = e.what();  // reported when the file is to be moved
    }
  }
  {
    std::lock_guard lock(ledger_->mutex);
    ledger_->in_flight.insert(key);
  }
  auto receipt = std::make_shared<DropReceipt>(ledger_, path, after, std::move(processed), std::move(processed_error),
                                               sentinel_ext());
  if (!emit(std::move(image), std::move(meta), std::move(receipt))) {
    ++interrupted_;  // stopping with a full queue: the file stays for the next open
    return false;
  }
  log()->debug("queued {}", printable(key));
  return true;
}

bool DropFolderCamera::decode_failed(const fs::path& path, const std::string& reason) {
  const std::string key = path.string();
  const long long count = ++decode_fails_[key];
  const long long limit = params.get_int("max_decode_retries", 3);
  if (count >= limit) {
    log()->warn("{} - excluded after {} failures: {}", reason, count, printable(key));
    seen_.insert(key);
  } else {
    log()->debug("{} — 재시도 {}/{}: {}", reason, count, limit, printable(key));
  }
  sizes_.erase(key);
  return false;
}

fs::path DropFolderCamera::processed_dir_for_move() {
  if (!processed_dir_) {
    // `after` became "move" after open: make the processed folder now.
    const auto dir = params.get("processed_dir");
    fs::path processed = (dir && truthy(*dir)) ? fs::path(to_text(*dir)) : *folder_ / "_processed";
    fs::create_directories(processed);
    std::error_code ec;
    if (fs::equivalent(processed, *folder_, ec)) {
      throw fs::filesystem_error("processed_dir is the watched folder", processed,
                                 std::make_error_code(std::errc::invalid_argument));
    }
    processed_dir_ = processed;
  }
  return *processed_dir_;
}

}  // namespace ostra::io
