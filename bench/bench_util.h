// Timing helpers shared by the benchmarks. Every bench/*.cpp is its own executable, so they
// live in this header. Single-threaded: the reporters run on the benchmark runner's thread.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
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

}  // namespace ostra::bench
