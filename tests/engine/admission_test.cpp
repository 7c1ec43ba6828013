// The admission policy on its own, with a clock of the test's: random event sequences from many
// addresses (open, a byte, head complete, answered, idle, close, never close) beside a line
// client triggering at 20 Hz on a new connection each time, with every live connection under
// the deadline keeper. After every event the invariants of api/admission.h hold, and the line's
// trigger always finds a slot.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>

#include "ostra/api/admission.h"
#include "ostra/api/deadlines.h"
#include "ostra/api/limits.h"

namespace ostra::api {
namespace {

using Clock = Admission::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

// A connection as the transport would drive it, its deadline as the transport would set it.
struct Conn : Expiring {
  enum class State { head, handling, writing, idle, lingering };
  std::string address;
  Admission::Id id = 0;
  Admission::Stamp stamp{0};
  State state = State::head;
  Level shown = Level::unknown;
  bool line = false;            // the line's trigger client
  bool never_closes = false;    // its client never closes: only a deadline ends it
  bool let_go = false;          // admission evicted it
  bool answered_503 = false;    // refused as its head completed (or as it was taken)
  std::int64_t deadline_ticks = 0;
  bool expired = false;
  std::int64_t deadline() const override { return deadline_ticks; }
  void expire() override { expired = true; }
};

class AdmissionRun {
 public:
  AdmissionRun(std::size_t slots, unsigned seed) : admission(slots), rng(seed) {}

  Admission admission;
  Deadlines keeper;
  std::mt19937 rng;
  Clock::time_point now = Clock::time_point() + seconds(1000);
  std::map<Admission::Id, std::shared_ptr<Conn>> live;  // by admission id
  int line_triggers = 0, line_refused = 0;
  int evicted_while_handling = 0, taken_after_eviction = 0, evictions = 0;

  std::shared_ptr<Conn> open(const std::string& address, bool whole, bool line = false) {
    auto c = std::make_shared<Conn>();
    c->address = address;
    c->line = line;
    c->stamp = ticks(now);
    c->never_closes = !line && rng() % 3 == 0;
    const auto opened = admission.open(address, c->stamp, whole ? Admission::Arrival::whole_head : Admission::Arrival::nothing, now);
    let_go(opened.evicted);
    if (!opened.id) return nullptr;
    c->id = *opened.id;
    c->deadline_ticks = ticks(now + limits::HEAD_DEADLINE);
    live[c->id] = c;
    keeper.add(c->id, c);
    return c;
  }

  void let_go(const std::vector<Admission::Id>& ids) {
    for (const auto id : ids) {
      ++evictions;
      const auto it = live.find(id);
      ASSERT_NE(it, live.end()) << "evicted an unknown session";
      Conn& c = *it->second;
      if (c.state == Conn::State::handling) ++evicted_while_handling;
      c.let_go = true;
      // Closed at once, or (a head on its way) answered and lingering: a deadline either way.
      const auto by = ticks(now + limits::CLOSE_LINGER);
      if (c.deadline_ticks == 0 || c.deadline_ticks > by) c.deadline_ticks = by;
    }
  }

  // The session's whole head came showing `shown`: placed and taken, or answered 503.
  void complete_head(Conn& c, Level shown) {
    c.shown = shown;
    const auto placed = admission.head_complete(c.id, shown, now);
    let_go(placed.evicted);
    if (!placed.ok || !admission.begin(c.id, now)) {
      if (c.let_go && placed.ok) ++taken_after_eviction;
      c.answered_503 = true;
      c.state = Conn::State::lingering;
      c.deadline_ticks = ticks(now + limits::CLOSE_LINGER);
      return;
    }
    if (c.let_go) ++taken_after_eviction;
    c.state = Conn::State::handling;
    c.deadline_ticks = 0;
  }

  void answer(Conn& c, bool fired) {
    const auto placed = admission.answered(c.id, c.shown, fired, now);
    let_go(placed.evicted);
    c.state = Conn::State::writing;
    c.deadline_ticks = ticks(now + limits::WRITE_DEADLINE);
    c.stamp = ticks(now);
  }

  void close(Admission::Id id) {
    admission.close(id);
    keeper.remove(id);
    live.erase(id);
  }

  // The transport's sweep: every live connection past its deadline is closed.
  void sweep() {
    for (const auto& c : keeper.overdue(ticks(now))) static_cast<Conn&>(*c).expired = true;
    std::vector<Admission::Id> gone;
    for (const auto& [id, c] : live)
      if (c->expired) gone.push_back(id);
    for (const auto id : gone) close(id);
  }

  std::string check() {
    if (auto broke = admission.check(); !broke.empty()) return broke;
    std::size_t listed = 0;
    for (const auto& [id, c] : live) {
      if (admission.is_listed(id) == c->let_go) return "admission and the transport disagree on " + std::to_string(id);
      if (!c->let_go) ++listed;
      if (c->state != Conn::State::handling && c->deadline_ticks == 0) return "a live session without a deadline";
    }
    if (listed != admission.listed()) return "listed count drifted";
    if (keeper.size() != live.size()) return "a live session is not under the deadline keeper";
    return {};
  }

  // One random event of the crowd.
  void crowd_event(const std::vector<std::string>& addresses, std::size_t handling_at_most) {
    const int kind = static_cast<int>(rng() % 100);
    if (kind < 30 || live.empty()) {
      open(addresses[rng() % addresses.size()], rng() % 4 == 0);
      return;
    }
    auto it = live.begin();
    std::advance(it, static_cast<long>(rng() % live.size()));
    Conn& c = *it->second;
    if (c.line) return;
    std::size_t handling = 0;
    for (const auto& [id, x] : live) handling += x->state == Conn::State::handling;
    switch (c.state) {
      case Conn::State::head:
        if (kind < 60) {  // a byte
          admission.head_bytes(c.id, now);
          c.stamp = ticks(now);
        } else if (kind < 75 && handling < handling_at_most && !c.never_closes) {
          complete_head(c, rng() % 2 ? Level::unknown : Level::known);
        }
        break;
      case Conn::State::handling:
        if (kind < 70) answer(c, false);
        break;
      case Conn::State::writing:
        if (kind < 50) {
          if (c.never_closes) break;  // it never takes its reply: stalls
          c.stamp = ticks(now);
          if (kind < 40 && !c.let_go) {
            admission.phase(c.id, Admission::Phase::idle, now);
            c.state = Conn::State::idle;
            c.deadline_ticks = ticks(now + limits::IDLE_KEEP_ALIVE);
          } else {
            admission.phase(c.id, Admission::Phase::lingering, now);
            c.state = Conn::State::lingering;
            c.deadline_ticks = ticks(now + limits::CLOSE_LINGER);
          }
        }
        break;
      case Conn::State::idle:
        if (kind < 55) {  // the next request starts
          admission.head_bytes(c.id, now);
          c.stamp = ticks(now);
          c.state = Conn::State::head;
          c.deadline_ticks = ticks(now + limits::HEAD_DEADLINE);
        }
        break;
      case Conn::State::lingering:
        if (!c.never_closes && kind < 60) close(c.id);
        break;
    }
  }

  // The line's trigger on a new connection: its head comes whole, it fires, and the client
  // reads the reply and closes.
  void line_trigger(const std::string& address) {
    ++line_triggers;
    auto c = open(address, true, true);
    if (!c) {
      ++line_refused;
      return;
    }
    complete_head(*c, Level::line);
    if (c->answered_503) {
      ++line_refused;
      return;
    }
    answer(*c, true);
    close(c->id);
  }
};

// Many addresses opening, trickling bytes, completing heads, never closing, beside the line: the
// counts never drift, every session is under a deadline, no request taken is evicted, an
// evicted session's request is refused (answered 503), never taken, and every trigger of the
// line finds a slot. Run with several seeds and two slot budgets (the cap, and a small one).
TEST(AdmissionPolicy, RandomCrowdsKeepTheInvariantsAndTheLine) {
  struct Case {
    std::size_t slots;
    std::size_t addresses;
    unsigned seed;
  };
  const Case cases[] = {{256, 4, 1}, {256, 40, 2}, {64, 12, 3}, {64, 1, 4}, {256, 1, 5}};
  for (const auto& k : cases) {
    SCOPED_TRACE("slots " + std::to_string(k.slots) + ", addresses " + std::to_string(k.addresses) + ", seed " +
                 std::to_string(k.seed));
    AdmissionRun run(k.slots, k.seed);
    std::vector<std::string> addresses;
    for (std::size_t i = 0; i < k.addresses; ++i) addresses.push_back("10.0.0." + std::to_string(i + 1));
    // The line's own address is among the crowd's in the one-address cases.
    const std::string line_address = k.addresses == 1 ? addresses[0] : "10.0.1.1";
    auto next_trigger = run.now;
    const auto end = run.now + seconds(60);
    std::string broke;
    for (int step = 0; step < 200000 && run.now < end && broke.empty(); ++step) {
      run.now += std::chrono::microseconds(run.rng() % 3000);
      if (run.now >= next_trigger) {
        run.line_trigger(line_address);
        next_trigger += milliseconds(50);
      }
      // Fewer requests at work than slots: the worker queue bounds them in the server.
      run.crowd_event(addresses, k.slots / 2);
      if (step % 50 == 0) run.sweep();
      broke = run.check();
    }
    EXPECT_EQ(broke, "");
    EXPECT_GT(run.line_triggers, 1000);
    EXPECT_EQ(run.line_refused, 0);
    EXPECT_EQ(run.evicted_while_handling, 0);
    EXPECT_EQ(run.taken_after_eviction, 0);
    EXPECT_GT(run.evictions, 0) << "the crowd never filled the slots";

    // Every request taken is answered; then, with nothing more from anyone, the deadlines end
    // every connection, those whose clients never close among them.
    for (auto& [id, c] : run.live)
      if (c->state == Conn::State::handling) run.answer(*c, false);
    run.now += limits::WRITE_DEADLINE + seconds(1);
    run.sweep();
    EXPECT_EQ(run.live.size(), 0u);
    EXPECT_EQ(run.admission.listed(), 0u);
    EXPECT_EQ(run.admission.check(), "");
  }
}

// Line standing is earned by a trigger that fired, never by asking: a refused trigger (400)
// leaves its connection as evictable as any other, and idle line connections yield after their
// hold and to a newer one at the per-address cap.
TEST(AdmissionPolicy, LineStandingIsEarnedAndBounded) {
  AdmissionRun run(16, 7);
  const std::string addr = "10.0.0.9";
  // A trigger that is refused: known, idle, evicted by a newcomer when the slots run out.
  auto refused = run.open(addr, true);
  ASSERT_TRUE(refused);
  run.complete_head(*refused, Level::line);
  run.answer(*refused, false);
  run.admission.phase(refused->id, Admission::Phase::idle, run.now);
  EXPECT_EQ(run.admission.counts(addr)[static_cast<int>(Level::known)], 1u);
  EXPECT_EQ(run.admission.counts(addr)[static_cast<int>(Level::line)], 0u);

  // Fired triggers on kept-alive connections: at most LINE_PER_ADDRESS hold the standing.
  std::vector<std::shared_ptr<Conn>> fired;
  for (std::size_t i = 0; i < limits::LINE_PER_ADDRESS + 2; ++i) {
    auto c = run.open(addr, true);
    ASSERT_TRUE(c);
    run.complete_head(*c, Level::line);
    run.answer(*c, true);
    run.admission.phase(c->id, Admission::Phase::idle, run.now);
    fired.push_back(c);
    run.now += milliseconds(10);
  }
  EXPECT_EQ(run.admission.counts(addr)[static_cast<int>(Level::line)], limits::LINE_PER_ADDRESS);
  // The oldest idle line connections yield their standing to the newer ones, kept as known.
  EXPECT_TRUE(run.admission.is_listed(fired[0]->id));
  EXPECT_EQ(run.admission.counts(addr)[static_cast<int>(Level::known)], 3u);
  EXPECT_EQ(run.check(), "");

  // Fill the slots from elsewhere with requests at work: they take the refused trigger's slot,
  // never a line connection within its hold; then a newcomer finds nothing to take.
  for (int i = 0; i < 40; ++i)
    if (auto c = run.open("10.0.0." + std::to_string(20 + i), true)) run.complete_head(*c, Level::known);
  EXPECT_FALSE(run.admission.is_listed(refused->id));
  for (std::size_t i = 2; i < fired.size(); ++i) EXPECT_TRUE(run.admission.is_listed(fired[i]->id));
  EXPECT_FALSE(run.open("10.0.1.1", true));
  // Past the hold, an idle line connection goes like any with the token.
  run.now += limits::LINE_IDLE_HOLD + seconds(1);
  EXPECT_TRUE(run.open("10.0.1.1", true));
  std::size_t line_left = 0;
  for (std::size_t i = 2; i < fired.size(); ++i) line_left += run.admission.is_listed(fired[i]->id);
  EXPECT_EQ(line_left, limits::LINE_PER_ADDRESS - 1);
  EXPECT_EQ(run.check(), "");
}

// A head trickled a byte at a time is protected from its first byte for HEAD_PROTECTION only,
// whatever its last byte; and a connection counts against its address from the accept.
TEST(AdmissionPolicy, ATrickledHeadIsProtectedForABoundedTime) {
  AdmissionRun run(limits::MAX_CONNECTIONS, 11);
  const std::string crowd = "10.0.0.1";
  std::vector<std::shared_ptr<Conn>> heads;
  for (std::size_t i = 0; i < limits::MAX_CONNECTIONS_PER_ADDRESS; ++i) {
    auto c = run.open(crowd, false);
    ASSERT_TRUE(c);
    run.admission.head_bytes(c->id, run.now);
    heads.push_back(c);
  }
  EXPECT_EQ(run.admission.counts(crowd)[static_cast<int>(Level::newcomer)], limits::MAX_CONNECTIONS_PER_ADDRESS);
  // Within the protection another of the address's newcomers is turned away...
  EXPECT_FALSE(run.open(crowd, false));
  // ...but a whole head (a trigger client sharing the address) takes a protected head's place.
  EXPECT_TRUE(run.open(crowd, true));
  // A byte every 20 ms past the protection: stalled all the same, so a newcomer takes its place.
  for (int i = 0; i < 60; ++i) {
    run.now += milliseconds(20);
    for (auto& c : heads) {
      run.admission.head_bytes(c->id, run.now);
      c->stamp = ticks(run.now);
    }
  }
  EXPECT_TRUE(run.open(crowd, false));
  EXPECT_EQ(run.check(), "");
}

// A session evicted as its head completes is refused by head_complete and begin: it is
// answered 503 by the transport, and counted nowhere.
TEST(AdmissionPolicy, AnEvictedSessionIsNeverTaken) {
  AdmissionRun run(limits::MIN_CONNECTIONS, 13);
  std::vector<std::shared_ptr<Conn>> held;
  for (std::size_t i = 0; i < limits::MIN_CONNECTIONS; ++i) held.push_back(run.open("10.0.0." + std::to_string(i + 1), false));
  run.now += limits::HEAD_PROTECTION + milliseconds(1);
  auto fresh = run.open("10.0.1.1", true);
  ASSERT_TRUE(fresh);
  std::size_t gone = 0;
  for (auto& c : held)
    if (c->let_go) {
      ++gone;
      EXPECT_FALSE(run.admission.head_complete(c->id, Level::known, run.now).ok);
      EXPECT_FALSE(run.admission.begin(c->id, run.now));
      EXPECT_FALSE(run.admission.answered(c->id, Level::known, true, run.now).ok);
    }
  EXPECT_EQ(gone, 1u);
  EXPECT_EQ(run.check(), "");
}

}  // namespace
}  // namespace ostra::api
