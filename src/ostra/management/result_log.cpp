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
#include <system_error>

#include <opencv2/imgcodecs.hpp>

#include "ostra/core/errors.h"
#include "ostra/core/logging.h"
#include "ostra/core/pyfmt.h"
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

// The numeric ts of a history line, or none (not JSON, not an object, no numeric ts).
std::optional<double> line_time(std::string_view line) {
  try {
    const Json record = py::json_loads(line);
    if (!record.is_object()) return std::nullopt;
    const auto ts = record.find("ts");
    if (ts == record.end() || !ts->is_number()) return std::nullopt;
    return ts->get<double>();
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

// The time of the first record with a numeric ts whose line starts after byte `from` (at 0
// itself when `from` is 0), looking into one block of the first `end` bytes; its line's start
// in `start`. None when no whole line of that block has one.
std::optional<double> probe_time(int fd, std::uint64_t from, std::uint64_t end, std::uint64_t& start) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(REVERSED_LINES_BLOCK, end - from));
  std::string buf(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd, buf.data() + got, want - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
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

// Where the lines at or after `until` begin, found by bisection over the first `size` bytes
// (the history taken to be in time order): every line from the returned offset on has a ts at
// or after `until`. Reads about log2(size / 64 KiB) blocks; stops narrowing where a block
// holds no usable time, and then leaves the rest to the ordinary filter.
std::uint64_t until_cut(int fd, std::uint64_t size, double until) {
  std::uint64_t lo = 0, hi = size;
  for (int rounds = 0; hi - lo > REVERSED_LINES_BLOCK && rounds < 64; ++rounds) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    std::uint64_t start = 0;
    const auto t = probe_time(fd, mid, hi, start);
    if (!t || start >= hi) break;
    if (*t >= until)
      hi = start;
    else
      lo = start;
  }
  return hi;
}

}  // namespace

std::optional<Json> HistoryQuery::next() {
  if (first_) {
    std::optional<Json> out = std::move(first_);
    first_.reset();
    return out;
  }
  if (!lines_ || given_ >= limit_) return std::nullopt;
  while (auto line = lines_->next()) {
    Json record;
    try {
      record = py::json_loads(*line);
    } catch (const ValueError&) {
      continue;  // a torn or foreign line: the records around it still count
    }
    if (!record.is_object()) continue;
    if (const auto ts = record.find("ts"); ts != record.end() && ts->is_number()) {
      const double t = ts->get<double>();
      // The history is in time order: nothing further back can fall in the window.
      if (since_ && t < *since_) break;
      if (until_ && t >= *until_) continue;
    }
    ++given_;
    return record;
  }
  lines_.reset();  // closes the file at once
  return std::nullopt;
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
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return q;  // no history yet, or it was just cleared
    throw fs::filesystem_error("cannot open history file", file, std::error_code(errno, std::generic_category()));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    throw fs::filesystem_error("cannot read the size of history file", file,
                               std::error_code(errno, std::generic_category()));
  // The snapshot: what was appended before this moment, and nothing after.
  std::uint64_t end = static_cast<std::uint64_t>(st.st_size);
  if (until && !std::isnan(*until)) end = until_cut(fd, end, *until);
  if (end == 0) return q;
  q.lines_.emplace(file, REVERSED_LINES_BLOCK, end, MAX_HISTORY_LINE);
  q.first_ = q.next();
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
