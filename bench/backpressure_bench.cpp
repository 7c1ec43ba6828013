// Frame queue throughput: put/get pairs per second with one producer and one consumer thread,
// against a plain mutex + deque + condition-variable queue of the same capacity measured in the
// same run. Prints the ratio queue / baseline (target >= 0.8).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ostra/runtime/backpressure.h"

#include "bench_util.h"

namespace {

// The baseline: a bounded blocking queue as anyone would write it, with one condition per side.
class PlainQueue {
 public:
  explicit PlainQueue(std::size_t cap) : cap_(cap) {}
  void put(int v) {
    std::unique_lock<std::mutex> lock(mutex_);
    not_full_.wait(lock, [&] { return dq_.size() < cap_; });
    dq_.push_back(v);
    not_empty_.notify_one();
  }
  std::optional<int> get(double timeout_s) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!not_empty_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return !dq_.empty(); }))
      return std::nullopt;
    int v = dq_.front();
    dq_.pop_front();
    not_full_.notify_one();
    return v;
  }

 private:
  const std::size_t cap_;
  std::mutex mutex_;
  std::condition_variable not_full_, not_empty_;
  std::deque<int> dq_;
};

constexpr int ITEMS = 50000;
constexpr int ROUNDS = 15;

// Moves ITEMS items from a producer thread to this (consumer) thread.
template <typename Q>
void transfer(Q& q) {
  std::thread producer([&] {
    for (int i = 0; i < ITEMS; ++i) q.put(i);
  });
  int got = 0;
  // Bounded: each get waits at most 1 s, and a stall of that length ends the run.
  while (got < ITEMS) {
    if (!q.get(1.0)) break;
    ++got;
  }
  producer.join();
  if (got != ITEMS) std::fprintf(stderr, "transfer stalled after %d items\n", got);
}

void run_queue(benchmark::State& state, int cap) {
  for (auto _ : state) {
    // "block": the one policy that neither drops nor logs, so every item crosses.
    ostra::runtime::BackpressureQueue<int> q(cap, "block");
    transfer(q);
  }
  state.SetItemsProcessed(state.iterations() * ITEMS);
}

void run_plain(benchmark::State& state, int cap) {
  for (auto _ : state) {
    PlainQueue q(cap);
    transfer(q);
  }
  state.SetItemsProcessed(state.iterations() * ITEMS);
}

}  // namespace

int main(int argc, char** argv) {
  // Baseline and queue alternate round by round, so a change in machine load hits both alike;
  // the medians of the rounds are compared.
  for (int round = 0; round < ROUNDS; ++round) {
    for (int cap : {4, 64}) {
      const std::string suffix = "/" + std::to_string(cap) + "/round" + std::to_string(round);
      benchmark::RegisterBenchmark(("PlainQueue" + suffix).c_str(), run_plain, cap)
          ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
      benchmark::RegisterBenchmark(("BackpressureQueue" + suffix).c_str(), run_queue, cap)
          ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
    }
  }
  benchmark::Initialize(&argc, argv);
  ostra::bench::RoundsReporter reporter;  // pairs per second of every round
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (int cap : {4, 64}) {
    const std::string c = "/" + std::to_string(cap);
    const double base = ostra::bench::median(reporter.items_per_second["PlainQueue" + c]);
    const double queue = ostra::bench::median(reporter.items_per_second["BackpressureQueue" + c]);
    if (base <= 0) continue;
    std::printf("capacity %d: BackpressureQueue %.0f pairs/s, baseline %.0f pairs/s (medians of %d rounds), "
                "ratio %.2f (target >= 0.80)\n",
                cap, queue, base, ROUNDS, queue / base);
  }
  return 0;
}
