#include "ostra/runtime/heartbeat.h"

#include <pthread.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <cmath>
#include <exception>

#include "ostra/core/errors.h"
#include "ostra/core/event.h"
#include "ostra/core/logging.h"

namespace ostra::runtime {

namespace {

constexpr double MIN_INTERVAL_S = 0.2;
constexpr double JOIN_LIMIT_S = 2.0;

double now_epoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Everything the beat thread touches. The thread keeps its own reference, so a Heartbeat
// destroyed while its beat function hangs leaves the thread with valid state.
struct Heartbeat::Shared {
  // Constant after construction.
  double interval;
  std::function<void(double)> beat_fn;

  Event stop;
  // Set by the thread as its last act; cleared by start before a new thread exists.
  Event done;
  std::atomic<double> last_beat{0.0};

  void run() {
    pthread_setname_np(pthread_self(), "heartbeat");  // visible in ps, top and debuggers
    auto log = get_logger("ostra.heartbeat");
    while (!stop.is_set()) {
      const double stamp = now_epoch();
      last_beat.store(stamp);
      if (beat_fn) {
        try {
          beat_fn(stamp);
        } catch (...) {
          log->error("하트비트 콜백 오류: {}", describe_current());
        }
      }
      stop.wait(interval);
    }
    done.set();
  }
};

Heartbeat::Heartbeat(double interval_s, std::function<void(double)> beat_fn)
    : shared_(std::make_shared<Shared>()) {
  // "not >=" so that NaN also takes the floor.
  shared_->interval = interval_s >= MIN_INTERVAL_S ? interval_s : MIN_INTERVAL_S;
  shared_->beat_fn = std::move(beat_fn);
}

Heartbeat::~Heartbeat() {
  try {
    stop();
    if (thread_.joinable()) thread_.detach();  // still inside the beat function
  } catch (...) {
    get_logger("ostra.heartbeat")->error("heartbeat shutdown failed: {}", describe_current());
  }
}

void Heartbeat::start() {
  if (thread_.joinable()) {
    if (!shared_->done.is_set()) return;  // running, or still finishing after stop gave up
    thread_.join();
  }
  shared_->stop.clear();
  shared_->done.clear();
  thread_ = std::thread([s = shared_] { s->run(); });
}

void Heartbeat::stop() {
  shared_->stop.set();
  if (!thread_.joinable()) return;
  if (shared_->done.wait(JOIN_LIMIT_S)) thread_.join();
}

bool Heartbeat::is_alive(std::optional<double> max_age_s) const {
  const double last = shared_->last_beat.load();
  if (last == 0.0) return false;
  const double age = now_epoch() - last;
  const double limit = max_age_s ? *max_age_s : 3.0 * shared_->interval;
  return age <= limit;
}

double Heartbeat::last_beat() const { return shared_->last_beat.load(); }

}  // namespace ostra::runtime
