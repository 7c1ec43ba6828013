#include "ostra/core/logging.h"

#include <algorithm>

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

std::shared_ptr<spdlog::sinks::sink> stderr_sink() {
  static auto sink = [] {
    auto s = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    s->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%-7l%$ %n: %v");
    return s;
  }();
  return sink;
}

std::shared_ptr<spdlog::sinks::sink> capture_sink() {
  static auto sink = std::make_shared<CaptureSink>();
  return sink;
}

}  // namespace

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
