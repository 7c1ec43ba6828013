#include "ostra/runtime/alarms.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "ostra/core/errors.h"
#include "ostra/core/logging.h"

namespace ostra::runtime {

namespace fs = std::filesystem;

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Changes that come in a burst (a sink failing on every part) go into one write.
constexpr auto GATHER = std::chrono::milliseconds(200);
constexpr int FILE_FORMAT = 1;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = get_logger("ostra.alarms");
  return logger;
}

std::optional<AlarmKind> kind_of(const std::string& name) {
  for (const AlarmKind k : {AlarmKind::camera_lost, AlarmKind::errors_in_row, AlarmKind::frames_dropped,
                            AlarmKind::sink_failing, AlarmKind::run_stopped, AlarmKind::sink_behind,
                            AlarmKind::triggers_without_run})
    if (name == to_string(k)) return k;
  return std::nullopt;
}

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The text of the board's file, read without trusting what stands at its name: only a regular
// file (a FIFO would block the start, a device never end), reached directly or by a symlink
// that stays in the file's own folder, and at most MAX_FILE_BYTES. Throws RuntimeError saying
// why it refused.
std::string read_board_file(const fs::path& file) {
  fs::path target = file;
  std::error_code ec;
  if (fs::is_symlink(file, ec)) {
    const fs::path folder = fs::weakly_canonical(file.parent_path(), ec);
    target = fs::weakly_canonical(file, ec);
    if (ec) throw RuntimeError("a symlink that cannot be followed");
    const auto rel = target.lexically_relative(folder);
    if (rel.empty() || rel.begin()->string() == ".." || rel.has_root_path())
      throw RuntimeError("a symlink to " + target.string() + ", outside its folder");
  }
  // O_NONBLOCK: opening a FIFO returns at once instead of waiting for a writer.
  const Fd in(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.fd < 0) throw RuntimeError(std::string("cannot open it: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) throw RuntimeError(std::string("cannot read it: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw RuntimeError("not a regular file");
  if (st.st_size > static_cast<off_t>(AlarmBoard::MAX_FILE_BYTES))
    throw RuntimeError(std::to_string(st.st_size) + " bytes, more than the " +
                       std::to_string(AlarmBoard::MAX_FILE_BYTES) + " an alarm board may take");
  std::string text(AlarmBoard::MAX_FILE_BYTES + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(in.fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw RuntimeError(std::string("cannot read it: ") + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > AlarmBoard::MAX_FILE_BYTES) throw RuntimeError("it grew past the size an alarm board may take");
  text.resize(got);
  return text;
}

// Writes `bytes` to a temporary file beside `file`, flushes it to the disk, renames it over
// `file` and flushes the folder, so a power cut leaves either the old board or the new one.
void write_durably(const fs::path& file, const std::string& bytes) {
  const fs::path tmp = fs::path(file).concat(".tmp");
  const auto fail = [&](const std::string& what) {
    const std::string reason = std::strerror(errno);
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw RuntimeError(what + " " + file.string() + ": " + reason);
  };
  {
    const Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.fd < 0) fail("cannot write");
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(out.fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("cannot write");
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(out.fd) != 0) fail("cannot flush");
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) fail("cannot replace");
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) ::fsync(dir.fd);  // the rename itself; a folder that cannot be opened keeps it in cache
}

}  // namespace

const char* to_string(AlarmKind kind) {
  switch (kind) {
    case AlarmKind::camera_lost: return "camera_lost";
    case AlarmKind::errors_in_row: return "errors_in_row";
    case AlarmKind::frames_dropped: return "frames_dropped";
    case AlarmKind::sink_failing: return "sink_failing";
    case AlarmKind::run_stopped: return "run_stopped";
    case AlarmKind::sink_behind: return "sink_behind";
    case AlarmKind::triggers_without_run: return "triggers_without_run";
  }
  return "unknown";
}

Json AlarmBoard::Alarm::to_json() const {
  Json out{{"id", id},
           {"kind", to_string(kind)},
           {"message", message},
           {"raised_at", raised_at},
           {"active", active},
           {"acknowledged", acknowledged_at.has_value()},
           {"acknowledged_at", acknowledged_at ? Json(*acknowledged_at) : Json()},
           {"before_restart", before_restart}};
  if (kind == AlarmKind::sink_failing || kind == AlarmKind::sink_behind) out["sink"] = sink;
  return out;
}

AlarmBoard::~AlarmBoard() { stop_keeping(); }

AlarmBoard::Alarm* AlarmBoard::find_active(AlarmKind kind, const std::string& source) {
  for (auto* list : {&open_, &history_})
    for (auto& a : *list)
      if (a.active && a.kind == kind && a.source == source) return &a;
  return nullptr;
}

std::int64_t AlarmBoard::raise(AlarmKind kind, const std::string& source, const std::string& message,
                               const Json& sink) {
  std::int64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Alarm* a = find_active(kind, source)) {
      // Only the text changed (a count going up): shown at once, stored with the next change
      // of what the board means (or the stop), so a sink failing on every part does not
      // rewrite the file.
      if (a->message != message) {
        a->message = message;
        texts_changed_.store(true, std::memory_order_relaxed);
      }
      return a->id;
    } else if (const auto it = std::find_if(open_.begin(), open_.end(),
                                            [&](const Alarm& o) { return o.kind == kind && o.source == source; });
               it != open_.end()) {
      it->active = true;
      if (it->before_restart) unchecked_.fetch_sub(1);
      it->before_restart = false;  // watched again
      it->message = message;
      id = it->id;
    } else {
      Alarm a;
      a.id = next_id_++;
      a.kind = kind;
      a.source = source;
      a.message = message;
      a.raised_at = now_s();
      a.sink = sink;
      open_.push_front(std::move(a));
      id = open_.front().id;
      trim();
    }
  }
  changed();
  return id;
}

void AlarmBoard::clear(AlarmKind kind, const std::string& source) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Alarm* a = find_active(kind, source);
    if (!a) return;
    a->active = false;
  }
  changed();
}

void AlarmBoard::checked(AlarmKind kind, const std::string& source) {
  if (unchecked_.load(std::memory_order_relaxed) == 0) return;
  bool any = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto* list : {&open_, &history_})
      for (auto& a : *list)
        if (a.before_restart && a.kind == kind && a.source == source) {
          a.before_restart = false;
          unchecked_.fetch_sub(1);
          any = true;
        }
  }
  if (any) changed();
}

void AlarmBoard::clear_all_but(std::optional<AlarmKind> keep) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto* list : {&open_, &history_})
      for (auto& a : *list)
        if (!keep || a.kind != *keep) a.active = false;
  }
  changed();
}

bool AlarmBoard::acknowledge(std::int64_t id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find_if(open_.begin(), open_.end(), [id](const Alarm& a) { return a.id == id; });
    // Alarms leave the open list only by acknowledgement, so every other id below next_id_ was
    // acknowledged already, also one that has since left the short history.
    if (it == open_.end()) return id >= 1 && id < next_id_;
    Alarm a = std::move(*it);
    open_.erase(it);
    a.acknowledged_at = now_s();
    history_.push_front(std::move(a));
    if (history_.size() > HISTORY_SIZE) {
      if (history_.back().before_restart) unchecked_.fetch_sub(1);
      history_.pop_back();
    }
  }
  changed();
  return true;
}

Json AlarmBoard::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Json open = Json::array();
  for (const auto& a : open_) open.push_back(a.to_json());
  Json history = Json::array();
  for (const auto& a : history_) history.push_back(a.to_json());
  return Json{{"alarms", std::move(open)}, {"alarm_history", std::move(history)}};
}

Json AlarmBoard::stored() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto list = [](const std::deque<Alarm>& alarms) {
    Json out = Json::array();
    for (const auto& a : alarms) {
      Json j = a.to_json();
      j["source"] = a.source;
      out.push_back(std::move(j));
    }
    return out;
  };
  return Json{{"format", FILE_FORMAT}, {"next_id", next_id_}, {"alarms", list(open_)}, {"alarm_history", list(history_)}};
}

void AlarmBoard::trim() {
  for (auto it = open_.end(); open_.size() > MAX_ALARMS && it != open_.begin();) {
    --it;
    if (it->active) continue;
    if (it->before_restart) unchecked_.fetch_sub(1);
    it = open_.erase(it);
  }
}

void AlarmBoard::restore(const Json& doc) {
  if (!doc.is_object()) throw ValueError("not a map");
  const auto read = [](const Json& list, std::deque<Alarm>& into, std::int64_t& top) {
    if (!list.is_array()) return;
    for (const auto& j : list) {
      if (!j.is_object() || !j.value("id", Json()).is_number_integer() || !j.value("kind", Json()).is_string()) continue;
      const auto kind = kind_of(j["kind"].get<std::string>());
      if (!kind) continue;  // a kind this version does not know
      Alarm a;
      a.id = j["id"].get<std::int64_t>();
      a.kind = *kind;
      a.source = j.value("source", Json()).is_string() ? j["source"].get<std::string>() : std::string();
      a.message = j.value("message", Json()).is_string() ? j["message"].get<std::string>() : std::string();
      a.raised_at = j.value("raised_at", Json()).is_number() ? j["raised_at"].get<double>() : 0.0;
      if (j.value("acknowledged_at", Json()).is_number()) a.acknowledged_at = j["acknowledged_at"].get<double>();
      // Nothing watches its cause any more: whether it still holds is unknown.
      a.active = false;
      a.before_restart = true;
      if (a.kind == AlarmKind::sink_failing || a.kind == AlarmKind::sink_behind) a.sink = j.value("sink", Json());
      top = std::max(top, a.id);
      into.push_back(std::move(a));
    }
  };
  std::lock_guard<std::mutex> lock(mutex_);
  if (next_id_ != 1) return;  // alarms raised here already: their ids would clash
  std::int64_t top = 0;
  read(doc.value("alarms", Json()), open_, top);
  read(doc.value("alarm_history", Json()), history_, top);
  for (auto it = open_.begin(); it != open_.end();) {  // one read as acknowledged is history
    if (it->acknowledged_at) it = open_.erase(it);
    else ++it;
  }
  while (history_.size() > HISTORY_SIZE) history_.pop_back();
  // Newest first in the file; a board of more than MAX_ALARMS keeps the newest.
  trim();
  unchecked_.store(static_cast<int>(open_.size() + history_.size()));
  const Json next = doc.value("next_id", Json());
  next_id_ = std::max(top + 1, next.is_number_integer() ? next.get<std::int64_t>() : std::int64_t{1});
}

void AlarmBoard::keep_in(const fs::path& file) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(keep_mutex_);
    if (stopping_) return;
    first = !writer_.joinable();
  }
  if (first) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(file, ec))) {
      try {
        restore(Json::parse(read_board_file(file)));
      } catch (const std::exception& e) {
        // Kept aside for whoever looks into it; the board's own file is written anew.
        fs::path aside = file;
        aside += ".unreadable";
        fs::rename(file, aside, ec);
        log()->warn("the alarms kept in {} could not be read ({}) - the board starts empty{}", file.string(),
                    describe(e), ec ? std::string() : "; the file is kept as " + aside.string());
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(keep_mutex_);
    if (stopping_) return;
    file_ = file;
    ++changes_;  // the alarms read are stored as not active, a moved board in its new place
    if (!writer_.joinable()) writer_ = std::thread([this] { write_loop(); });
  }
  keep_cv_.notify_one();
}

void AlarmBoard::changed() {
  {
    std::lock_guard<std::mutex> lock(keep_mutex_);
    if (file_.empty()) return;
    ++changes_;
  }
  keep_cv_.notify_one();
}

void AlarmBoard::write_loop() {
  std::unique_lock<std::mutex> lock(keep_mutex_);
  for (;;) {
    keep_cv_.wait(lock, [this] { return stopping_ || changes_ != written_; });
    if (changes_ == written_) {
      // Stopping: the newest texts are stored too, though nothing else changed.
      if (texts_changed_.exchange(false) && !file_.empty()) {
        const fs::path file = file_;
        lock.unlock();
        write(file);
      }
      return;
    }
    texts_changed_.store(false);
    keep_cv_.wait_for(lock, GATHER, [this] { return stopping_; });
    const std::uint64_t upto = changes_;
    const fs::path file = file_;
    lock.unlock();
    write(file);
    lock.lock();
    written_ = upto;  // a failed write is tried again at the next change
  }
}

void AlarmBoard::write(const fs::path& file) const {
  try {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    write_durably(file, stored().dump(1) + "\n");
  } catch (const std::exception& e) {
    log()->warn("the alarm board could not be stored ({}) - the alarms stay listed, but a restart now would "
                   "lose the latest changes", describe(e));
  }
}

void AlarmBoard::stop_keeping() {
  std::thread writer;
  {
    std::lock_guard<std::mutex> lock(keep_mutex_);
    stopping_ = true;
    writer = std::move(writer_);
  }
  keep_cv_.notify_one();
  if (writer.joinable()) writer.join();
}

}  // namespace ostra::runtime
