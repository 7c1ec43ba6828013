// The software trigger: fires become events one for one, in order, across threads; stop ends
// a wait within its slice.
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostra/io/trigger/software.h"

namespace ostra::io {
namespace {

using Clock = std::chrono::steady_clock;

TEST(SoftwareTrigger, EmptyAndGivenMetadataBecomeEvents) {
  SoftwareTrigger t;
  t.fire();
  t.fire(nullptr);
  t.fire(Json::object());
  t.fire(Json{{"who", "op"}});
  for (int i = 0; i < 3; ++i) {
    auto ev = t.wait_for_trigger();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->metadata, Json::object());
  }
  auto ev = t.wait_for_trigger();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->metadata, (Json{{"who", "op"}}));
  EXPECT_THROW(t.fire(Json::array({1})), TypeError);
}

TEST(SoftwareTrigger, StopDuringWaitReturnsPromptlyAndLaterFiresStayQueued) {
  SoftwareTrigger t;
  t.open();
  std::optional<TriggerEvent> got = TriggerEvent{};
  Clock::time_point stopped_at;
  std::thread waiter([&] { got = t.wait_for_trigger(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stopped_at = Clock::now();
  t.stop();
  waiter.join();
  EXPECT_FALSE(got);
  EXPECT_LT(Clock::now() - stopped_at, std::chrono::milliseconds(250));

  t.fire(Json{{"n", 1}});
  const auto t0 = Clock::now();
  EXPECT_FALSE(t.wait_for_trigger());  // stopped: at once, the request stays queued
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(50));
  t.close();
  t.close();
}

// 4 producers x 2,500 fires against one waiter: every fire arrives exactly once, and each
// producer's fires arrive in the order they were made.
TEST(SoftwareTrigger, ManyProducersLoseNothingAndKeepEachOrder) {
  SoftwareTrigger t;
  constexpr int kThreads = 4, kEach = 2500;
  std::vector<std::thread> producers;
  for (int p = 0; p < kThreads; ++p)
    producers.emplace_back([&t, p] {
      for (int i = 0; i < kEach; ++i) t.fire(Json{{"p", p}, {"i", i}});
    });
  std::map<int, int> next;
  int total = 0;
  for (; total < kThreads * kEach; ++total) {
    auto ev = t.wait_for_trigger();
    ASSERT_TRUE(ev);
    const int p = ev->metadata["p"], i = ev->metadata["i"];
    ASSERT_EQ(i, next[p]) << "producer " << p;
    next[p] = i + 1;
  }
  for (auto& th : producers) th.join();
  EXPECT_EQ(total, kThreads * kEach);
  t.stop();
  EXPECT_FALSE(t.wait_for_trigger());  // nothing left over either
}

}  // namespace
}  // namespace ostra::io
