// Named loggers ("ostra.camera.drop_folder", "ostra.backpressure", ...) on spdlog, all writing
// through one shared sink so that tests can capture what any area logs. Lines go to standard
// error with a time stamp and the level; when standard error is the journal (systemd names it
// in JOURNAL_STREAM), with the sd-daemon priority prefix ("<3>" ...) and no time stamp instead.
// Thread-safe: loggers and the capture may be used from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <spdlog/spdlog.h>

namespace ostra {

// Returns the logger of `name`, creating it on first use. Never throws for a valid name.
// The pointer stays valid for the life of the process.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// Sets the level of every ostra logger (existing and future). Default: info.
void set_log_level(spdlog::level::level_enum level);

// Flushes every spdlog logger (ostra's and any other). No logging lock is held while a sink
// flushes, so it may run while other threads log or create loggers.
void flush_loggers();

// Writes `text` and a line feed to standard error, unformatted: an error the user must see,
// such as why a command or the server refused to run. When standard error is the journal each
// of its lines carries the error priority ("<3>"), so `journalctl -p err` shows them.
void print_error(std::string_view text);

namespace detail {

// Whether JOURNAL_STREAM's value ("<device>:<inode>", decimal) names the file with `device` and
// `inode`; false when unset or malformed.
bool is_journal_stream(const char* journal_stream, dev_t device, ino_t inode);

// The syslog priority of a level: critical 2, error 3, warning 4, info 6, debug and trace 7.
int journal_priority(spdlog::level::level_enum level);

}  // namespace detail

// One captured record.
struct LogRecord {
  std::string logger;
  spdlog::level::level_enum level;
  std::string message;
};

// Records every line logged by any ostra logger while it exists (tests). Also lowers the
// loggers' level to debug for that time and restores it afterwards.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // A copy of the records so far; with `logger` set, only that logger's.
  std::vector<LogRecord> records(const std::string& logger = "") const;
  // Messages only, optionally of one logger and at or above one level.
  std::vector<std::string> messages(const std::string& logger = "",
                                    spdlog::level::level_enum min_level = spdlog::level::trace) const;
  void clear();

  // Used by the shared sink.
  void add(LogRecord r);

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;  // guarded by mutex_
  spdlog::level::level_enum saved_level_;
};

}  // namespace ostra
