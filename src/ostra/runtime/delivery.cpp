#include "ostra/runtime/delivery.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "ostra/core/errors.h"
#include "ostra/core/event.h"
#include "ostra/core/logging.h"
#include "ostra/io/camera/base.h"
#include "ostra/io/modbus_client.h"
#include "ostra/io/sink/base.h"
#include "ostra/io/sink/plc_tcp.h"

namespace ostra::runtime {

namespace {

using Clock = std::chrono::steady_clock;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = get_logger("ostra.engine");
  return logger;
}

// Whether a failed send was the link's fault (no answer in time, a broken connection) rather
// than the PLC answering with an exception: only then is the link worth watching.
bool link_fault(const std::exception& e) {
  const auto* m = find_in_chain<io::ModbusError>(e);
  return m != nullptr && m->code() != 0;
}

// A lane thread that is still busy after this is left to finish on its own.
constexpr std::chrono::milliseconds JOIN_LIMIT{200};
// History lanes write what they hold before a stop returns; this bounds a hung disk.
constexpr std::chrono::seconds HISTORY_LIMIT{10};

// Threads still waiting for a peer when delivery ended. Each ends on its own within the peer's
// time limits; the ones that ended are joined at the next hand-over, the rest when the process
// exits, before the loggers they may still use are gone (made after the delivery's logger, so
// destroyed before it).
class Stragglers {
 public:
  static Stragglers& instance() {
    static Stragglers s;
    return s;
  }
  void keep(std::thread t, std::function<bool()> ended) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (!it->second()) {
        ++it;
        continue;
      }
      it->first.join();
      it = threads_.erase(it);
    }
    threads_.emplace_back(std::move(t), std::move(ended));
  }
  ~Stragglers() {
    for (auto& [t, ended] : threads_) t.join();
  }

 private:
  Stragglers() { log(); }
  std::mutex mutex_;
  std::vector<std::pair<std::thread, std::function<bool()>>> threads_;
};

}  // namespace

// One result on its way. `outcome[i]`: nullopt while lane i has not settled it, "" when
// delivered, else why not. Guarded by Core::mutex after post.
struct Parcel {
  InspectionResult result;
  io::SinkContext context;
  cv::Mat image;
  std::shared_ptr<io::FrameReceipt> receipt;
  std::vector<std::optional<std::string>> outcome;
  std::size_t pending = 0;
};

struct Lane {
  // Constant after construction.
  std::size_t index = 0;
  std::shared_ptr<io::ResultSink> sink;
  std::shared_ptr<io::PlcTcpSink> plc;  // set for a PLC sink on the network (not simulated)
  SinkLabel label;
  bool beats = false;  // a PLC sink with a heartbeat register

  // Guarded by Core::mutex.
  std::deque<std::shared_ptr<Parcel>> queue;
  std::shared_ptr<Parcel> in_flight;
  std::optional<long long> beat;
  bool quit = false;
  std::int64_t delivered = 0, failed = 0, queue_full = 0;
  // The link watch of a PLC lane.
  bool down = false;            // sends fail at once; the reconnect thread brings the link back
  bool attempting = false;      // a reconnect attempt runs
  bool attempt_wanted = false;  // the lane asks for one now
  bool last_attempt_slow = false;
  Clock::time_point last_attempt{};
  Clock::time_point down_since{};
  std::int64_t deferred = 0;  // results failed at once in this outage
  std::condition_variable wake;       // the lane thread: work, a beat or quit
  std::condition_variable relink;     // the reconnect thread
  std::condition_variable attempted;  // an attempt ended

  // The failures since the last delivery, for the alarm; guarded by alarm_mutex (taken by the
  // lane thread and by post when the lane is full).
  std::mutex alarm_mutex;
  std::int64_t streak = 0;

  std::thread worker, relinker;
  Event worker_done, relinker_done;
};

struct SinkDelivery::Core {
  std::shared_ptr<AlarmBoard> alarms;
  std::string product_id;
  Done done;
  std::size_t depth = DEPTH;
  std::vector<std::shared_ptr<Lane>> lanes;

  mutable std::mutex mutex;
  std::condition_variable settled;  // an outcome was set (history lanes and finish wait on it)
  std::deque<std::shared_ptr<Parcel>> order;  // posted and not yet done, oldest first
  std::atomic<std::int64_t> failures{0};

  std::mutex completion_mutex;  // keeps `done` calls in order; guards `closed`
  bool closed = false;

  // A history lane also holds the results that wait for another sink's outcome, so it has
  // room for a few lanes' worth before a line is lost.
  std::size_t capacity(const Lane& lane) const { return lane.label.record ? depth * 4 : depth; }

  bool others_settled(const Parcel& p) const {
    for (const auto& lane : lanes)
      if (!lane->label.record && !p.outcome[lane->index]) return false;
    return true;
  }

  void complete() {
    std::lock_guard<std::mutex> order_lock(completion_mutex);
    for (;;) {
      std::shared_ptr<Parcel> p;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (order.empty() || order.front()->pending > 0) return;
        p = std::move(order.front());
        order.pop_front();
      }
      if (closed) continue;
      try {
        done(p->result, p->image, p->receipt);
      } catch (...) {
        log()->error("product {}: after delivery: {}", product_id, describe_current());
      }
    }
  }

  void count_failure(Lane& lane, const std::string& failure) {
    failures.fetch_add(1);
    std::lock_guard<std::mutex> lock(lane.alarm_mutex);
    const std::int64_t n = ++lane.streak;
    alarms->raise(AlarmKind::sink_failing, lane.label.title(),
                  fmt::format("sink {} did not deliver {} result{} - the last: {}", lane.label.title(), n,
                              n == 1 ? "" : "s", failure),
                  Json{{"type", lane.label.type}, {"address", lane.label.address}});
  }

  void count_delivery(Lane& lane) {
    std::lock_guard<std::mutex> lock(lane.alarm_mutex);
    if (lane.streak > 0) alarms->clear(AlarmKind::sink_failing, lane.label.title());
    lane.streak = 0;
  }

  // Records lane's outcome for p unless a stop already did; then alarms, and `done` when p
  // was the last to settle.
  void settle(Lane& lane, const std::shared_ptr<Parcel>& p, const std::string& failure) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (lane.in_flight == p) lane.in_flight.reset();
      if (p->outcome[lane.index]) return;  // the stop settled it meanwhile
      p->outcome[lane.index] = failure;
      --p->pending;
      ++(failure.empty() ? lane.delivered : lane.failed);
    }
    settled.notify_all();
    if (!lane.label.record) wake_history();
    if (failure.empty())
      count_delivery(lane);
    else
      count_failure(lane, failure);
    complete();
  }

  void wake_history() {
    for (const auto& lane : lanes)
      if (lane->label.record) lane->wake.notify_one();
  }
  void send_history(Lane& lane, Parcel& p);
  void send_plc(Lane& lane, Parcel& p);
  void link_lost(Lane& lane);  // needs mutex
  void run_lane(Lane& lane) noexcept;
  void run_relinker(Lane& lane) noexcept;
};

void SinkDelivery::Core::link_lost(Lane& lane) {
  if (lane.down) {
    ++lane.deferred;
    return;
  }
  lane.down = true;
  lane.down_since = Clock::now();
  lane.deferred = 1;
  lane.relink.notify_all();
}

void SinkDelivery::Core::send_history(Lane& lane, Parcel& p) {
  Json undelivered = Json::array();
  {
    std::unique_lock<std::mutex> lock(mutex);
    settled.wait(lock, [&] { return others_settled(p); });
    for (const auto& other : lanes) {
      const auto& o = p.outcome[other->index];
      if (other->label.record || o->empty()) continue;
      undelivered.push_back(Json{{"sink", other->label.type}, {"address", other->label.address}, {"error", *o}});
    }
  }
  io::SinkContext context = p.context;
  if (!undelivered.empty()) context.undelivered = std::move(undelivered);
  lane.sink->send(p.result, context);
}

void SinkDelivery::Core::send_plc(Lane& lane, Parcel& p) {
  bool down = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    down = lane.down;
    if (down && !lane.attempting && !lane.last_attempt_slow) {
      // The last attempt was refused at once: one more is cheap, and gets this result through
      // if the PLC is back.
      lane.attempt_wanted = true;
      lane.relink.notify_all();
      lane.attempted.wait_for(lock, SHORT_CHECK, [&] { return (!lane.attempt_wanted && !lane.attempting) || lane.quit; });
    }
  }
  try {
    if (down)
      lane.plc->send_on_link(p.result, p.context);
    else
      lane.plc->send(p.result, p.context);
  } catch (const std::exception& e) {
    const bool fault = link_fault(e);
    // A connection that did not answer is not tried again: the reconnect thread makes a new one.
    if (fault) lane.plc->close();
    if (fault || !lane.plc->connected()) {
      std::lock_guard<std::mutex> lock(mutex);
      link_lost(lane);
    }
    throw;
  }
}

void SinkDelivery::Core::run_lane(Lane& lane) noexcept {
  pthread_setname_np(pthread_self(), "sink-lane");
  for (;;) {
    std::shared_ptr<Parcel> p;
    std::optional<long long> beat;
    {
      std::unique_lock<std::mutex> lock(mutex);
      // A history lane wakes only once its next result has every other sink's outcome.
      lane.wake.wait(lock, [&] {
        return lane.quit || lane.beat ||
               (!lane.queue.empty() && (!lane.label.record || others_settled(*lane.queue.front())));
      });
      if (!lane.queue.empty()) {
        p = std::move(lane.queue.front());
        lane.queue.pop_front();
        lane.in_flight = p;
      } else if (lane.quit) {
        break;
      } else {
        beat = lane.beat;
        lane.beat.reset();
        if (lane.down) beat.reset();  // no link to beat on
      }
    }
    if (beat) {
      lane.plc->write_heartbeat(Json(*beat));  // never throws for the link; lowers the flag on failure
      if (!lane.plc->connected()) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!lane.down) {
          link_lost(lane);
          lane.deferred = 0;
        }
      }
      continue;
    }
    if (!p) continue;
    std::string failure;
    try {
      if (lane.label.record)
        send_history(lane, *p);
      else if (lane.plc)
        send_plc(lane, *p);
      else
        lane.sink->send(p->result, p->context);
    } catch (const io::SinkError& e) {
      failure = describe(e);
      log()->warn("product {} frame {}: {}", product_id, p->result.frame_id.dump(), failure);
    } catch (...) {
      // Not a delivery failure the sink foresaw (a full disk under the history, a bad
      // setting): still one sink's trouble, never the line's.
      failure = describe_current();
      log()->error("product {} frame {}: sink {} failed: {}", product_id, p->result.frame_id.dump(),
                   lane.sink->name(), failure);
    }
    settle(lane, p, failure);
  }
  try {
    lane.sink->close();
  } catch (...) {
    log()->warn("closing sink {} failed: {}", lane.sink->name(), describe_current());
  }
  lane.worker_done.set();
}

void SinkDelivery::Core::run_relinker(Lane& lane) noexcept {
  pthread_setname_np(pthread_self(), "sink-relink");
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    if (lane.quit) break;
    if (!lane.down) {
      lane.relink.wait(lock);
      continue;
    }
    const auto due = lane.last_attempt + RELINK_EVERY;
    if (!lane.attempt_wanted && Clock::now() < due) {
      lane.relink.wait_until(lock, due);
      continue;
    }
    lane.attempting = true;
    lane.attempt_wanted = false;
    const auto began = Clock::now();
    lane.last_attempt = began;
    lock.unlock();
    bool up = false;
    try {
      up = lane.plc->restore_link();
    } catch (...) {
      log()->debug("product {}: reconnecting sink {} failed: {}", product_id, lane.label.title(), describe_current());
    }
    lock.lock();
    lane.attempting = false;
    lane.last_attempt_slow = Clock::now() - began >= SHORT_CHECK;
    lane.attempted.notify_all();
    if (up && lane.down) {
      // Sends go the usual way again (and the heartbeat beats again, results or not).
      lane.down = false;
      const double outage = std::chrono::duration<double>(Clock::now() - lane.down_since).count();
      const std::int64_t missed = lane.deferred;
      lock.unlock();
      log()->info("product {}: sink {} answers again after {:.1f} s ({} result(s) not delivered meanwhile)",
                  product_id, lane.label.title(), outage, missed);
      lock.lock();
    }
  }
  lock.unlock();
  lane.relinker_done.set();
}

SinkDelivery::SinkDelivery(std::vector<std::shared_ptr<io::ResultSink>> sinks, std::vector<SinkLabel> labels,
                           std::shared_ptr<AlarmBoard> alarms, std::string product_id, Done done, std::size_t depth)
    : core_(std::make_shared<Core>()) {
  core_->alarms = std::move(alarms);
  core_->product_id = std::move(product_id);
  core_->done = std::move(done);
  core_->depth = depth;
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    auto lane = std::make_shared<Lane>();
    lane->index = i;
    lane->sink = sinks[i];
    lane->label = labels[i];
    if (auto plc = std::dynamic_pointer_cast<io::PlcTcpSink>(sinks[i]); plc && !plc->simulated()) {
      lane->beats = plc->reg("heartbeat_register", std::nullopt).has_value();
      lane->down = !plc->connected();
      lane->down_since = Clock::now();
      lane->plc = std::move(plc);
    }
    core_->lanes.push_back(std::move(lane));
  }
}

SinkDelivery::~SinkDelivery() { finish(std::chrono::milliseconds(0)); }

void SinkDelivery::start() {
  try {
    for (const auto& lane : core_->lanes) {
      started_ = true;
      lane->worker = std::thread([core = core_, lane] { core->run_lane(*lane); });
      if (lane->plc) lane->relinker = std::thread([core = core_, lane] { core->run_relinker(*lane); });
    }
  } catch (...) {
    finish(std::chrono::milliseconds(0));
    throw;
  }
}

void SinkDelivery::post(InspectionResult result, cv::Mat image, std::shared_ptr<io::FrameReceipt> receipt) {
  auto p = std::make_shared<Parcel>();
  p->result = std::move(result);
  p->context.product_id = Json(core_->product_id);
  if (!image.empty()) p->context.image = image;
  p->image = std::move(image);
  p->receipt = std::move(receipt);
  p->outcome.assign(core_->lanes.size(), std::nullopt);
  p->pending = core_->lanes.size();
  std::vector<Lane*> full, woken;
  bool history_ready = false;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->order.push_back(p);
    for (const auto& lane : core_->lanes) {
      if (lane->queue.size() + (lane->in_flight ? 1 : 0) < core_->capacity(*lane) && !lane->quit) {
        lane->queue.push_back(p);
        woken.push_back(lane.get());
        continue;
      }
      p->outcome[lane->index] =
          lane->quit ? lane->sink->name() + ": not sent - the run stopped first"
                     : fmt::format("{}: not sent - {} results were already waiting for this sink", lane->sink->name(),
                                   core_->capacity(*lane));
      --p->pending;
      ++lane->failed;
      ++lane->queue_full;
      full.push_back(lane.get());
    }
    // Settled now only when no other sink holds it; otherwise the last to settle it wakes the
    // history lane.
    history_ready = core_->others_settled(*p);
  }
  // Woken after the lock is let go, so a lane does not wake only to wait for it.
  for (Lane* lane : woken)
    if (!lane->label.record) lane->wake.notify_one();
  if (history_ready) core_->wake_history();
  if (!full.empty()) core_->settled.notify_all();
  for (Lane* lane : full) {
    const std::string& why = *p->outcome[lane->index];
    log()->warn("product {} frame {}: {}", core_->product_id, p->result.frame_id.dump(), why);
    core_->count_failure(*lane, why);
  }
  core_->complete();
}

void SinkDelivery::beat(long long value) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  for (const auto& lane : core_->lanes) {
    if (!lane->beats || lane->quit) continue;
    lane->beat = value;
    lane->wake.notify_one();
  }
}

void SinkDelivery::finish(std::chrono::milliseconds drain) {
  if (finished_) return;
  finished_ = true;
  Core& c = *core_;
  if (!started_) {
    for (const auto& lane : c.lanes) {
      try {
        lane->sink->close();
      } catch (...) {
        log()->warn("closing sink {} failed: {}", lane->sink->name(), describe_current());
      }
    }
    std::lock_guard<std::mutex> order_lock(c.completion_mutex);
    c.closed = true;
    return;
  }
  auto idle = [&] {
    for (const auto& lane : c.lanes)
      if (!lane->label.record && (!lane->queue.empty() || lane->in_flight)) return false;
    return true;
  };
  std::vector<std::pair<Lane*, std::int64_t>> cut;  // lanes whose results the stop settled, and how many
  {
    std::unique_lock<std::mutex> lock(c.mutex);
    c.settled.wait_for(lock, drain, idle);
    for (const auto& lane : c.lanes) {
      if (lane->label.record) continue;
      std::int64_t n = 0;
      auto give_up = [&](Parcel& p, const std::string& why) {
        if (p.outcome[lane->index]) return;
        p.outcome[lane->index] = lane->sink->name() + ": " + why;
        --p.pending;
        ++lane->failed;
        ++n;
      };
      if (lane->in_flight)
        give_up(*lane->in_flight, "no answer yet when the run stopped - it may or may not have arrived");
      for (const auto& p : lane->queue) give_up(*p, "not sent - the run stopped first");
      lane->queue.clear();
      lane->quit = true;
      lane->wake.notify_all();
      lane->relink.notify_all();
      lane->attempted.notify_all();
      if (n > 0) cut.emplace_back(lane.get(), n);
    }
  }
  c.settled.notify_all();
  c.wake_history();
  for (const auto& [lane, n] : cut) {
    c.failures.fetch_add(n);
    log()->warn("product {}: {} result(s) not delivered to sink {} - the run stopped first", c.product_id, n,
                lane->label.title());
  }
  c.complete();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    for (const auto& lane : c.lanes) {
      lane->quit = true;
      lane->wake.notify_all();
    }
  }
  auto end = [&](const std::shared_ptr<Lane>& lane, bool relinker, std::chrono::milliseconds limit) {
    std::thread& t = relinker ? lane->relinker : lane->worker;
    Event& done = relinker ? lane->relinker_done : lane->worker_done;
    if (!t.joinable()) return;
    if (done.wait(std::chrono::duration<double>(limit).count())) {
      t.join();
      return;
    }
    // Still waiting for its peer: it ends on its own within the peer's time limits, owning what
    // it uses; its result was settled above, and a reconnect it makes is void after the close.
    if (!relinker)
      log()->warn("product {}: sink {} is still busy after the stop - left to end on its own", c.product_id,
                  lane->label.title());
    Stragglers::instance().keep(std::move(t), [lane, &done] { return done.is_set(); });
  };
  for (const auto& lane : c.lanes)
    if (lane->label.record) end(lane, false, HISTORY_LIMIT);
  for (const auto& lane : c.lanes) {
    if (lane->label.record) continue;
    end(lane, false, JOIN_LIMIT);
    end(lane, true, std::chrono::milliseconds(50));
  }
  c.complete();
  std::lock_guard<std::mutex> order_lock(c.completion_mutex);
  c.closed = true;
}

std::int64_t SinkDelivery::failures() const { return core_->failures.load(); }

Json SinkDelivery::status() const {
  Json out = Json::array();
  std::lock_guard<std::mutex> lock(core_->mutex);
  for (const auto& lane : core_->lanes) {
    out.push_back(Json{{"sink", lane->label.type},
                       {"address", lane->label.address},
                       {"queued", lane->queue.size() + (lane->in_flight ? 1 : 0)},
                       {"delivered", lane->delivered},
                       {"failed", lane->failed},
                       {"queue_full", lane->queue_full},
                       {"link", lane->plc ? Json(lane->down ? "down" : "up") : Json()}});
  }
  return out;
}

}  // namespace ostra::runtime
