// Timing helpers shared by the benchmarks. Every bench/*.cpp is its own executable, so they
// live in this header. Single-threaded: the reporters run on the benchmark runner's thread.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace ostra::bench {

// The value at fraction `p` (0..1) of the sorted values: element floor(p * size), the last one
// at most. 0 when there are none.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The middle value (the upper one of an even count); 0 when there are none.
inline double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// The console output, plus the real time and the items per second of every run of a benchmark
// registered once per round as "<key>/round<n>", gathered per key. Measured and baseline
// benchmarks alternate round by round, so a change of machine load hits both; their medians
// are compared at the end.
class RoundsReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::vector<double>> real_time;         // in each benchmark's own unit
  std::map<std::string, std::vector<double>> items_per_second;  // of the runs that count items

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const std::string name = r.benchmark_name();
      const std::string key = name.substr(0, name.find("/round"));
      real_time[key].push_back(r.GetAdjustedRealTime());
      const auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) items_per_second[key].push_back(it->second.value);
    }
  }
};

// The console output, plus the median real time of each benchmark run with repetitions (the
// "median" aggregate), by the benchmark's function name.
class MedianCollector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> medians;  // in each benchmark's own unit

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        medians[r.run_name.function_name] = r.GetAdjustedRealTime();
  }

  // Median of `a` over median of `b`; -1 when either is missing or b's is 0.
  double ratio(const std::string& a, const std::string& b) const {
    const auto ia = medians.find(a), ib = medians.find(b);
    return ia != medians.end() && ib != medians.end() && ib->second > 0 ? ia->second / ib->second : -1.0;
  }
};

// The shortest wall time, in seconds, of `rounds` runs of `fn` (for runs of seconds each, where
// a benchmark library's repetitions would take too long).
template <typename Fn>
double best_seconds(int rounds, Fn fn) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// A "<key> <n> kB" value of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); -1 when missing.
inline long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string k(key);
  while (std::getline(in, line))
    if (line.rfind(k, 0) == 0) return std::atol(line.c_str() + k.size());
  return -1;
}

}  // namespace ostra::bench
