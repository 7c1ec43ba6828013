// Frame queue: capacity, the two drop policies and their warnings, the blocking policy and
// close, get's single bounded wait, and the drop count under concurrent use.
#include "ostra/runtime/backpressure.h"

#include <cmath>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostra/core/logging.h"
#include "support/support.h"

namespace ostra::runtime {
namespace {

using namespace std::chrono_literals;
using Queue = BackpressureQueue<int>;
using ostra::test::wait_until;

std::vector<int> drain(Queue& q) {
  std::vector<int> out;
  for (int i = 0; i < 1000; ++i) {
    auto v = q.get(0);
    if (!v) break;
    out.push_back(*v);
  }
  return out;
}

// On the heap: std::mutex has a trivial destructor, so ThreadSanitizer cannot see a capture on
// the stack die, and a capture and a queue that reuse one stack address in different tests
// would look like a lock-order cycle. Freed heap memory is forgotten.
std::unique_ptr<LogCapture> capture() { return std::make_unique<LogCapture>(); }

std::vector<std::string> warnings(const LogCapture& cap) {
  return cap.messages("ostra.backpressure", spdlog::level::warn);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(BackpressureQueue, CapacityIsTruncatedAndAtLeastOne) {
  const struct {
    double max_queue;
    int capacity;
  } cases[] = {{0, 1}, {-3, 1}, {0.7, 1}, {1, 1}, {2.9, 2}, {4, 4}, {NAN, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_queue);
    auto cap = capture();  // keeps the drop warnings off the terminal
    Queue q(c.max_queue, "drop_newest");
    int accepted = 0;
    for (int i = 0; i < 10; ++i) accepted += q.put(i) ? 1 : 0;
    EXPECT_EQ(accepted, c.capacity);
    EXPECT_EQ(q.dropped(), 10 - c.capacity);
  }
}

TEST(BackpressureQueue, DefaultDropsOldestAndLogsTheCount) {
  auto cap = capture();
  Queue q;
  EXPECT_EQ(q.dropped(), 0);
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(q.put(i)) << i;
  EXPECT_EQ(q.dropped(), 1);
  EXPECT_EQ(drain(q), (std::vector<int>{2, 3, 4, 5}));
  EXPECT_EQ(warnings(*cap), std::vector<std::string>{"backpressure: dropping the oldest frame, 1 total"});
}

TEST(BackpressureQueue, DropNewestRefusesTheNewItem) {
  auto cap = capture();
  Queue q(2, "drop_newest");
  EXPECT_TRUE(q.put(1));
  EXPECT_TRUE(q.put(2));
  EXPECT_FALSE(q.put(3));
  EXPECT_EQ(q.dropped(), 1);
  EXPECT_EQ(drain(q), (std::vector<int>{1, 2}));
  EXPECT_EQ(warnings(*cap),
            std::vector<std::string>{"backpressure: dropping the new frame (queue full), 1 total"});
}

TEST(BackpressureQueue, DropPoliciesIgnoreClose) {
  auto cap = capture();
  Queue oldest(1, "drop_oldest"), newest(1, "drop_newest");
  oldest.close();
  newest.close();
  EXPECT_TRUE(oldest.put(1));
  EXPECT_TRUE(oldest.put(2));
  EXPECT_TRUE(newest.put(1));
  EXPECT_FALSE(newest.put(2));
  EXPECT_EQ(drain(oldest), std::vector<int>{2});
  EXPECT_EQ(drain(newest), std::vector<int>{1});
}

TEST(BackpressureQueue, QueuesMoveOnlyItems) {
  auto cap = capture();
  BackpressureQueue<std::unique_ptr<int>> q(1);
  q.put(std::make_unique<int>(1));
  q.put(std::make_unique<int>(2));  // drops the first
  auto v = q.get(0);
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 2);
}

// Every text but the two exact drop-policy names blocks, and never drops.
class BlockingPolicy : public ::testing::TestWithParam<std::string> {};

TEST_P(BlockingPolicy, FullPutWaitsForRoomThenQueues) {
  auto cap = capture();
  Queue q(2, GetParam());
  q.put(1);
  q.put(2);
  auto producer = std::async(std::launch::async, [&] { return q.put(3); });
  EXPECT_EQ(producer.wait_for(300ms), std::future_status::timeout) << "put did not wait for room";
  EXPECT_EQ(q.get(0), 1);
  ASSERT_EQ(producer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(producer.get());
  EXPECT_EQ(drain(q), (std::vector<int>{2, 3}));
  EXPECT_EQ(q.dropped(), 0);
  EXPECT_TRUE(warnings(*cap).empty());
}

TEST_P(BlockingPolicy, CloseReleasesAWaitingProducerBeyondCapacity) {
  Queue q(2, GetParam());
  q.put(1);
  q.put(2);
  auto producer = std::async(std::launch::async, [&] { return q.put(3); });
  EXPECT_EQ(producer.wait_for(300ms), std::future_status::timeout);
  q.close();
  ASSERT_EQ(producer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(producer.get());
  // Closed and full: later puts queue at once, beyond the capacity.
  EXPECT_TRUE(q.put(4));
  EXPECT_EQ(drain(q), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(q.dropped(), 0);
}

INSTANTIATE_TEST_SUITE_P(Texts, BlockingPolicy, ::testing::Values("block", "", "DROP_OLDEST"),
                         [](const auto& info) {
                           return info.param.empty() ? std::string("empty")
                                                     : std::string(info.param == "block" ? "block" : "upper_case");
                         });

TEST(BackpressureQueue, GetWaitsOnceUpToItsTimeout) {
  Queue q;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.get());
  const double waited = seconds_since(t0);
  EXPECT_GE(waited, 0.45);
  EXPECT_LT(waited, 5.0);

  for (double timeout : {0.0, -1.0, static_cast<double>(NAN)}) {
    SCOPED_TRACE(timeout);
    t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(q.get(timeout));
    EXPECT_LT(seconds_since(t0), 0.4) << "a zero, negative or NaN time-out must not wait";
  }
}

TEST(BackpressureQueue, PutDuringGetWakesTheConsumer) {
  Queue q;
  auto consumer = std::async(std::launch::async, [&] { return q.get(30); });
  std::this_thread::sleep_for(100ms);
  q.put(7);
  ASSERT_EQ(consumer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(consumer.get(), 7);
}

TEST(BackpressureQueue, CloseCutsAWaitingGetShortButKeepsItems) {
  Queue q;
  auto t0 = std::chrono::steady_clock::now();
  auto consumer = std::async(std::launch::async, [&] { return q.get(30); });
  std::this_thread::sleep_for(200ms);
  q.close();
  ASSERT_EQ(consumer.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(consumer.get());
  EXPECT_LT(seconds_since(t0), 10.0);

  q.close();  // a second close is harmless
  EXPECT_TRUE(q.put(1));
  EXPECT_TRUE(q.put(2));
  EXPECT_EQ(drain(q), (std::vector<int>{1, 2}));
}

TEST(BackpressureQueue, ConcurrentDropsAreCountedOnceAndLoggedInOrder) {
  // Items are conserved (each is consumed, dropped or left), dropped never decreases, and the
  // warning counts rise by exactly one: the count is logged under the queue's lock.
  auto cap = capture();
  Queue q(2, "drop_oldest");
  constexpr int PRODUCERS = 4, PER_PRODUCER = 300;
  std::atomic<bool> done{false};
  std::atomic<int> consumed{0};
  bool monotonic = true;

  std::thread watcher([&] {
    std::int64_t last = 0;
    while (!done.load()) {
      const auto d = q.dropped();
      monotonic = monotonic && d >= last;
      last = d;
    }
  });
  std::thread consumer([&] {
    while (!done.load()) {
      if (q.get(0.01)) ++consumed;
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < PRODUCERS; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < PER_PRODUCER; ++i) q.put(p * PER_PRODUCER + i);
    });
  for (auto& t : producers) t.join();
  done = true;
  consumer.join();
  watcher.join();

  const int left = static_cast<int>(drain(q).size());
  EXPECT_TRUE(monotonic);
  EXPECT_EQ(consumed + q.dropped() + left, PRODUCERS * PER_PRODUCER);
  const auto lines = warnings(*cap);
  ASSERT_EQ(static_cast<std::int64_t>(lines.size()), q.dropped());
  for (std::size_t i = 0; i < lines.size(); ++i)
    ASSERT_EQ(lines[i], fmt::format("backpressure: dropping the oldest frame, {} total", i + 1));
}

}  // namespace
}  // namespace ostra::runtime
