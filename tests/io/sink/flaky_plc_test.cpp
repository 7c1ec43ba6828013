// The PLC sink against a flaky PLC: a link dropped every 7th request and one reply in 20 later
// than the time limit. Every send ends within its bound, descriptors do not leak, and the sink
// recovers fully once the faults stop.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "io/sink/plc_fixture.h"
#include "ostra/core/logging.h"
#include "ostra/io/sink/plc_tcp.h"

namespace ostra::io {
namespace {

using Clock = std::chrono::steady_clock;

long open_descriptors() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(PlcTcpSink, FlakyPlcEverySendReturnsOrRaisesWithinBound) {
  constexpr double kTimeout = 0.03;
  test::RecordingPlc plc;
  std::atomic<bool> faulty{true};
  plc.set_fault([&](const SimRequest& r) {
    if (!faulty) return SimAction::reply;
    if (r.index % 7 == 0) return SimAction::drop;
    if (r.index % 20 == 0) std::this_thread::sleep_for(std::chrono::duration<double>(kTimeout * 1.5));
    return SimAction::reply;
  });
  PlcTcpSink sink(Json{{"host", "127.0.0.1"}, {"port", plc.port()}, {"timeout_s", kTimeout}});
  set_log_level(spdlog::level::err);  // a thousand reconnect warnings would only be noise
  sink.open();
  InspectionResult r;
  r.score = 0.5;
  const SinkContext ctx{Json("abc"), std::nullopt};
  long fds_at_100 = 0;
  int failed = 0;
  Clock::duration longest{};
  for (int i = 0; i < 1000; ++i) {
    const auto t0 = Clock::now();
    try {
      sink.send(r, ctx);
    } catch (const SinkError&) {
      ++failed;
    }  // anything else escapes and fails the test
    longest = std::max(longest, Clock::now() - t0);
    if (i == 100) fds_at_100 = open_descriptors();
  }
  EXPECT_LE(open_descriptors(), fds_at_100 + 1);
  EXPECT_GT(failed, 0);  // the faults did reach the sink

  faulty = false;
  int delivered = 0;
  Clock::duration longest_healthy{};
  for (int i = 0; i < 100; ++i) {
    const auto t0 = Clock::now();
    sink.send(r, ctx);
    longest_healthy = std::max(longest_healthy, Clock::now() - t0);
    ++delivered;
    EXPECT_EQ(plc.sim().get_register(102), (1000 + i + 1) & 0xFFFF);
  }
  set_log_level(spdlog::level::info);
  EXPECT_EQ(delivered, 100);
  // The worst send: two connects and eight requests, each within its time limit, on top of what
  // a send costs on this machine now (the longest one to a healthy PLC, measured just above).
  EXPECT_LE(std::chrono::duration<double>(longest).count(),
            10 * kTimeout + 2 * std::chrono::duration<double>(longest_healthy).count());
}

}  // namespace
}  // namespace ostra::io
