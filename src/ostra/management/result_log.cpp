#include "ostra/management/result_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>
#include <tuple>

#include <opencv2/imgcodecs.hpp>

#include "ostra/core/errors.h"
#include "ostra/core/logging.h"
#include "ostra/core/pyfmt.h"
#include "ostra/core/utf8.h"
#include "ostra/management/reversed_lines.h"
#include "ostra/management/roi.h"
#include "ostra/paths.h"
#include "ostra/utils/imaging.h"

namespace ostra::management {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("ostra.result_log"); }

// Keeps a frame id from outside (trigger metadata) from steering the image name out of the
// logs folder: one "_" per character outside [A-Za-z0-9._-].
std::string safe_name_part(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    if (keep) out += ch;
    else if ((c & 0xC0) != 0x80) out += '_';  // UTF-8 continuation bytes join their lead byte
  }
  return out;
}

Json elapsed_value(const Json& elapsed) {
  if (elapsed.is_number_integer()) return elapsed;
  if (elapsed.is_number_float()) return py::round_to(elapsed.get<double>(), 2);
  throw TypeError("elapsed_ms must be a number to record a result, got " + py::repr(elapsed));
}

// Writes `img` as JPEG (codec defaults); true only when the file is written. A failure is logged
// once, since the history line will then name no image.
bool write_jpeg(const fs::path& path, const cv::Mat& img, const std::string& product_id,
                const char* what) {
  std::string reason = "the image codec reported failure";
  try {
    if (cv::imwrite(path.string(), img)) return true;
  } catch (const std::exception& e) {
    reason = describe(e);
  }
  logger()->warn(
      "could not store the {} of a result of product '{}' as {}: {}; the history line is "
      "recorded without it. Check free disk space and write access to the logs folder.",
      what, product_id, path.string(), reason);
  return false;
}

void remove_tree_best_effort(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec) return;
  if (fs::is_directory(st)) {
    std::vector<fs::path> children;
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
      children.push_back(it->path());
    for (const auto& child : children) remove_tree_best_effort(child);
  }
  fs::remove(p, ec);
}

}  // namespace

namespace detail {

cv::Mat crop(const cv::Mat& image, const Json& roi) {
  if (roi.is_null() || (roi.is_object() && roi.empty())) return image;
  if (!roi.is_object()) throw TypeError("roi must be a map or None, got " + py::repr(roi));
  const std::int64_t h = image.rows, w = image.cols;
  const std::int64_t rx = roi_get(roi, "x", 0), ry = roi_get(roi, "y", 0);
  const std::int64_t rw = roi_get(roi, "w", w), rh = roi_get(roi, "h", h);
  const std::int64_t x = std::max<std::int64_t>(0, std::min(rx, w - 1));
  const std::int64_t y = std::max<std::int64_t>(0, std::min(ry, h - 1));
  const std::int64_t cw = std::max<std::int64_t>(1, std::min(rw, w - x));
  const std::int64_t ch = std::max<std::int64_t>(1, std::min(rh, h - y));
  // An empty frame still gives a 1x1 rectangle here; OpenCV refuses it, which the caller reports.
  return image(cv::Rect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(cw),
                        static_cast<int>(ch)));
}

std::string image_stem(const InspectionResult& result) {
  if (!result.inspected_at)
    throw TypeError("inspected_at is None: the images of an NG or ERROR result are named by its time");
  const double ms = *result.inspected_at * 1000.0;
  if (!std::isfinite(ms))
    throw ValueError("inspected_at " + py::float_repr(*result.inspected_at) +
                     " is not a finite time: the images cannot be named");
  // "%.0f" of an integral double prints its exact digits, whatever its size; + 0.0 turns -0 into 0.
  char digits[400];
  std::snprintf(digits, sizeof digits, "%.0f", std::trunc(ms) + 0.0);
  const Json& fid = result.frame_id;
  const std::string frame = safe_name_part(fid.is_string() ? fid.get<std::string>() : py::repr(fid));
  return std::string(digits) + "_" + frame + "_" + to_string(result.verdict);
}

void append_line(const fs::path& file, std::string_view line) {
  const auto fail = [&](const char* what, int err) {
    throw fs::filesystem_error(what, file, std::error_code(err, std::generic_category()));
  };
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot open the history file", errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Another process may append to the same history (a second server, the command line): the
  // lock keeps its line out of the stretch a failed write cuts off again.
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) fail("cannot lock the history file", errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("cannot read the size of the history file", errno);
  const off_t before = st.st_size;

  // A process that died mid-write left a line without its end: end it, so this line is not
  // glued onto it and lost from every query.
  std::string text;
  char last = '\n';
  if (before > 0 && ::pread(fd, &last, 1, before - 1) != 1)
    fail("cannot read the history file", errno ? errno : EIO);
  if (last != '\n') text += '\n';
  text.append(line);

  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      // A full disk may take part of the line: cut it off again, or the next good line is
      // glued onto it once there is room.
      if (::ftruncate(fd, before) != 0) {
        logger()->error("could not cut a half-written line off {}: {}", file.string(),
                        std::strerror(errno));
      }
      fail("cannot write the history file", err);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string history_line(const Json& record) {
  py::DumpOptions options;
  options.ensure_ascii = false;
  options.allow_nan = true;
  return py::json_dumps(record, options);
}

std::optional<std::vector<std::uint8_t>> b64decode_lenient(std::string_view text) {
  auto value = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  int quad = 0, pads = 0;
  unsigned left = 0;
  for (const char ch : text) {
    if (ch == '=') {
      // Enough padding after two or three characters ends the data; anything later is ignored.
      if (quad >= 2 && quad + ++pads >= 4) return out;
      continue;
    }
    const int v = value(static_cast<unsigned char>(ch));
    if (v < 0) continue;
    pads = 0;
    const auto u = static_cast<unsigned>(v);
    switch (quad) {
      case 0: left = u; quad = 1; break;
      case 1: out.push_back(static_cast<std::uint8_t>((left << 2) | (u >> 4))); left = u & 0x0F; quad = 2; break;
      case 2: out.push_back(static_cast<std::uint8_t>((left << 4) | (u >> 2))); left = u & 0x03; quad = 3; break;
      default: out.push_back(static_cast<std::uint8_t>((left << 6) | u)); left = 0; quad = 0; break;
    }
  }
  if (quad != 0) return std::nullopt;
  return out;
}

}  // namespace detail

ResultLog::ResultLog(fs::path root) : root_(std::move(root)) {}

fs::path ResultLog::log_dir(const std::string& product_id) const {
  fs::path dir = product_logs_dir(product_id, root_);
  fs::create_directories(dir);
  return dir;
}

void ResultLog::append(const std::string& product_id, const InspectionResult& result,
                       const std::optional<cv::Mat>& image, const Json& undelivered) {
  const fs::path dir = log_dir(product_id);

  Json record = Json::object();
  record["ts"] = result.inspected_at ? Json(*result.inspected_at) : Json(nullptr);
  record["frame_id"] = result.frame_id;
  record["verdict"] = to_string(result.verdict);
  record["score"] = result.score;
  record["threshold"] = result.threshold;
  record["module"] = result.module;
  record["elapsed_ms"] = elapsed_value(result.elapsed_ms);
  if (!result.details.is_object())
    throw TypeError("details must be a map to record a result, got " + py::repr(result.details));
  Json details = Json::object();
  for (auto it = result.details.begin(); it != result.details.end(); ++it)
    if (it.key() != "overlay") details[it.key()] = it.value();
  record["details"] = std::move(details);

  if (image && (result.verdict == Verdict::NG || result.verdict == Verdict::ERROR)) {
    const std::string stem = detail::image_stem(result);
    const std::string cut_name = stem + ".jpg";
    cv::Mat cut;
    try {
      cut = detail::crop(*image, result.roi);
    } catch (const std::exception& e) {
      logger()->warn("could not cut the frame of a result of product '{}' to its ROI: {}; the "
                     "history line is recorded without an image.",
                     product_id, describe(e));
    }
    if (!cut.empty() && write_jpeg(dir / cut_name, cut, product_id, "cut frame"))
      record["image"] = cut_name;

    if (result.overlay && !result.overlay->empty()) {
      // An overlay that is not Base64 of a picture is the inspector's fault, not the store's:
      // it only means there is no second image.
      cv::Mat picture;
      try {
        if (auto bytes = detail::b64decode_lenient(*result.overlay))
          picture = utils::decode_image(std::span<const std::uint8_t>(*bytes));
      } catch (const ValueError&) {
        picture.release();
      } catch (const cv::Exception&) {
        picture.release();
      }
      const std::string heat_name = stem + "_heat.jpg";
      if (!picture.empty() && write_jpeg(dir / heat_name, picture, product_id, "overlay picture"))
        record["heatmap"] = heat_name;
    }
  }

  if (undelivered.is_array() && !undelivered.empty()) record["undelivered"] = undelivered;

  // Serialised before the file is touched, so a value without JSON form leaves no half line.
  std::string line = detail::history_line(record);
  line += '\n';
  const fs::path file = dir / RESULTS_FILENAME;
  std::lock_guard lock(mutex_);
  detail::append_line(file, line);
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

[[noreturn]] void read_failure(const fs::path& file, int err) {
  throw fs::filesystem_error("cannot read history file", file,
                             std::error_code(err ? err : EIO, std::generic_category()));
}

// pread until `n` bytes or the end of the file; returns how many were read.
std::size_t read_at(int fd, char* buf, std::size_t n, std::uint64_t at, const fs::path& file) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) read_failure(file, errno);
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// Whether `value` holds a number JSON cannot carry (NaN, an infinity).
bool has_non_finite(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float:
      return !std::isfinite(value.get<double>());
    case Json::value_t::object:
    case Json::value_t::array:
      for (const auto& v : value)
        if (has_non_finite(v)) return true;
      return false;
    default:
      return false;
  }
}

// Appends the JSON text `text` (already parsed, so well formed) without the whitespace between
// its tokens; strings are copied as they stand.
void append_compact(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.resize(start + text.size());
  char* to = out.data() + start;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      *to++ = c;
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      *to++ = c;
      in_string = c == '"';
    }
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
}

// A history line as the reader hands it out, parsed: none for what a query skips (not JSON, not
// a map).
std::optional<Json> parse_record(std::string_view line) {
  try {
    Json record = py::json_loads(decode_utf8_replace(line));
    if (record.is_object()) return record;
  } catch (const ValueError&) {
  }
  return std::nullopt;
}

// The record's ts when it is a number (NaN and the infinities included).
std::optional<double> record_time(const Json& record) {
  const auto ts = record.find("ts");
  if (ts == record.end() || !ts->is_number()) return std::nullopt;
  return ts->get<double>();
}

// The finite ts of a history line, or none (not JSON, not an object, no finite ts): only these
// order the history.
std::optional<double> line_time(std::string_view line) {
  const auto record = parse_record(line);
  if (!record) return std::nullopt;
  const auto t = record_time(*record);
  if (!t || !std::isfinite(*t)) return std::nullopt;
  return t;
}

// The time of the first record with a finite ts whose line starts after byte `from` (at 0
// itself when `from` is 0), looking into one block of the first `end` bytes; its line's start
// in `start`. None when no whole line of that block has one.
std::optional<double> probe_time(int fd, const fs::path& file, std::uint64_t from, std::uint64_t end,
                                 std::uint64_t& start) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(REVERSED_LINES_BLOCK, end - from));
  std::string buf(want, '\0');
  buf.resize(read_at(fd, buf.data(), want, from, file));
  std::size_t at = 0;
  if (from > 0) {
    const std::size_t nl = buf.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    at = nl + 1;
  }
  for (;;) {
    const std::size_t nl = buf.find('\n', at);
    if (nl == std::string::npos) return std::nullopt;  // no whole line left in the block
    if (const auto t = line_time(std::string_view(buf).substr(at, nl - at))) {
      start = from + at;
      return t;
    }
    at = nl + 1;
  }
}

// Where the lines at or after `bound` begin, found by bisection over the first `size` bytes
// (the history taken to be in time order): every line from the returned offset on with a finite
// ts has one at or after `bound`. Reads about log2(size / 64 KiB) blocks; stops narrowing where
// a block holds no usable time, and then leaves the rest to the ordinary filter.
std::uint64_t time_cut(int fd, const fs::path& file, std::uint64_t size, double bound) {
  std::uint64_t lo = 0, hi = size;
  for (int rounds = 0; hi - lo > REVERSED_LINES_BLOCK && rounds < 64; ++rounds) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    std::uint64_t start = 0;
    const auto t = probe_time(fd, file, mid, hi, start);
    if (!t || start >= hi) break;
    if (*t >= bound)
      hi = start;
    else
      lo = start;
  }
  return hi;
}

// ---- Lines without a finite time
//
// A time window's cut skips the lines at its end by their place in the file, but a record
// without a finite ts belongs to every window: those lines are found once per history file and
// remembered, so a later query only looks at what was appended since.

// Bytes read at a time by the forward scan.
constexpr std::size_t SCAN_BLOCK = std::size_t{1} << 20;
// Untimed lines remembered per file; a history with more is answered without a cut (every line
// read), which stays correct and is quick when such lines are common.
constexpr std::size_t MAX_UNTIMED_KEPT = 65536;
// Files remembered at once (one history per product).
constexpr std::size_t MAX_INDEXED_FILES = 64;
// Bytes of the last scanned line kept to recognise the same file later (a cleared history may
// come back under the same inode number).
constexpr std::size_t GUARD_BYTES = 256;

struct UntimedIndex {
  std::uint64_t scanned = 0;          // [0, scanned) looked at, whole lines only
  std::uint64_t guard_at = 0;         // start of the last whole line looked at
  std::string guard;                  // its first bytes
  std::vector<std::uint64_t> starts;  // line starts of records without a finite ts, ascending
  bool overflow = false;              // more than MAX_UNTIMED_KEPT of them
  std::uint64_t used = 0;             // for eviction (the table's counter when last used)
};

// A file by identity: a history cleared and written anew is another file, even when its inode
// number comes back (the birth time tells them apart where the file system keeps one).
struct FileKey {
  std::uint64_t dev, ino;
  std::int64_t born_s;
  std::uint32_t born_ns;
  bool operator<(const FileKey& o) const {
    return std::tie(dev, ino, born_s, born_ns) < std::tie(o.dev, o.ino, o.born_s, o.born_ns);
  }
};

// Shared by every ResultLog: a file is the same file whichever store reads it.
struct UntimedTable {
  std::mutex mutex;
  std::map<FileKey, UntimedIndex> files;  // guarded by mutex
  std::uint64_t clock = 0;                // guarded by mutex
};

UntimedTable& untimed_table() {
  static UntimedTable* const table = new UntimedTable();  // never destroyed: queries may run at exit
  return *table;
}

// True when a whole history line (its bytes between two line feeds) holds a record a query
// returns whatever its window: a JSON map whose ts is missing, null, not a number, NaN or
// infinite. Lines the reader skips (too long, not a map, not JSON) are not.
bool untimed_line(std::string_view raw) {
  if (raw.size() > MAX_HISTORY_LINE) return false;
  const std::string_view line = strip(raw);
  if (line.empty()) return false;
  // What append writes: ts first, as a plain number. Such a line is never untimed, whether it
  // parses or not; this spares parsing nearly every line of a long history.
  static constexpr std::string_view TIMED = "{\"ts\": ";
  if (line.size() > TIMED.size() + 1 && line.substr(0, TIMED.size()) == TIMED) {
    const char c = line[TIMED.size()], d = line[TIMED.size() + 1];
    if ((c >= '0' && c <= '9') || (c == '-' && d >= '0' && d <= '9')) return false;
  }
  const auto record = parse_record(line);
  if (!record) return false;
  const auto t = record_time(*record);
  return !t || !std::isfinite(*t);
}

// Extends `index` over the whole lines of [index.scanned, end).
void scan_untimed(int fd, const fs::path& file, std::uint64_t end, UntimedIndex& index) {
  if (index.scanned >= end) return;
  // Mostly a few appended lines: no more room than they need.
  std::vector<char> block(static_cast<std::size_t>(std::min<std::uint64_t>(SCAN_BLOCK, end - index.scanned)));
  std::string carry;         // the start of a line that continues in the next block
  bool carry_long = false;   // that line is already longer than a query reads
  std::uint64_t line_start = index.scanned;
  auto finish_line = [&](std::string_view raw, std::uint64_t start) {
    if (untimed_line(raw)) {
      if (index.starts.size() < MAX_UNTIMED_KEPT)
        index.starts.push_back(start);
      else
        index.overflow = true;
    }
    index.guard_at = start;
    index.guard.assign(raw.substr(0, GUARD_BYTES));
  };
  for (std::uint64_t at = index.scanned; at < end;) {
    const std::size_t got =
        read_at(fd, block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(SCAN_BLOCK, end - at)), at, file);
    if (got == 0) break;  // shorter than the snapshot: a writer cut a torn line off
    const char* p = block.data();
    const char* const stop = p + got;
    while (p < stop) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(stop - p)));
      const char* const piece_end = nl ? nl : stop;
      if (carry.empty() && !carry_long && nl) {
        finish_line(std::string_view(p, static_cast<std::size_t>(nl - p)), line_start);
      } else {
        if (!carry_long) {
          carry.append(p, piece_end);
          if (carry.size() > MAX_HISTORY_LINE) {
            carry_long = true;
            carry.clear();
          }
        }
        if (nl) {
          if (carry_long) {
            index.guard_at = line_start;
            index.guard.clear();
            // Its first bytes are gone; read them back for the guard.
            std::string head(GUARD_BYTES, '\0');
            head.resize(read_at(fd, head.data(), GUARD_BYTES, line_start, file));
            index.guard = head;
          } else {
            finish_line(carry, line_start);
          }
          carry.clear();
          carry_long = false;
        }
      }
      if (!nl) break;
      p = nl + 1;
      line_start = at + static_cast<std::uint64_t>(p - block.data());
      index.scanned = line_start;
    }
    at += got;
  }
}

// True when the history `fd` still holds what `index` was made from.
bool same_history(int fd, const fs::path& file, std::uint64_t size, const UntimedIndex& index) {
  if (index.scanned == 0) return true;
  if (size < index.scanned) return false;  // cut back or replaced
  std::string head(index.guard.size(), '\0');
  head.resize(read_at(fd, head.data(), head.size(), index.guard_at, file));
  return head == index.guard;
}

// The untimed lines of the first `end` bytes of the history open as `fd`, from the table
// brought up to date (the file is scanned from where it was left, or from its start).
UntimedIndex untimed_index(int fd, const fs::path& file, std::uint64_t end) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_SIZE | STATX_BTIME, &st) != 0) read_failure(file, errno);
  const bool born = (st.stx_mask & STATX_BTIME) != 0;
  const FileKey key{(std::uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor, st.stx_ino,
                    born ? st.stx_btime.tv_sec : 0, born ? st.stx_btime.tv_nsec : 0u};
  const auto size = static_cast<std::uint64_t>(st.stx_size);
  UntimedTable& table = untimed_table();
  UntimedIndex index;
  {
    std::lock_guard lock(table.mutex);
    if (const auto it = table.files.find(key); it != table.files.end()) {
      it->second.used = ++table.clock;  // read often, kept: eviction takes the least used
      index = it->second;
    }
  }
  if (!same_history(fd, file, size, index)) index = UntimedIndex{};
  if (index.scanned >= end || index.overflow) return index;
  // Scanned without the table's lock: a first scan of a long history takes a while, and other
  // queries need not wait for it.
  scan_untimed(fd, file, end, index);
  std::lock_guard lock(table.mutex);
  index.used = ++table.clock;
  auto [it, fresh] = table.files.try_emplace(key, index);
  if (!fresh && it->second.scanned <= index.scanned) it->second = index;
  if (table.files.size() > MAX_INDEXED_FILES) {
    auto oldest = table.files.begin();
    for (auto i = table.files.begin(); i != table.files.end(); ++i)
      if (i->second.used < oldest->second.used) oldest = i;
    table.files.erase(oldest);
  }
  return index;
}

}  // namespace

HistoryQuery::Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

// Whether a record is answered, skipped, or ends the answer, by the window.
HistoryQuery::Step HistoryQuery::judge(const Json& record) const {
  if (const auto t = record_time(record)) {
    // The history is in time order: nothing further back can fall in the window.
    if (since_ && *t < *since_) return Step::stop;
    if (until_ && *t >= *until_) return Step::skip;
  }
  return Step::take;
}

std::optional<Json> HistoryQuery::next_untimed() {
  while (!untimed_.empty()) {
    const std::uint64_t start = untimed_.back();
    untimed_.pop_back();
    // The line as the reader would give it: up to its line feed or the snapshot's end.
    const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(MAX_HISTORY_LINE + 1, end_ - start));
    std::string raw(cap, '\0');
    raw.resize(read_at(fd_->fd, raw.data(), cap, start, file_));
    if (const auto nl = raw.find('\n'); nl != std::string::npos) raw.resize(nl);
    if (raw.size() > MAX_HISTORY_LINE) continue;
    std::string line = decode_utf8_replace(strip(raw));  // as the reader gives a line
    auto record = parse_record(line);
    if (!record) continue;
    switch (judge(*record)) {
      case Step::stop:
        untimed_.clear();
        lines_.reset();
        return std::nullopt;
      case Step::skip:
        continue;
      case Step::take:
        line_ = std::move(line);
        return record;
    }
  }
  fd_.reset();
  return std::nullopt;
}

std::optional<Json> HistoryQuery::next() {
  if (first_) {
    std::optional<Json> out = std::move(first_);
    first_.reset();
    line_.swap(first_line_);
    return out;
  }
  if (given_ >= limit_) return std::nullopt;
  if (!untimed_.empty()) {
    if (auto record = next_untimed()) {
      ++given_;
      return record;
    }
  }
  if (!lines_) return std::nullopt;
  while (auto line = lines_->next()) {
    Json record;
    try {
      record = py::json_loads(*line);
    } catch (const ValueError&) {
      continue;  // a torn or foreign line: the records around it still count
    }
    if (!record.is_object()) continue;
    const Step step = judge(record);
    if (step == Step::stop) break;
    if (step == Step::skip) continue;
    ++given_;
    line_ = std::move(*line);
    return record;
  }
  lines_.reset();  // closes the file at once
  return std::nullopt;
}

bool HistoryQuery::next_json(std::string& out) {
  const std::optional<Json> record = next();
  if (!record) return false;
  if (has_non_finite(*record)) {
    out += record->dump(-1, ' ', false, Json::error_handler_t::replace);
  } else {
    append_compact(out, line_);
  }
  return true;
}

HistoryQuery ResultLog::query(const std::string& product_id, int limit, std::optional<double> since,
                              std::optional<double> until, MissingFolder missing) const {
  const fs::path dir = missing == MissingFolder::create ? log_dir(product_id) : product_logs_dir(product_id, root_);
  const fs::path file = dir / RESULTS_FILENAME;
  HistoryQuery q;
  q.limit_ = limit < 1 ? 0 : static_cast<std::size_t>(limit);
  q.since_ = since;
  q.until_ = until;
  if (q.limit_ == 0) return q;
  auto fd = std::make_unique<HistoryQuery::Fd>(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd->fd < 0) {
    if (errno == ENOENT) return q;  // no history yet, or it was just cleared
    throw fs::filesystem_error("cannot open history file", file, std::error_code(errno, std::generic_category()));
  }
  struct stat st {};
  if (::fstat(fd->fd, &st) != 0)
    throw fs::filesystem_error("cannot read the size of history file", file,
                               std::error_code(errno, std::generic_category()));
  // The snapshot: what was appended before this moment, and nothing after.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t end = size;
  if (until && !std::isnan(*until)) {
    // Reading from the end would stop at the first record older than `since` when that lies
    // above `until`: the cut goes to the later of the two bounds.
    const double bound = since && *since > *until ? *since : *until;
    const std::uint64_t cut = time_cut(fd->fd, file, size, bound);
    if (cut < size) {
      // Past the cut only records without a finite time can be part of the answer.
      const UntimedIndex index = untimed_index(fd->fd, file, size);
      if (index.overflow) {
        end = size;  // too many to remember: every line is read and filtered instead
      } else {
        end = cut;
        for (const std::uint64_t start : index.starts)
          if (start >= cut && start < size) q.untimed_.push_back(start);
        // A last line after the scanned part (no line feed yet) is looked at as the reader would.
        if (index.scanned < size && index.scanned >= cut) q.untimed_.push_back(index.scanned);
        if (!q.untimed_.empty()) {
          q.file_ = file;
          q.end_ = size;
          q.fd_ = std::move(fd);
        }
      }
    }
  }
  if (end > 0) q.lines_.emplace(file, REVERSED_LINES_BLOCK, end, MAX_HISTORY_LINE);
  q.first_ = q.next();
  q.first_line_.swap(q.line_);
  return q;
}

std::vector<Json> ResultLog::tail(const std::string& product_id, int limit, std::optional<double> since,
                                  std::optional<double> until) const {
  std::vector<Json> out;
  HistoryQuery q = query(product_id, limit, since, until);
  while (auto record = q.next()) out.push_back(std::move(*record));
  return out;
}

std::optional<fs::path> ResultLog::image_path(const std::string& product_id, const std::string& filename,
                                              MissingFolder missing) const {
  // Only the last component counts: folder parts in front, relative ones included, are dropped.
  std::string name;
  for (std::size_t at = 0; at <= filename.size();) {
    const std::size_t slash = std::min(filename.find('/', at), filename.size());
    const std::string part = filename.substr(at, slash - at);
    if (!part.empty() && part != ".") name = part;
    at = slash + 1;
  }
  if (name.empty() || name == ".." || name.find_first_of(std::string("\\\0", 2)) != std::string::npos)
    return std::nullopt;
  const fs::path p =
      (missing == MissingFolder::create ? log_dir(product_id) : product_logs_dir(product_id, root_)) / name;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(p, ec))) return std::nullopt;
  return p;
}

int ResultLog::clear_logs(const std::string& product_id) {
  const fs::path dir = product_logs_dir(product_id, root_);
  std::lock_guard lock(mutex_);
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;
  std::vector<fs::path> images;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".jpg") == 0 &&
        !it->is_directory(type_ec))
      images.push_back(it->path());
  }
  int removed = 0;
  for (const auto& p : images) {
    std::error_code rm_ec;
    if (fs::remove(p, rm_ec) && !rm_ec) ++removed;
  }
  fs::remove(dir / RESULTS_FILENAME, ec);
  return removed;
}

bool ResultLog::delete_logs(const std::string& product_id) {
  fs::path dir;
  try {
    dir = product_logs_dir(product_id, root_);
  } catch (const ValueError&) {
    return false;
  }
  std::lock_guard lock(mutex_);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return false;
  remove_tree_best_effort(dir);
  return true;
}

}  // namespace ostra::management
