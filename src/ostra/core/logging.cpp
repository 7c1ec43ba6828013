#include "ostra/core/logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace ostra {
namespace {

// Lock order, one way everywhere: registry_mutex() before spdlog's registry lock; a sink's
// lock before captures_mutex() before a LogCapture's own. Nothing calls into spdlog's registry
// or a sink while holding captures_mutex(), and no sink is entered under spdlog's registry
// lock (flush_loggers copies the loggers out first), so no cycle can form.

// Guards logger creation and the current level.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

// Guards captures(); a leaf taken by the capture sink under its own lock.
std::mutex& captures_mutex() {
  static std::mutex m;
  return m;
}

// Guarded by captures_mutex().
std::vector<LogCapture*>& captures() {
  static std::vector<LogCapture*> v;
  return v;
}

spdlog::level::level_enum& current_level() {
  static spdlog::level::level_enum level = spdlog::level::info;
  return level;
}

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    LogRecord r{std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                std::string(msg.payload.begin(), msg.payload.end())};
    std::lock_guard<std::mutex> lock(captures_mutex());
    for (LogCapture* c : captures()) c->add(r);
  }
  void flush_() override {}
};

// The sd-daemon prefix of a line: "<3>" for an error ... "<7>" for debug.
class PriorityFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const char text[] = {'<', static_cast<char>('0' + detail::journal_priority(msg.level)), '>'};
    dest.append(text, text + sizeof text);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<PriorityFlag>(); }
};

// Whether standard error is the journal (systemd names it in JOURNAL_STREAM). Decided once.
bool stderr_is_journal() {
  static const bool journal = [] {
    struct stat st {};
    return fstat(STDERR_FILENO, &st) == 0 &&
           detail::is_journal_stream(std::getenv("JOURNAL_STREAM"), st.st_dev, st.st_ino);
  }();
  return journal;
}

std::shared_ptr<spdlog::sinks::sink> stderr_sink() {
  static auto sink = [] {
    auto s = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    if (stderr_is_journal()) {
      // journald stamps each line itself and reads the priority from the prefix.
      auto formatter = std::make_unique<spdlog::pattern_formatter>();
      formatter->add_flag<PriorityFlag>('*').set_pattern("%*%n: %v");
      s->set_formatter(std::move(formatter));
    } else {
      s->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%-7l%$ %n: %v");
    }
    return s;
  }();
  return sink;
}

std::shared_ptr<spdlog::sinks::sink> capture_sink() {
  static auto sink = std::make_shared<CaptureSink>();
  return sink;
}

}  // namespace

namespace detail {

bool is_journal_stream(const char* journal_stream, dev_t device, ino_t inode) {
  if (journal_stream == nullptr) return false;
  const std::string value(journal_stream);
  const auto colon = value.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) return false;
  const auto digits = [](const std::string& t) { return t.find_first_not_of("0123456789") == std::string::npos; };
  const std::string dev_text = value.substr(0, colon), ino_text = value.substr(colon + 1);
  if (!digits(dev_text) || !digits(ino_text) || dev_text.size() > 20 || ino_text.size() > 20) return false;
  try {
    return std::stoull(dev_text) == static_cast<unsigned long long>(device) &&
           std::stoull(ino_text) == static_cast<unsigned long long>(inode);
  } catch (const std::exception&) {
    return false;  // out of range
  }
}

int journal_priority(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical: return 2;
    case spdlog::level::err: return 3;
    case spdlog::level::warn: return 4;
    case spdlog::level::info: return 6;
    default: return 7;
  }
}

}  // namespace detail

void print_error(std::string_view text) {
  // journald judges every line on its own: each one carries the prefix.
  const std::string_view prefix = stderr_is_journal() ? "<3>" : "";
  std::string out;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    out.append(prefix).append(text.substr(at, end - at)).append("\n");
    at = end + 1;
  }
  std::fputs(out.c_str(), stderr);
  std::fflush(stderr);
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(
      name, spdlog::sinks_init_list{stderr_sink(), capture_sink()});
  logger->set_level(current_level());
  spdlog::register_logger(logger);
  return logger;
}

void set_log_level(spdlog::level::level_enum level) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  current_level() = level;
  spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& l) { l->set_level(level); });
}

void flush_loggers() {
  std::vector<std::shared_ptr<spdlog::logger>> loggers;
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { loggers.push_back(l); });
  for (const auto& l : loggers) l->flush();
}

LogCapture::LogCapture() {
  {
    std::lock_guard<std::mutex> lock(registry_mutex());
    saved_level_ = current_level();
  }
  {
    std::lock_guard<std::mutex> lock(captures_mutex());
    captures().push_back(this);
  }
  // Capture sees debug lines; the terminal still shows only what it showed before.
  stderr_sink()->set_level(saved_level_);
  set_log_level(spdlog::level::debug);
}

LogCapture::~LogCapture() {
  set_log_level(saved_level_);
  stderr_sink()->set_level(spdlog::level::trace);
  std::lock_guard<std::mutex> lock(captures_mutex());
  auto& v = captures();
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

void LogCapture::add(LogRecord r) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back(std::move(r));
}

std::vector<LogRecord> LogCapture::records(const std::string& logger) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (logger.empty()) return records_;
  std::vector<LogRecord> out;
  for (const auto& r : records_)
    if (r.logger == logger) out.push_back(r);
  return out;
}

std::vector<std::string> LogCapture::messages(const std::string& logger,
                                              spdlog::level::level_enum min_level) const {
  std::vector<std::string> out;
  for (const auto& r : records(logger))
    if (r.level >= min_level) out.push_back(r.message);
  return out;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

}  // namespace ostra
