// Who holds the HTTP server's connection slots: a policy with no sockets. The transport reports
// what each connection does (accepted, bytes of a head, head complete, request taken, answered,
// idle, gone) and asks what to do (take it or turn it away, whom to evict, whether a request may
// be taken). Deadlines are not its business: a connection it has let go of still lives under the
// transport's deadlines until it is closed. Any thread; every call takes the policy's one lock.
//
// Invariants (checked by check(), held by the policy test):
//  - a session holds a slot (is listed) from its open until evicted or closed, and is counted
//    once, under its address and level; listed() == the sum of the per-address counts <= slots;
//  - per address, at most limits::MAX_CONNECTIONS_PER_ADDRESS newcomers, unknown and known
//    connections each, and at most limits::LINE_PER_ADDRESS line connections;
//  - unknown and known connections together leave limits' newcomer share of the slots free;
//  - a listed session being handled (its request taken) is never evicted, and a session not
//    listed is never taken (begin() and head_complete() refuse it: the transport answers 503);
//  - a whole head that asks for a slot (open with Arrival::whole_head) evicts anything below the
//    line that is not at work, so the line's trigger finds a slot while slots are not all taken
//    by requests being handled or by line connections;
//  - line standing is earned by a trigger that fired (answered()), never claimed by asking, and
//    protects an idle connection for limits::LINE_IDLE_HOLD only.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ostra::api {

// What a connection has shown of its client, lowest first: the order in which connections are
// evicted when slots run out.
enum class Level : int {
  newcomer = 0,  // no request head read yet
  unknown = 1,   // nothing the server guards: public files, or a refused request
  known = 2,     // a guarded request that passed the guards (it carried the token, when one is set)
  line = 3,      // a software trigger that fired
};

class Admission {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  // Where a listed session is between its requests, as the transport reports it.
  enum class Phase {
    head,       // waiting for or reading a request head (head_bytes() says since when bytes come)
    body,       // reading a body the server keeps, before the handler runs
    handling,   // its request taken: queued, in a handler, or producing a streamed piece
    writing,    // writing a reply
    idle,       // kept alive, waiting for the next request
    lingering,  // the reply is out; waiting for the client's close
  };

  // What came with a connection by the time it was opened.
  enum class Arrival { nothing, whole_head };

  // When the session's socket last moved a byte, steady-clock ticks; written by the transport's
  // stream, read here. Must outlive the session's entry (the transport closes it before).
  using Stamp = std::atomic<std::int64_t>;

  struct Opened {
    std::optional<Id> id;         // listed under this id; none: turned away (no slot it may take)
    std::vector<Id> evicted;      // to be closed by the transport, no longer listed
  };
  struct Placed {
    bool ok = false;              // false: the session is not (or no longer) listed, or its level
                                  // has no room: answered 503 and closed
    std::vector<Id> evicted;
  };

  // `slots`: the connection cap (the transport's descriptor budget).
  explicit Admission(std::size_t slots);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // A new connection from `address`: listed as a newcomer in phase head when a slot is free or
  // one can be made (evicting at most one; a connection whose whole head has come may evict
  // protected heads too), else turned away. `stamp` as above.
  Opened open(const std::string& address, const Stamp& stamp, Arrival arrival, Clock::time_point now);
  // Bytes of a request head came: the head's protection runs from the first (limits::
  // HEAD_PROTECTION), whatever comes after. Ignored for a session not listed.
  void head_bytes(Id id, Clock::time_point now);
  // The whole head came and shows `shown` (unknown or known; line for a software trigger, which
  // changes nothing until it fires). Refuses a session not listed; raising it may evict one
  // connection (of its own address and level at the per-address cap, else of a level no higher
  // below the line when their share is full), or refuse it when none can go.
  Placed head_complete(Id id, Level shown, Clock::time_point now);
  // head_complete(), then begin() when placed, under one lock: a request whose body is here
  // (or that has none) is taken at once. `ok` false: not placed, or not taken.
  Placed head_complete_and_begin(Id id, Level shown, Clock::time_point now);
  // The request is taken (its handler runs): false when the session is no longer listed (the
  // transport answers 503). From here until phase() moves it on, it is never evicted.
  bool begin(Id id, Clock::time_point now);
  // The session moved to `phase` (not handling: begin()). Ignored for a session not listed.
  void phase(Id id, Phase phase, Clock::time_point now);
  // Its reply is decided: `fired` when it was the software trigger answered 200 (line
  // standing; at the cap the line connection of its address idle the longest yields it, kept
  // as a known connection where there is room, else evicted), else a
  // request that showed `shown` keeps that level if there is room. The session moves to
  // writing. Returns whether the connection may be kept alive after the reply (false: close it
  // after), and whom to evict.
  Placed answered(Id id, Level shown, bool fired, Clock::time_point now);
  // The connection is gone; nothing for a session not listed. Any number of times.
  void close(Id id);

  // Whether `address` has had so many connections evicted without reading or sending lately
  // (limits::SLOW_AFTER_EVICTIONS) that its new ones wait in the slow lane.
  bool slowed(const std::string& address, Clock::time_point now);

  // The slow lane's choices, over its waiting connections oldest first.
  struct Waiting {
    Clock::time_point since;
    bool whole = false;    // its whole request head has come
    bool trigger = false;  // and it asks for the software trigger
  };
  // Which one goes when the lane is full: the oldest that has sent no whole head within a
  // grace; else, when most have sent none, the oldest of those; else the oldest with a whole
  // head (answered 503). `lane` is not empty.
  static std::size_t lane_overflow(const std::vector<Waiting>& lane, Clock::time_point now);
  // Which one is taken next (besides the triggers, taken at once): the oldest whose whole head
  // has come, else the oldest. `lane` is not empty.
  static std::size_t lane_next(const std::vector<Waiting>& lane);

  std::size_t slots() const { return slots_; }
  std::size_t newcomer_slots() const { return newcomer_slots_; }
  std::size_t listed() const;
  std::uint64_t evictions() const;
  // Whether `id` holds a slot.
  bool is_listed(Id id) const;
  // The counts of `address` by Level.
  std::array<std::size_t, 4> counts(const std::string& address) const;
  // Checks the invariants above; an empty string when they hold, else what broke.
  std::string check() const;

 private:
  struct Entry {
    Id id;
    std::string address;
    const Stamp* stamp;
    Level level = Level::newcomer;
    Phase phase = Phase::head;
    Clock::time_point opened;
    std::optional<Clock::time_point> head_began;  // first byte of the current head
    Clock::time_point phase_since;
  };
  using Counts = std::array<std::size_t, 4>;
  // Which connections a choice of victim may take.
  struct Pick {
    const std::string* address = nullptr;  // of this address only
    Level highest = Level::known;          // of levels up to this one (line counts as known
                                           // once its hold is over)
    Level lowest = Level::newcomer;
    bool protected_heads = false;          // heads within their protection too
    bool below_line_only = false;          // unknown and known connections only
    Id besides = 0;
  };

  // How readily `e` may go at `now`, lowest first: 0 done with (lingering), 1 idle or stalled,
  // 2 a head within its protection; -1 never (at work, or a line connection within its hold).
  int rank(const Entry& e, Clock::time_point now) const;
  Level effective_level(const Entry& e, Clock::time_point now) const;
  // Evicts the best victim for `pick`: unlisted, its address charged when it had stalled.
  std::optional<Id> evict(const Pick& pick, Clock::time_point now);
  void unlist(std::unordered_map<Id, Entry>::iterator it);
  void count(const Entry& e, int delta);
  bool set_level(Id id, Entry& e, Level to, Clock::time_point now, std::vector<Id>& evicted);
  void charge(const std::string& address, Clock::time_point now);
  bool slowed_locked(const std::string& address, Clock::time_point now);

  const std::size_t slots_;
  const std::size_t newcomer_slots_;

  mutable std::mutex mutex_;
  // All guarded by mutex_.
  Id next_id_ = 1;
  std::unordered_map<Id, Entry> entries_;                 // the listed sessions
  std::unordered_map<std::string, Counts> per_address_;  // of listed sessions, by Level
  std::size_t below_line_ = 0;                           // listed unknown and known
  // The line connections of each address (at most limits::LINE_PER_ADDRESS), for the yield.
  std::unordered_map<std::string, std::vector<Id>> line_ids_;
  std::uint64_t evictions_ = 0;
  struct Penalty {
    double score = 0;
    Clock::time_point at;
  };
  std::unordered_map<std::string, Penalty> penalties_;  // at most limits::SLOWED_ADDRESSES
};

}  // namespace ostra::api
