// The waiting line of a delivery lane, driven by random sequences of posts, sends and sink
// paces on a simulated clock, checked against what the line promises the PLC: nothing it sends
// waited longer than its bound, nothing is sent twice or out of order, every item is accounted
// for exactly once, the count bound holds, and a line that is full for the sink's pace does
// not grow.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "ostra/runtime/fresh_queue.h"

namespace ostra::runtime {
namespace {

using Queue = FreshQueue<int>;
using Clock = Queue::Clock;
using std::chrono::milliseconds;

struct Tally {
  std::vector<int> sent;
  std::set<int> gone;
  int refused = 0;
  int superseded = 0, stale = 0;
};

void run_sequence(std::uint32_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::size_t capacity = 1 + rng() % 20;
  const auto max_wait = milliseconds(50 + rng() % 2000);
  Queue q(capacity, max_wait);
  Tally t;
  Clock::time_point now{};
  std::vector<Clock::time_point> posted;
  std::size_t held = 0;  // an item being sent
  double pace_s = 0.0;
  auto gone = [&](int item, Queue::Reason why, Clock::duration waited) {
    EXPECT_TRUE(t.gone.insert(item).second) << "item " << item << " gave way twice";
    EXPECT_EQ(waited, now - posted[item]);
    if (why == Queue::Reason::stale) {
      ++t.stale;
      EXPECT_GT(waited, max_wait);
    } else {
      ++t.superseded;
    }
  };
  for (int step = 0; step < 2000; ++step) {
    now += milliseconds(rng() % 120);
    switch (rng() % 4) {
      case 0:
      case 1: {  // a result is posted
        const int item = static_cast<int>(posted.size());
        posted.push_back(now);
        q.expire(now, gone);
        const std::size_t before = q.size();
        const bool over_pace = before > 0 && pace_s > 0 &&
                               pace_s * static_cast<double>(before + held + 1) > std::chrono::duration<double>(max_wait).count();
        const auto refused = q.push(item, now, held, pace_s, gone);
        if (refused) {
          EXPECT_EQ(*refused, item);
          ++t.refused;
          EXPECT_GE(q.size() + held, capacity);
        }
        // A line already as long as the sink can send in time does not grow.
        if (over_pace) EXPECT_LE(q.size(), before);
        break;
      }
      case 2: {  // the lane finishes a send and takes the next one
        held = 0;
        q.expire(now, gone);
        if (auto item = q.pop()) {
          EXPECT_LE(now - posted[*item], max_wait) << "a stale item was sent";
          if (!t.sent.empty()) EXPECT_GT(*item, t.sent.back()) << "sent out of order";
          t.sent.push_back(*item);
          held = 1;
        }
        break;
      }
      case 3:  // the sink's pace changes
        pace_s = (rng() % 3 == 0) ? 0.0 : std::uniform_real_distribution<double>(0.001, 0.5)(rng);
        break;
    }
    EXPECT_LE(q.size() + held, capacity);
    if (const auto oldest = q.oldest()) EXPECT_LE(*oldest, now);
  }
  // Everything posted was sent, gave way, was refused, or still waits: each exactly once.
  const auto waiting = q.take_all();
  EXPECT_EQ(t.sent.size() + t.gone.size() + static_cast<std::size_t>(t.refused) + waiting.size(), posted.size());
  for (const int s : t.sent) EXPECT_EQ(t.gone.count(s), 0u) << "item " << s << " was sent and gave way";
  for (const int w : waiting) EXPECT_EQ(t.gone.count(w), 0u);
}

TEST(FreshQueue, RandomPostsSendsAndPacesKeepEveryPromise) {
  for (std::uint32_t seed = 1; seed <= 200; ++seed) run_sequence(seed);
}

// Without a time bound or a pace (the history's line) only the count bound holds: items are
// never dropped, however long they wait.
TEST(FreshQueue, AnUnboundedWaitDropsNothingAndRefusesPastTheCount) {
  Queue q(3, Clock::duration::max());
  Clock::time_point now{};
  int dropped = 0;
  auto gone = [&](int, Queue::Reason, Clock::duration) { ++dropped; };
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(q.push(i, now, 0, 0.0, gone));
  now += std::chrono::hours(24 * 365);
  EXPECT_EQ(q.push(3, now, 0, 0.0, gone), 3);
  q.expire(now, gone);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(*q.pop(), 0);
  EXPECT_TRUE(q.remove(2));
  EXPECT_FALSE(q.remove(2));
  EXPECT_EQ(q.take_all(), (std::deque<int>{1}));
}

}  // namespace
}  // namespace ostra::runtime
