#include "ostra/api/admission.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <tuple>

#include "ostra/api/limits.h"

namespace ostra::api {

namespace {

constexpr std::size_t cap_of(Level level) {
  return level == Level::line ? limits::LINE_PER_ADDRESS : limits::MAX_CONNECTIONS_PER_ADDRESS;
}
constexpr bool below_line(Level level) { return level == Level::unknown || level == Level::known; }

// How long a connection in the slow lane may take to send its request head before it is the
// first to go when the lane is full (a client sends its request as soon as it is connected, a
// flood's silent connections never do).
constexpr auto SLOW_LANE_GRACE = std::chrono::milliseconds(20);

}  // namespace

Admission::Admission(std::size_t slots)
    : slots_(slots),
      newcomer_slots_(std::max<std::size_t>(slots / limits::NEWCOMER_SLOTS_DIVISOR, limits::NEWCOMER_SLOTS_AT_LEAST)) {}

int Admission::rank(const Entry& e, Clock::time_point now) const {
  const Clock::time_point moved{Clock::duration(e.stamp->load(std::memory_order_relaxed))};
  const bool stalled = now - std::max(moved, e.phase_since) >= limits::STALLED_FOR_EVICTION;
  switch (e.phase) {
    case Phase::lingering:
      return 0;
    case Phase::idle:
      return e.level == Level::line && now - e.phase_since < limits::LINE_IDLE_HOLD ? -1 : 1;
    case Phase::head:
      // From the first byte, or from the wait's start while none has come: a head trickled a
      // byte at a time is stalled once the bound is over, however recent its last byte.
      return now - e.head_began.value_or(e.phase_since) < limits::HEAD_PROTECTION ? 2 : 1;
    case Phase::body:
    case Phase::writing:
      return stalled ? 1 : -1;
    case Phase::handling:
      return -1;
  }
  return -1;
}

Level Admission::effective_level(const Entry& e, Clock::time_point now) const {
  if (e.level != Level::line) return e.level;
  // Line standing protects while the connection works or waits within its hold; past that it
  // goes like a connection with the token.
  const int r = rank(e, now);
  return r == 0 || r == 1 ? Level::known : Level::line;
}

void Admission::count(const Entry& e, int delta) {
  auto& c = per_address_[e.address];
  auto& n = c[static_cast<std::size_t>(e.level)];
  assert(delta > 0 || n > 0);
  n = static_cast<std::size_t>(static_cast<long long>(n) + delta);
  if (below_line(e.level)) below_line_ = static_cast<std::size_t>(static_cast<long long>(below_line_) + delta);
  if (e.level == Level::line) {
    auto& ids = line_ids_[e.address];
    if (delta > 0) ids.push_back(e.id);
    else ids.erase(std::remove(ids.begin(), ids.end(), e.id), ids.end());
    if (ids.empty()) line_ids_.erase(e.address);
  }
  if (c == Counts{}) per_address_.erase(e.address);
}

void Admission::unlist(std::unordered_map<Id, Entry>::iterator it) {
  count(it->second, -1);
  entries_.erase(it);
}

std::optional<Admission::Id> Admission::evict(const Pick& pick, Clock::time_point now) {
  auto best = entries_.end();
  std::tuple<int, int, std::int64_t> best_key{};
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const Entry& e = it->second;
    if (it->first == pick.besides) continue;
    if (pick.address && e.address != *pick.address) continue;
    const Level level = effective_level(e, now);
    if (level < pick.lowest || level > pick.highest) continue;
    if (pick.below_line_only && !below_line(e.level)) continue;
    const int r = rank(e, now);
    if (r < 0 || (r == 2 && !pick.protected_heads)) continue;
    // Lowest level first (a newcomer has shown no more than an unknown client: a head on its
    // way must not go before a connection idle between requests), then the readiest, then the
    // one without progress for the longest.
    const int order = std::max(static_cast<int>(level), static_cast<int>(Level::unknown));
    const std::tuple<int, int, std::int64_t> key{order, r, e.stamp->load(std::memory_order_relaxed)};
    if (best == entries_.end() || key < best_key) {
      best = it;
      best_key = key;
    }
  }
  if (best == entries_.end()) return std::nullopt;
  const Id id = best->first;
  // Evicted while sending or taking nothing (not between requests): its address is charged.
  const Phase p = best->second.phase;
  if (p == Phase::head || p == Phase::body || p == Phase::writing) charge(best->second.address, now);
  ++evictions_;
  unlist(best);
  return id;
}

Admission::Opened Admission::open(const std::string& address, const Stamp& stamp, Arrival arrival,
                                  Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  Opened out;
  const bool whole = arrival == Arrival::whole_head;
  const auto mine = per_address_.find(address);
  const bool address_full =
      mine != per_address_.end() && mine->second[static_cast<std::size_t>(Level::newcomer)] >= cap_of(Level::newcomer);
  if (address_full || entries_.size() >= slots_) {
    // At its address's cap a newcomer takes the place of one of its own; else, when the slots
    // have run out, of anyone's below the line. A whole head may take a protected head's.
    Pick pick;
    pick.protected_heads = whole;
    if (address_full) {
      pick.address = &address;
      pick.highest = Level::newcomer;
    }
    const auto victim = evict(pick, now);
    if (!victim) return out;
    out.evicted.push_back(*victim);
  }
  const Id id = next_id_++;
  Entry e{id, address, &stamp};
  e.opened = e.phase_since = now;
  if (whole) e.head_began = now;
  count(e, +1);
  entries_.emplace(id, std::move(e));
  out.id = id;
  return out;
}

void Admission::head_bytes(Id id, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (e.phase != Phase::head) {
    e.phase = Phase::head;
    e.phase_since = now;
    e.head_began.reset();
  }
  if (!e.head_began) e.head_began = now;
}

bool Admission::set_level(Id id, Entry& e, Level to, Clock::time_point now, std::vector<Id>& evicted) {
  assert(to != Level::line);
  if (to <= e.level) return true;
  const auto mine = per_address_.find(e.address);
  Pick pick;
  pick.besides = id;
  bool make_way = true;
  if (mine != per_address_.end() && mine->second[static_cast<std::size_t>(to)] >= cap_of(to)) {
    // Its address holds all it may of this level: one of them makes way, or none.
    pick.address = &e.address;
    pick.lowest = pick.highest = to;
    pick.below_line_only = true;
  } else if (e.level == Level::newcomer && below_line_ + newcomer_slots_ >= slots_) {
    // The slots below the line are full (the rest are kept for newcomers): one of a lower or
    // equal level makes way.
    pick.lowest = Level::unknown;
    pick.highest = to;
    pick.below_line_only = true;
  } else {
    make_way = false;
  }
  if (make_way) {
    const auto victim = evict(pick, now);
    if (!victim) return false;
    evicted.push_back(*victim);
  }
  count(e, -1);
  e.level = to;
  count(e, +1);
  return true;
}

Admission::Placed Admission::head_complete(Id id, Level shown, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  Placed out;
  const auto it = entries_.find(id);
  if (it == entries_.end()) return out;  // evicted as its head came: answered 503
  // Asking for the trigger claims nothing: the request is taken at its present level.
  if (shown == Level::line) {
    out.ok = true;
    return out;
  }
  out.ok = set_level(id, it->second, shown, now, out.evicted);
  return out;
}

Admission::Placed Admission::head_complete_and_begin(Id id, Level shown, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  Placed out;
  const auto it = entries_.find(id);
  if (it == entries_.end()) return out;
  Entry& e = it->second;
  out.ok = shown == Level::line || set_level(id, e, shown, now, out.evicted);
  if (out.ok) {
    e.phase = Phase::handling;
    e.phase_since = now;
  }
  return out;
}

bool Admission::begin(Id id, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  it->second.phase = Phase::handling;
  it->second.phase_since = now;
  return true;
}

void Admission::phase(Id id, Phase phase, Clock::time_point now) {
  assert(phase != Phase::handling);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  e.phase = phase;
  e.phase_since = now;
  e.head_began.reset();
}

Admission::Placed Admission::answered(Id id, Level shown, bool fired, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  Placed out;
  const auto it = entries_.find(id);
  if (it == entries_.end()) return out;
  Entry& e = it->second;
  e.phase = Phase::writing;
  e.phase_since = now;
  e.head_began.reset();
  if (fired && e.level != Level::line) {
    auto& c = per_address_[e.address];
    bool room = c[static_cast<std::size_t>(Level::line)] < cap_of(Level::line);
    if (!room) {
      // The line connection of its address idle the longest yields its standing to this newer
      // one.
      auto oldest = entries_.end();
      for (const Id other : line_ids_[e.address]) {
        const auto o = entries_.find(other);
        assert(o != entries_.end());
        const Entry& x = o->second;
        if (x.phase != Phase::idle && x.phase != Phase::lingering) continue;
        if (oldest == entries_.end() || x.phase_since < oldest->second.phase_since) oldest = o;
      }
      if (oldest != entries_.end()) {
        // It keeps its connection as one with the token where there is room for that (a busy
        // trigger client keeps all its connections), else it goes.
        const auto known = static_cast<std::size_t>(Level::known);
        if (c[known] < cap_of(Level::known) && below_line_ + newcomer_slots_ < slots_) {
          count(oldest->second, -1);
          oldest->second.level = Level::known;
          count(oldest->second, +1);
        } else {
          out.evicted.push_back(oldest->first);
          ++evictions_;
          unlist(oldest);
        }
        room = true;
      }
    }
    if (room) {
      count(e, -1);
      e.level = Level::line;
      count(e, +1);
      out.ok = true;
      return out;
    }
  }
  if (e.level == Level::line) {
    out.ok = true;
    return out;
  }
  // A trigger that did not fire shows what its guards passed: the token.
  out.ok = set_level(id, e, shown == Level::line ? Level::known : shown, now, out.evicted);
  return out;
}

void Admission::close(Id id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(id);
  if (it != entries_.end()) unlist(it);
}

void Admission::charge(const std::string& address, Clock::time_point now) {
  auto it = penalties_.find(address);
  if (it == penalties_.end()) {
    if (penalties_.size() >= limits::SLOWED_ADDRESSES) {
      // Forget the addresses that have settled down; when none has, this one goes uncounted.
      for (auto p = penalties_.begin(); p != penalties_.end();)
        p = slowed_locked(p->first, now) ? std::next(p) : penalties_.erase(p);
      if (penalties_.size() >= limits::SLOWED_ADDRESSES) return;
    }
    it = penalties_.emplace(address, Penalty{0, now}).first;
  }
  slowed_locked(address, now);  // decays the score to now
  it->second.score += 1;
}

bool Admission::slowed_locked(const std::string& address, Clock::time_point now) {
  const auto it = penalties_.find(address);
  if (it == penalties_.end()) return false;
  Penalty& p = it->second;
  const double seconds = std::chrono::duration<double>(now - p.at).count();
  if (seconds > 0) {
    p.score *= std::exp2(-seconds);  // a half-life of one second
    p.at = now;
  }
  return p.score >= limits::SLOW_AFTER_EVICTIONS;
}

bool Admission::slowed(const std::string& address, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  return slowed_locked(address, now);
}

std::size_t Admission::lane_overflow(const std::vector<Waiting>& lane, Clock::time_point now) {
  assert(!lane.empty());
  const auto grace = now - SLOW_LANE_GRACE;
  std::optional<std::size_t> old_silent, silent, whole;
  std::size_t silent_count = 0;
  for (std::size_t i = 0; i < lane.size(); ++i) {
    if (lane[i].whole) {
      if (!whole) whole = i;
      continue;
    }
    ++silent_count;
    if (!silent) silent = i;
    if (!old_silent && lane[i].since <= grace) old_silent = i;
  }
  // A young one without its head may be a trigger on its way.
  if (old_silent) return *old_silent;
  if (silent && 2 * silent_count >= lane.size()) return *silent;
  if (whole) return *whole;
  return 0;
}

std::size_t Admission::lane_next(const std::vector<Waiting>& lane) {
  assert(!lane.empty());
  for (std::size_t i = 0; i < lane.size(); ++i)
    if (lane[i].whole) return i;
  return 0;
}

std::size_t Admission::listed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

std::uint64_t Admission::evictions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return evictions_;
}

bool Admission::is_listed(Id id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.count(id) > 0;
}

std::array<std::size_t, 4> Admission::counts(const std::string& address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = per_address_.find(address);
  return it == per_address_.end() ? Counts{} : it->second;
}

std::string Admission::check() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.size() > slots_) return "more listed than slots: " + std::to_string(entries_.size());
  std::unordered_map<std::string, Counts> recount;
  std::size_t below = 0;
  for (const auto& [id, e] : entries_) {
    ++recount[e.address][static_cast<std::size_t>(e.level)];
    if (below_line(e.level)) ++below;
  }
  if (recount != per_address_) return "per-address counts drifted from the listed sessions";
  if (below != below_line_) return "the count below the line drifted";
  for (const auto& [address, ids] : line_ids_)
    for (const Id id : ids) {
      const auto it = entries_.find(id);
      if (it == entries_.end() || it->second.level != Level::line || it->second.address != address)
        return "the line connections of " + address + " drifted";
    }
  for (const auto& [address, c] : recount)
    for (std::size_t l = 0; l < c.size(); ++l)
      if (c[l] > cap_of(static_cast<Level>(l)))
        return address + " holds " + std::to_string(c[l]) + " of level " + std::to_string(l);
  if (below_line_ + newcomer_slots_ > slots_) return "the newcomers' share is taken below the line";
  return {};
}

}  // namespace ostra::api
