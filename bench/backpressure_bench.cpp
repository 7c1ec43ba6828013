// Frame queue throughput: put/get pairs per second with one producer and one consumer thread,
// against a plain mutex + deque + condition-variable queue of the same capacity measured in the
// same run. Prints the ratio queue / baseline (target >= 0.8).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "ostra/runtime/backpressure.h"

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

constexpr int ITEMS = 200000;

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

std::map<std::pair<bool, int>, double> g_rate;  // (is baseline, capacity) -> pairs per second

void BM_BackpressureQueue(benchmark::State& state) {
  const int cap = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // "block": the one policy that neither drops nor logs, so every item crosses.
    ostra::runtime::BackpressureQueue<int> q(cap, "block");
    transfer(q);
  }
  state.SetItemsProcessed(state.iterations() * ITEMS);
}

void BM_PlainQueue(benchmark::State& state) {
  const int cap = static_cast<int>(state.range(0));
  for (auto _ : state) {
    PlainQueue q(cap);
    transfer(q);
  }
  state.SetItemsProcessed(state.iterations() * ITEMS);
}

BENCHMARK(BM_PlainQueue)->Arg(4)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_BackpressureQueue)->Arg(4)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Collects the items-per-second of each run to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const std::string name = r.benchmark_name();
      const bool baseline = name.find("BM_PlainQueue") == 0;
      const int cap = std::stoi(name.substr(name.find('/') + 1));
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) g_rate[{baseline, cap}] = it->second.value;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (int cap : {4, 64}) {
    auto b = g_rate.find({true, cap});
    auto q = g_rate.find({false, cap});
    if (b == g_rate.end() || q == g_rate.end() || b->second <= 0) continue;
    std::printf("capacity %d: BackpressureQueue %.0f pairs/s, baseline %.0f pairs/s, ratio %.2f (target >= 0.80)\n",
                cap, q->second, b->second, q->second / b->second);
  }
  return 0;
}
