// ResultLog: the per-product inspection history. Every result becomes one JSON line in
// <root>/products/<product id>/logs/results.jsonl; an NG or ERROR result that comes with its
// frame also leaves the frame cut to its ROI ("<stem>.jpg") and its overlay ("<stem>_heat.jpg").
// One instance serves the whole application; every method may be called from any thread at once.
// One lock per instance serialises the history appends, clearing and deleting; images are
// written outside it. Queries take no lock at all: each reads a snapshot of the history (its
// length when the query starts) through its own descriptor, so any number of readers never
// hold up the run loop's appends, and a reader never sees a line half written (a torn newest
// line fails to parse and is skipped).
//
// Time order: the history is appended in the order results arrive, and their `ts` is the wall
// clock, so queries take the file to be in time order. They use that to stop early: reading
// ends at the first record older than `since`, and an `until` cut is found by bisecting the
// file rather than by reading every newer line. When the clock was stepped back, records
// written after the step that are older than a window's edge may be missed by both (the lines
// are never lost, only not found by that window); a query without since/until sees them all.
// Records without a finite time belong to every window: their places in each history file are
// found once (a forward scan, later extended by what was appended) and remembered for the
// process, so an `until` cut still returns them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "ostra/core/json.h"
#include "ostra/management/reversed_lines.h"
#include "ostra/schemas/common.h"

namespace ostra::management {

inline constexpr const char* RESULTS_FILENAME = "results.jsonl";
inline constexpr int DEFAULT_TAIL_LIMIT = 100;
// The longest history line a query reads; a longer one (never written by append unless a
// module puts megabytes into its details) is skipped, so a reader's memory stays bounded.
inline constexpr std::size_t MAX_HISTORY_LINE = std::size_t{1} << 20;

// One history query in progress: the records of ResultLog::tail, newest first, handed out one
// at a time, so a caller can pass them on (a streamed reply) without holding them all. Holds one
// open descriptor and at most one read block plus one line. Used by one thread at a time; it
// takes no lock and may live as long as its caller wants.
class HistoryQuery {
 public:
  HistoryQuery(HistoryQuery&&) noexcept = default;
  HistoryQuery& operator=(HistoryQuery&&) noexcept = default;

  // The next record, or none when the answer is complete. Throws filesystem_error when the
  // history cannot be read.
  std::optional<Json> next();

  // The next record (the one next() would give) appended to `out` as compact standard JSON;
  // false when the answer is complete. A history line is passed on as it is stored, less the
  // whitespace between its tokens: reading a long history costs no encoding. A record holding a
  // number JSON cannot carry (NaN, an infinity) is written anew with null in its place. Throws
  // as next().
  bool next_json(std::string& out);

 private:
  friend class ResultLog;
  HistoryQuery() = default;

  enum class Step { take, skip, stop };
  Step judge(const Json& record) const;
  std::optional<Json> next_untimed();

  struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
  };

  std::optional<ReversedLines> lines_;  // none: no history, or nothing can match
  std::size_t limit_ = 0;
  std::optional<double> since_, until_;
  std::size_t given_ = 0;
  std::optional<Json> first_;  // read ahead by query(), so failures come before any record
  std::string first_line_;     // its history line
  std::string line_;           // the history line of the record next() gave last
  // Past an `until` cut: the starts of the lines that may still belong to the answer (records
  // without a finite time), oldest first, read through fd_ up to the snapshot's end end_.
  std::vector<std::uint64_t> untimed_;
  std::unique_ptr<Fd> fd_;
  std::filesystem::path file_;
  std::uint64_t end_ = 0;
};

class ResultLog {
 public:
  // Neither checks nor creates `root`.
  explicit ResultLog(std::filesystem::path root);
  ResultLog(const ResultLog&) = delete;
  ResultLog& operator=(const ResultLog&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // The product's history folder (product_logs_dir), created with its parents when missing.
  // Throws ValueError for a product id the path service refuses (nothing is created), and
  // std::filesystem::filesystem_error when the folder cannot be created.
  std::filesystem::path log_dir(const std::string& product_id) const;

  // Records one result: one history line, and for NG / ERROR with a frame the cut frame and the
  // overlay picture. The line holds, in this order: ts (inspected_at, or null), frame_id,
  // verdict, score, threshold, module, elapsed_ms (rounded to 2 decimals; an integer stays as
  // it is), details (without a top-level "overlay" entry), then "image" and "heatmap" when those
  // files were written, then "undelivered" when `undelivered` is a non-empty list (the sinks
  // that failed to deliver the result; readers that do not know the key skip it). Written with ", " / ": " separators, non-ASCII as UTF-8, NaN/Infinity as
  // bare words, one line feed at the end.
  // An image that cannot be written is left out of the line and logged once as a warning; an
  // overlay that is not Base64 of a picture just gives no "heatmap". A text frame id has every
  // character outside [A-Za-z0-9._-] replaced by "_" in the image names.
  // Throws ValueError for a refused product id; TypeError when elapsed_ms is not a number;
  // TypeError (no inspected_at) or ValueError (non-finite inspected_at) when images are due;
  // ValueError when details hold text that is not UTF-8; filesystem_error when the folder or
  // the history cannot be written. Nothing of the line is written when it throws; images
  // already written stay.
  void append(const std::string& product_id, const InspectionResult& result,
              const std::optional<cv::Mat>& image = std::nullopt, const Json& undelivered = Json());

  // The product's records (the history lines parsed, NaN/Infinity accepted), newest first, at
  // most `limit` (a limit below 1 gives none), within since <= ts < until where given. Reading
  // stops at the first record older than `since`; with `until`, the lines at the end of the
  // file whose records are at or after it (or at or after `since`, when that is later) are cut
  // off by bisection (see the time order above), and of them only the records without a
  // numeric ts, or with a NaN or infinite one, are judged (as if read in turn). Records without
  // a numeric ts are always returned. Lines that are not JSON objects, and lines longer than
  // MAX_HISTORY_LINE, are skipped. Reads the file backwards in 64 KiB blocks, so the cost grows
  // with how far back the answer reaches, not with the file size (the first `until` query
  // that cuts a history scans it once forward; later ones scan what was appended since).
  // Takes no lock (a snapshot: lines appended meanwhile are not part of the answer). No
  // history yet: empty (the logs folder is created).
  // Throws ValueError for a refused product id; filesystem_error when the history cannot be read.
  std::vector<Json> tail(const std::string& product_id, int limit = DEFAULT_TAIL_LIMIT,
                         std::optional<double> since = std::nullopt,
                         std::optional<double> until = std::nullopt) const;

  // Whether a read creates the product's logs folder when it is missing. The server's routes
  // leave it: a read racing the product's deletion would otherwise bring the folder back.
  enum class MissingFolder { create, leave };

  // The same answer as tail, handed out record by record. The history is opened, the `until`
  // cut made and the first record read before it returns, so a failure to read the history
  // reaches the caller here. Throws as tail. With MissingFolder::leave nothing is created: a
  // product without a folder has no history.
  HistoryQuery query(const std::string& product_id, int limit = DEFAULT_TAIL_LIMIT,
                     std::optional<double> since = std::nullopt, std::optional<double> until = std::nullopt,
                     MissingFolder missing = MissingFolder::create) const;

  // The path of the entry named by the last component of `filename` in the product's logs
  // folder, or none when there is no such entry. `filename` is split at "/", empty and "."
  // parts are dropped and the last one is kept, so folder parts in front never lead out of the
  // logs folder; none when nothing remains, or the last part is "..", or holds "\" or NUL.
  // Creates the logs folder when missing, unless `missing` is MissingFolder::leave. Throws
  // ValueError for a refused product id.
  std::optional<std::filesystem::path> image_path(const std::string& product_id, const std::string& filename,
                                                  MissingFolder missing = MissingFolder::create) const;

  // Removes the product's stored images (direct entries named "*.jpg", case-sensitive) and its
  // results.jsonl, keeping the folder and every other file; returns how many images were
  // removed (one that cannot be removed is left and not counted). 0 without a logs folder, which
  // is not created. Throws ValueError for a refused product id.
  int clear_logs(const std::string& product_id);

  // Removes the product's logs folder with everything in it (nothing above it), ignoring errors
  // on the way. True when the folder existed (also when parts of it could not be removed);
  // false for a refused product id or a missing folder. Never throws for file-system errors.
  bool delete_logs(const std::string& product_id);

 private:
  const std::filesystem::path root_;  // constant after construction
  std::mutex mutex_;                  // serialises appends, clearing and deleting
};

namespace detail {

// The part of `image` an inspection looked at, as a header over the same pixels; never empty for
// a non-empty image. Null or empty `roi`: the whole image. Otherwise the corner is clamped into
// the image and the size to 1..what remains, so an ROI wholly outside shrinks to a one-pixel
// strip at the nearest edge. Throws what roi_int throws for a value that does not convert.
cv::Mat crop(const cv::Mat& image, const Json& roi);

// The shared stem of a result's image names: "<ms>_<frame id>_<verdict>". <ms> is inspected_at
// * 1000 truncated toward zero; the frame id is an integer's digits, a text with every character
// outside [A-Za-z0-9._-] replaced by "_", or "None". Throws TypeError without inspected_at,
// ValueError when it is not finite.
std::string image_stem(const InspectionResult& result);

// The history line of `record` without its line feed.
std::string history_line(const Json& record);

// Appends `line` (with its line feed) to `file`, created when missing, under an exclusive
// flock so other processes' appends never interleave with it. A file left without a final line
// feed (a writer died mid-line) first gets one. A write that fails part-way (a full disk) cuts
// the file back to its length before the call, so no half line stays. Throws
// std::filesystem::filesystem_error naming the file when it cannot be opened, locked or written.
void append_line(const std::filesystem::path& file, std::string_view line);

// Python's base64.b64decode without validation: characters outside the alphabet are skipped,
// decoding ends at complete padding; none for a wrong length.
std::optional<std::vector<std::uint8_t>> b64decode_lenient(std::string_view text);

}  // namespace detail
}  // namespace ostra::management
