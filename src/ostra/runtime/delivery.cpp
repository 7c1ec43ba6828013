#include "ostra/runtime/delivery.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cmath>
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
#include "ostra/runtime/fresh_queue.h"

namespace ostra::runtime {

namespace {

using Clock = std::chrono::steady_clock;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = get_logger("ostra.engine");
  return logger;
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
  io::SinkContext context;  // the frame only when a history lane will store it
  std::shared_ptr<io::FrameReceipt> receipt;
  Clock::time_point posted_at;
  Clock::time_point history_due;  // the history writes the line by then, whatever the others' state
  std::size_t bytes = 0;          // picture bytes held (frame and overlay), for the history bound
  std::vector<std::optional<std::string>> outcome;
  // outcome[i] was written by the history while lane i was still sending: the lane's own
  // outcome then only counts in its status.
  std::vector<char> provisional;
  std::size_t pending = 0;  // lanes that have not settled it (a provisional outcome counts as settled)
  bool ordered = true;      // in Core::order (false: the history turned it away)
  bool recorded = false;    // its history line was written (receipts are answered only then)
};

struct Lane {
  // Constant after construction.
  std::size_t index = 0;
  std::shared_ptr<io::ResultSink> sink;
  std::shared_ptr<io::PlcTcpSink> plc;  // set for a PLC sink on the network (not simulated)
  SinkLabel label;
  bool beats = false;  // a PLC sink with a heartbeat register
  Clock::duration max_wait{};  // the longest a result waits for this sink (a PLC's timeout_s)

  // Guarded by Core::mutex.
  // Made with the lane's bounds (SinkDelivery's constructor), then guarded like the rest.
  std::optional<FreshQueue<std::shared_ptr<Parcel>>> queue;
  std::shared_ptr<Parcel> in_flight;
  std::size_t bytes = 0;  // picture bytes of the parcels queued or in flight here
  std::optional<long long> beat;
  bool quit = false;
  std::int64_t delivered = 0, failed = 0, queue_full = 0, too_late = 0, pictures_dropped = 0;
  double send_s = 0.0;  // recent time per send (smoothed), for how much the queue may hold
  // The link watch of a PLC lane.
  bool down = false;            // sends fail at once; the reconnect thread brings the link back
  bool silent = false;          // it went down because the PLC did not answer in time
  bool attempting = false;      // a reconnect attempt runs
  bool attempt_wanted = false;  // the lane asks for one now
  bool last_attempt_slow = false;
  Clock::time_point last_attempt{};
  Clock::time_point down_since{};
  std::int64_t deferred = 0;  // results failed at once in this outage
  std::condition_variable wake;       // the lane thread: work, a beat or quit
  std::condition_variable relink;     // the reconnect thread
  std::condition_variable attempted;  // an attempt ended

  // The lane's alarms; guarded by alarm_mutex (taken by the lane thread, by post and by the
  // history lane, never while Core::mutex is held).
  std::mutex alarm_mutex;
  std::int64_t failing = 0;  // results failed since the sink_failing alarm was raised; 0: none
  std::int64_t pictures_lost = 0;  // history lines kept without their picture, since then
  Clock::time_point last_failure{};
  std::int64_t late = 0;     // results too late since the sink_behind alarm was raised
  bool behind = false;       // sink_behind raised
  Clock::time_point last_behind{};
  std::optional<Clock::time_point> backlog_since;  // the queue has not emptied since (lane thread)

  std::thread worker, relinker;
  Event worker_done, relinker_done;
};

// What happened to a result in a lane, told to the alarms once Core::mutex is let go.
struct Notice {
  enum Kind { failed, late, not_kept } kind;
  Lane* lane;
  std::string why;
  double waited_s = 0.0;
};

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::size_t picture_bytes(const cv::Mat& image) { return image.empty() ? 0 : image.total() * image.elemSize(); }

// What the screen and the history say of a failed send. The sink's "(send deferred)" is its
// own word for "the link is down, not tried now"; and a PLC that accepts and does not answer
// is not answering, which "not connected" would hide.
std::string plain_failure(std::string why, bool silent, const Json& address) {
  static const std::string deferred = " (send deferred)";
  const auto at = why.find(deferred);
  if (at == std::string::npos) return why;
  why.erase(at, deferred.size());
  static const std::string not_connected = "not connected to ";
  if (const auto nc = why.find(not_connected); silent && nc != std::string::npos && address.is_string())
    why.replace(nc, why.size() - nc, address.get<std::string>() + " is not answering");
  return why + " - not sent while the link is tried again";
}

}  // namespace

struct SinkDelivery::Core {
  std::shared_ptr<AlarmBoard> alarms;
  std::string product_id;
  Done done;
  std::size_t depth = DEPTH;
  std::vector<std::shared_ptr<Lane>> lanes;
  bool has_history = false;
  Clock::duration history_wait{};  // the longest max_wait of the lanes other than the history

  mutable std::mutex mutex;
  std::condition_variable settled;  // an outcome was set (finish waits on it)
  std::deque<std::shared_ptr<Parcel>> order;  // posted, not turned away by the history, not yet done
  std::deque<std::shared_ptr<Parcel>> loose;  // turned away by the history and settled everywhere
  std::atomic<std::int64_t> failures{0};
  std::atomic<std::int64_t> recorded{0};

  std::mutex completion_mutex;  // keeps `done` calls in order; guards `closed`
  bool closed = false;

  bool others_settled(const Parcel& p) const {
    for (const auto& lane : lanes)
      if (!lane->label.record && !p.outcome[lane->index]) return false;
    return true;
  }

  // Lane's outcome for p, unless one is set already; counts it. Needs mutex.
  bool mark(Lane& lane, const std::shared_ptr<Parcel>& p, std::string why) {
    auto& o = p->outcome[lane.index];
    if (o) return false;
    o = std::move(why);
    assert(p->pending > 0);
    --p->pending;
    if (o->empty()) {
      ++lane.delivered;
    } else {
      ++lane.failed;
      failures.fetch_add(1);
    }
    if (p->pending == 0 && !p->ordered) loose.push_back(p);
    return true;
  }

  // Not sent to lane: it came too late for it. Needs mutex.
  void too_late(Lane& lane, const std::shared_ptr<Parcel>& p, const std::string& why, Clock::time_point now,
                std::vector<Notice>& notices) {
    if (!mark(lane, p, lane.sink->name() + ": " + why)) return;
    ++lane.too_late;
    notices.push_back(Notice{Notice::late, &lane, *p->outcome[lane.index], seconds(now - p->posted_at)});
  }

  const char* peer_word(const Lane& lane) const { return lane.plc ? "the PLC" : "this sink"; }

  // What gives way in lane's queue, settled as too late. Needs mutex.
  auto gone_from(Lane& lane, Clock::time_point now, std::vector<Notice>& notices) {
    return [this, &lane, now, &notices](std::shared_ptr<Parcel> p, FreshQueue<std::shared_ptr<Parcel>>::Reason why,
                                        Clock::duration waited) {
      too_late(lane, p,
               why == FreshQueue<std::shared_ptr<Parcel>>::Reason::stale
                   ? fmt::format("not sent - it waited {:.1f} s behind {}", seconds(waited), peer_word(lane))
                   : fmt::format("not sent - newer results replaced it while {} was behind", peer_word(lane)),
               now, notices);
    };
  }
  void expire(Lane& lane, Clock::time_point now, std::vector<Notice>& notices) {
    lane.queue->expire(now, gone_from(lane, now, notices));
  }

  // The history writes p's line now: what another lane still holds of it is settled as it stands.
  // Needs mutex.
  void release(const std::shared_ptr<Parcel>& p, Clock::time_point now, std::vector<Notice>& notices) {
    for (const auto& lane : lanes) {
      if (lane->label.record || p->outcome[lane->index]) continue;
      if (lane->in_flight == p) {
        p->outcome[lane->index] = fmt::format("{}: no answer yet after {:.1f} s - it may or may not have arrived",
                                              lane->sink->name(), seconds(now - p->posted_at));
        p->provisional[lane->index] = 1;
        --p->pending;
        notices.push_back(Notice{Notice::late, lane.get(), *p->outcome[lane->index], seconds(now - p->posted_at)});
        continue;
      }
      lane->queue->remove(p);
      too_late(*lane, p, fmt::format("not sent - it waited {:.1f} s behind {}", seconds(now - p->posted_at),
                                     peer_word(*lane)),
               now, notices);
    }
  }

  void call_done(const Parcel& p) {
    if (closed) return;
    recorded.fetch_add(1);
    try {
      const bool answer = p.recorded || !has_history;
      done(p.result, p.context.image ? *p.context.image : cv::Mat(), answer ? p.receipt : nullptr);
    } catch (...) {
      log()->error("product {}: after delivery: {}", product_id, describe_current());
    }
  }

  void complete() {
    std::lock_guard<std::mutex> order_lock(completion_mutex);
    for (;;) {
      std::shared_ptr<Parcel> p;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!loose.empty()) {
          p = std::move(loose.front());
          loose.pop_front();
        } else if (!order.empty() && order.front()->pending == 0) {
          p = std::move(order.front());
          order.pop_front();
        } else {
          return;
        }
      }
      call_done(*p);
    }
  }

  // `picture_only`: the history kept the result's line but not its picture.
  // Returns how many results (or pictures) the alarm counts now.
  std::int64_t count_failure(Lane& lane, const std::string& failure, bool picture_only = false) {
    std::lock_guard<std::mutex> lock(lane.alarm_mutex);
    if (picture_only)
      ++lane.pictures_lost;
    else
      ++lane.failing;
    lane.last_failure = Clock::now();
    const std::int64_t n = lane.failing;
    std::string message =
        lane.label.record
            ? fmt::format("the history ({}) did not record {} result{}{} - the last: {}", lane.label.title(), n,
                          n == 1 ? "" : "s",
                          lane.pictures_lost > 0 ? fmt::format(" and kept {} line{} without the picture",
                                                               lane.pictures_lost, lane.pictures_lost == 1 ? "" : "s")
                                                 : std::string(),
                          failure)
            : fmt::format("sink {} did not deliver {} result{} - the last: {}", lane.label.title(), n,
                          n == 1 ? "" : "s", failure);
    alarms->raise(AlarmKind::sink_failing, lane.label.title(), message,
                  Json{{"type", lane.label.type}, {"address", lane.label.address}});
    return picture_only ? lane.pictures_lost : n;
  }

  // The sink is behind the line: its results wait `waited_s` for it; `late`: one more was not
  // sent for it.
  // `message`: the alarm's text when the caller made it (the history's), else the sink's.
  void count_behind(Lane& lane, double waited_s, bool late, const std::string* message = nullptr) {
    std::lock_guard<std::mutex> lock(lane.alarm_mutex);
    if (late) ++lane.late;
    lane.behind = true;
    lane.last_behind = Clock::now();
    alarms->raise(AlarmKind::sink_behind, lane.label.title(),
                  message ? *message
                          : fmt::format("sink {} is behind the line - its results wait {:.1f} s for it; {} result{} "
                                        "not sent as too late",
                                        lane.label.title(), waited_s, lane.late, lane.late == 1 ? "" : "s"),
                  Json{{"type", lane.label.type}, {"address", lane.label.address}});
  }

  void count_delivery(Lane& lane) {
    const std::string title = lane.label.title();
    alarms->checked(AlarmKind::sink_failing, title);
    alarms->checked(AlarmKind::sink_behind, title);
    std::lock_guard<std::mutex> lock(lane.alarm_mutex);
    const auto now = Clock::now();
    // Cleared only after a calm spell, so a sink that fails every other result shows one alarm
    // whose count goes up, not one that comes and goes.
    if ((lane.failing > 0 || lane.pictures_lost > 0) && now - lane.last_failure >= CALM_AFTER) {
      alarms->clear(AlarmKind::sink_failing, title);
      lane.failing = 0;
      lane.pictures_lost = 0;
    }
    if (lane.behind && !lane.backlog_since && now - lane.last_behind >= CALM_AFTER) {
      alarms->clear(AlarmKind::sink_behind, title);
      lane.behind = false;
      lane.late = 0;
    }
  }

  void tell(const std::vector<Notice>& notices) {
    for (const auto& n : notices) {
      switch (n.kind) {
        case Notice::failed:
        case Notice::not_kept: {
          // One line for the first and then every hundredth: a history that hangs turns
          // results away at line rate, and the alarm carries the count.
          const std::int64_t count = count_failure(*n.lane, n.why, n.kind == Notice::not_kept);
          if (count == 1 || count % 100 == 0)
            log()->warn("product {}: {} ({} so far)", product_id, n.why, count);
          break;
        }
        case Notice::late:
          if (n.lane->label.record) {
            count_behind(*n.lane, n.waited_s, false, &n.why);
            break;
          }
          log()->debug("product {}: {}", product_id, n.why);
          count_behind(*n.lane, n.waited_s, n.why.find("not sent - ") != std::string::npos);
          break;
      }
    }
  }

  // Records lane's outcome for p unless a stop already did; then alarms, and `done` when p
  // was the last to settle.
  void settle(Lane& lane, const std::shared_ptr<Parcel>& p, const std::string& failure) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (lane.in_flight == p) lane.in_flight.reset();
      if (lane.label.record) {
        assert(lane.bytes >= p->bytes);
        lane.bytes -= p->bytes;
        if (failure.empty()) p->recorded = true;
      }
      if (p->provisional[lane.index]) {
        // The history named it already; the sink's own count still gets the real outcome.
        p->provisional[lane.index] = 0;
        if (failure.empty()) {
          ++lane.delivered;
        } else {
          ++lane.failed;
          failures.fetch_add(1);
        }
      } else if (!mark(lane, p, failure)) {
        return;  // the stop settled it meanwhile
      }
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
  void send_plc(Lane& lane, Parcel& p);
  void link_lost(Lane& lane, bool silent);  // needs mutex
  void run_history(Lane& lane);
  void run_sender(Lane& lane);
  void run_lane(Lane& lane) noexcept;
  void run_relinker(Lane& lane) noexcept;
  // Sends p on lane's thread and settles it; a sink's failure is that sink's, never the line's.
  // Returns whether the sink delivered it.
  bool deliver(Lane& lane, const std::shared_ptr<Parcel>& p);
};

void SinkDelivery::Core::link_lost(Lane& lane, bool silent) {
  lane.silent = silent;
  if (lane.down) {
    ++lane.deferred;
    return;
  }
  lane.down = true;
  lane.down_since = Clock::now();
  lane.deferred = 1;
  lane.relink.notify_all();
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
  io::PlcTcpSink::BeatDue beat_due;
  if (lane.beats) {
    beat_due = [this, &lane]() -> std::optional<long long> {
      std::lock_guard<std::mutex> lock(mutex);
      const std::optional<long long> beat = lane.beat;
      lane.beat.reset();
      return beat;
    };
  }
  try {
    lane.plc->send_with_beats(p.result, p.context, !down, beat_due);
  } catch (const std::exception& e) {
    const auto* m = find_in_chain<io::ModbusError>(e);
    const bool fault = m != nullptr && m->code() != 0;
    // A connection that did not answer is not tried again: the reconnect thread makes a new one.
    if (fault) lane.plc->close();
    if (fault || !lane.plc->connected()) {
      std::lock_guard<std::mutex> lock(mutex);
      link_lost(lane, fault ? m->code() == ETIMEDOUT : lane.silent && lane.down);
    }
    throw;
  }
}

bool SinkDelivery::Core::deliver(Lane& lane, const std::shared_ptr<Parcel>& p) {
  std::string failure;
  try {
    if (lane.plc) {
      send_plc(lane, *p);
    } else if (lane.label.record) {
      io::SinkContext context = p->context;
      Json undelivered = Json::array();
      {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& other : lanes) {
          const auto& o = p->outcome[other->index];
          if (other->label.record || !o || o->empty()) continue;
          undelivered.push_back(Json{{"sink", other->label.type}, {"address", other->label.address}, {"error", *o}});
        }
      }
      if (!undelivered.empty()) context.undelivered = std::move(undelivered);
      lane.sink->send(p->result, context);
    } else {
      lane.sink->send(p->result, p->context);
    }
  } catch (const io::SinkError& e) {
    bool silent = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      silent = lane.silent;
    }
    failure = plain_failure(describe(e), silent, lane.label.address);
    log()->warn("product {} frame {}: {}", product_id, p->result.frame_id.dump(), failure);
  } catch (...) {
    // Not a delivery failure the sink foresaw (a full disk under the history, a bad
    // setting): still one sink's trouble, never the line's.
    failure = describe_current();
    log()->error("product {} frame {}: sink {} failed: {}", product_id, p->result.frame_id.dump(), lane.sink->name(),
                 failure);
  }
  settle(lane, p, failure);
  return failure.empty();
}

void SinkDelivery::Core::run_history(Lane& lane) {
  for (;;) {
    std::shared_ptr<Parcel> p;
    std::vector<Notice> notices;
    {
      std::unique_lock<std::mutex> lock(mutex);
      for (;;) {
        if (!lane.queue->empty()) {
          const auto& front = lane.queue->front();
          if (others_settled(*front)) break;
          const auto now = Clock::now();
          if (now >= front->history_due) {
            release(front, now, notices);
            break;
          }
          lane.wake.wait_until(lock, front->history_due);
          continue;
        }
        if (lane.quit) return;
        lane.wake.wait(lock);
      }
      p = *lane.queue->pop();
      lane.in_flight = p;
    }
    if (!notices.empty()) {
      tell(notices);
      settled.notify_all();
    }
    deliver(lane, p);
  }
}

void SinkDelivery::Core::run_sender(Lane& lane) {
  for (;;) {
    std::shared_ptr<Parcel> p;
    std::optional<long long> beat;
    std::vector<Notice> notices;
    bool backlog = false;
    {
      std::unique_lock<std::mutex> lock(mutex);
      lane.wake.wait(lock, [&] { return lane.quit || (lane.beat && !lane.down) || !lane.queue->empty(); });
      expire(lane, Clock::now(), notices);
      if (lane.quit && lane.queue->empty()) return;
      if (lane.beat && !lane.down) {
        // A due beat goes first: a backlog of results must not starve the PLC's watchdog.
        beat = lane.beat;
        lane.beat.reset();
      } else if (auto next = lane.queue->pop()) {
        p = std::move(*next);
        lane.in_flight = p;
        backlog = !lane.queue->empty();
      } else {
        lane.beat.reset();  // no link to beat on
      }
    }
    if (!notices.empty()) {
      tell(notices);
      settled.notify_all();
      wake_history();
      complete();
    }
    if (beat) {
      lane.plc->write_heartbeat(Json(*beat));  // never throws for the link; lowers the flag on failure
      if (!lane.plc->connected()) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!lane.down) {
          link_lost(lane, false);
          lane.deferred = 0;
        }
      }
      continue;
    }
    if (!p) continue;
    const auto began = Clock::now();
    if (!backlog) {
      lane.backlog_since.reset();
    } else if (!lane.backlog_since) {
      lane.backlog_since = began;
    } else if (began - *lane.backlog_since >= BEHIND_AFTER) {
      count_behind(lane, seconds(began - p->posted_at), false);
    }
    if (!deliver(lane, p)) continue;
    const double took = seconds(Clock::now() - began);
    std::lock_guard<std::mutex> lock(mutex);
    lane.send_s = lane.send_s == 0.0 ? took : 0.8 * lane.send_s + 0.2 * took;
  }
}

void SinkDelivery::Core::run_lane(Lane& lane) noexcept {
  pthread_setname_np(pthread_self(), lane.label.record ? "sink-history" : "sink-lane");
  try {
    if (lane.label.record)
      run_history(lane);
    else
      run_sender(lane);
  } catch (...) {
    log()->error("product {}: the delivery lane of sink {} failed: {}", product_id, lane.label.title(),
                 describe_current());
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
      lane.silent = false;
      const double outage = seconds(Clock::now() - lane.down_since);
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
    lane->max_wait = OTHER_SINK_WAIT;
    if (auto plc = std::dynamic_pointer_cast<io::PlcTcpSink>(sinks[i]); plc && !plc->simulated()) {
      lane->beats = plc->reg("heartbeat_register", std::nullopt).has_value();
      lane->down = !plc->connected();
      lane->down_since = Clock::now();
      // A PLC's own time limit: a verdict older than one unanswered request is no use to it.
      const double limit = plc->params.get_float("timeout_s", 1.0);
      if (std::isfinite(limit) && limit > 0)
        lane->max_wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
      lane->plc = std::move(plc);
    }
    if (lane->label.record) {
      // The history's line has no deadline of its own: only its count bound holds.
      core_->has_history = true;
      lane->queue.emplace(HISTORY_DEPTH, Clock::duration::max());
    } else {
      core_->history_wait = std::max(core_->history_wait, lane->max_wait);
      lane->queue.emplace(depth, lane->max_wait);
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
  Core& c = *core_;
  auto p = std::make_shared<Parcel>();
  p->result = std::move(result);
  p->context.product_id = Json(c.product_id);
  // Only the history stores a frame, and only an NG or ERROR one's: nothing else keeps it waiting.
  const bool picture = p->result.verdict == Verdict::NG || p->result.verdict == Verdict::ERROR;
  if (c.has_history && picture && !image.empty()) {
    p->bytes = picture_bytes(image);
    p->context.image = std::move(image);
  }
  if (p->result.overlay) p->bytes += p->result.overlay->size();
  p->receipt = std::move(receipt);
  p->posted_at = Clock::now();
  p->history_due = p->posted_at + c.history_wait;
  p->outcome.assign(c.lanes.size(), std::nullopt);
  p->provisional.assign(c.lanes.size(), 0);
  p->pending = c.lanes.size();
  std::vector<Lane*> woken;
  std::vector<Notice> notices;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    const auto now = p->posted_at;
    // The history first: whether it takes the result decides what the result keeps.
    bool turned_away = c.has_history;
    for (const auto& lane : c.lanes) {
      if (!lane->label.record) continue;
      std::string why;
      if (lane->in_flight && now - lane->in_flight->posted_at > c.history_wait + BEHIND_AFTER) {
        // The history's own write is what waits (a disk or share that stalls): its lane
        // cannot say so itself.
        const double waited = seconds(now - lane->in_flight->posted_at);
        notices.push_back(Notice{Notice::late, lane.get(),
                                 fmt::format("the history ({}) is behind the line - a line has waited {:.1f} s to be "
                                             "written; {} result{} waiting",
                                             lane->label.title(), waited, lane->queue->size() + 1,
                                             lane->queue->empty() ? "" : "s"),
                                 waited});
      }
      if (lane->quit) {
        why = "not recorded - the run stopped first";
      } else if (lane->queue->size() + (lane->in_flight ? 1 : 0) >= HISTORY_DEPTH) {
        why = fmt::format("not recorded - {} results were already waiting for the history", HISTORY_DEPTH);
      } else {
        if (lane->bytes + p->bytes > HISTORY_BYTES && p->context.image) {
          p->bytes -= picture_bytes(*p->context.image);
          p->context.image.reset();
          ++lane->pictures_dropped;
          notices.push_back(Notice{Notice::not_kept, lane.get(),
                                   fmt::format("frame {}: line kept without its picture - the history already "
                                               "holds {} MiB of pictures waiting to be written",
                                               p->result.frame_id.dump(), HISTORY_BYTES >> 20)});
        }
        if (lane->bytes + p->bytes > HISTORY_BYTES) {
          why = fmt::format("not recorded - the history already holds {} MiB waiting to be written",
                            HISTORY_BYTES >> 20);
        } else {
          lane->queue->push(p, now, lane->in_flight ? 1 : 0, 0.0, [](auto&&...) {});
          lane->bytes += p->bytes;
          turned_away = false;
          continue;
        }
      }
      ++lane->queue_full;
      c.mark(*lane, p, lane->sink->name() + ": " + why);
      notices.push_back(Notice{Notice::failed, lane.get(), fmt::format("frame {}: {}", p->result.frame_id.dump(), why)});
    }
    if (turned_away) {
      // Nothing will write its line: it waits for nothing in order and keeps nothing it need not.
      p->ordered = false;
      p->context.image.reset();
      p->bytes = 0;
      p->receipt.reset();
    } else {
      c.order.push_back(p);
    }
    for (const auto& lane : c.lanes) {
      if (lane->label.record) continue;
      if (lane->quit) {
        c.mark(*lane, p, lane->sink->name() + ": not sent - the run stopped first");
        ++lane->queue_full;
        continue;
      }
      // What waited too long, or more than the sink can send in time at its recent pace, gives
      // way, so what is sent is current.
      auto refused = lane->queue->push(p, now, lane->in_flight ? 1 : 0, lane->send_s, c.gone_from(*lane, now, notices));
      if (!refused) {
        woken.push_back(lane.get());
        continue;
      }
      const std::string why =
          fmt::format("{}: not sent - {} results were already waiting for this sink", lane->sink->name(),
                      lane->queue->capacity());
      c.mark(*lane, p, why);
      ++lane->queue_full;
      notices.push_back(Notice{Notice::failed, lane.get(), fmt::format("frame {}: {}", p->result.frame_id.dump(), why)});
    }
  }
  // Woken after the lock is let go, so a lane does not wake only to wait for it.
  for (Lane* lane : woken) lane->wake.notify_one();
  c.wake_history();
  if (!notices.empty()) {
    c.settled.notify_all();
    c.tell(notices);
  }
  c.complete();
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
      if (!lane->label.record && (!lane->queue->empty() || lane->in_flight)) return false;
    return true;
  };
  std::vector<std::pair<Lane*, std::int64_t>> cut;  // lanes whose results the stop settled, and how many
  {
    std::unique_lock<std::mutex> lock(c.mutex);
    c.settled.wait_for(lock, drain, idle);
    for (const auto& lane : c.lanes) {
      if (lane->label.record) continue;
      std::int64_t n = 0;
      if (lane->in_flight &&
          c.mark(*lane, lane->in_flight,
                 lane->sink->name() + ": no answer yet when the run stopped - it may or may not have arrived"))
        ++n;
      for (const auto& p : lane->queue->take_all())
        if (c.mark(*lane, p, lane->sink->name() + ": not sent - the run stopped first")) ++n;
      lane->quit = true;
      lane->wake.notify_all();
      lane->relink.notify_all();
      lane->attempted.notify_all();
      if (n > 0) cut.emplace_back(lane.get(), n);
    }
  }
  c.settled.notify_all();
  c.wake_history();
  for (const auto& [lane, n] : cut)
    log()->warn("product {}: {} result(s) not delivered to sink {} - the run stopped first", c.product_id, n,
                lane->label.title());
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

std::int64_t SinkDelivery::recorded() const { return core_->recorded.load(); }

Json SinkDelivery::status() const {
  Json out = Json::array();
  std::lock_guard<std::mutex> lock(core_->mutex);
  const auto now = Clock::now();
  for (const auto& lane : core_->lanes) {
    Clock::time_point oldest = now;
    if (lane->in_flight) oldest = lane->in_flight->posted_at;
    if (const auto first = lane->queue->oldest()) oldest = std::min(oldest, *first);
    out.push_back(Json{{"sink", lane->label.type},
                       {"address", lane->label.address},
                       {"queued", lane->queue->size() + (lane->in_flight ? 1 : 0)},
                       {"delivered", lane->delivered},
                       {"failed", lane->failed},
                       {"queue_full", lane->queue_full},
                       {"link", lane->plc ? Json(lane->down ? "down" : "up") : Json()},
                       {"too_late", lane->too_late},
                       {"waiting_s", std::round(seconds(now - oldest) * 10) / 10},
                       {"queued_bytes", lane->bytes},
                       {"pictures_dropped", lane->pictures_dropped}});
  }
  return out;
}

}  // namespace ostra::runtime
