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

// 4 producers x 2,500 fires against one waiter: every fire that is taken arrives exactly once,
// and each producer's fires arrive in the order they were made. A producer that finds the
// backlog full fires again a moment later.
TEST(SoftwareTrigger, ManyProducersLoseNothingAndKeepEachOrder) {
  SoftwareTrigger t;
  constexpr int kThreads = 4, kEach = 2500;
  std::vector<std::thread> producers;
  for (int p = 0; p < kThreads; ++p)
    producers.emplace_back([&t, p] {
      for (int i = 0; i < kEach; ++i) {
        for (int attempt = 0; attempt < 100000; ++attempt) {
          try {
            t.fire(Json{{"p", p}, {"i", i}});
            break;
          } catch (const TriggerBacklogFull&) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
        }
      }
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

// At most MAX_PENDING requests wait; one more is refused without being queued, and the
// waiting ones can be dropped at once (a run that stops).
TEST(SoftwareTrigger, TheBacklogIsBoundedAndCanBeDropped) {
  SoftwareTrigger t;
  for (std::size_t i = 0; i < SoftwareTrigger::MAX_PENDING; ++i) t.fire(Json{{"i", i}});
  try {
    t.fire(Json{{"i", "one too many"}});
    ADD_FAILURE() << "a fire beyond the backlog was taken";
  } catch (const TriggerBacklogFull& e) {
    EXPECT_NE(std::string(e.what()).find("trigger backlog full"), std::string::npos) << e.what();
  }
  auto ev = t.wait_for_trigger();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->metadata["i"], 0);
  t.fire(Json{{"i", "room again"}});
  EXPECT_EQ(t.discard_pending(), SoftwareTrigger::MAX_PENDING);
  EXPECT_EQ(t.discard_pending(), 0u);
  t.fire();
  EXPECT_TRUE(t.wait_for_trigger());
}

}  // namespace
}  // namespace ostra::io
