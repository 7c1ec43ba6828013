// Timing helpers shared by the benchmarks. Every bench/*.cpp is its own executable, so they
// live in this header. Single-threaded: the reporters run on the benchmark runner's thread.
#pragma once

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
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

// A TCP connection (no Nagle delay) to 127.0.0.1:`port` from the loopback address
// 127.0.0.1 + `from` (0: 127.0.0.1, 1: 127.0.0.2, ...), whose reads give up after `timeout_s`
// seconds; -1 when it cannot be made.
inline int connect_loopback(int port, std::uint32_t from, int timeout_s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + from);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// The one-minute load average of the machine (/proc/loadavg); -1 when unreadable. Printed with
// each figure: other work on the machine moves them.
inline double load_average() {
  std::ifstream in("/proc/loadavg");
  double v = -1;
  in >> v;
  return in ? v : -1.0;
}

// `n` threads spinning until the object is destroyed: the load of four busy loops beside a
// benchmark, inside its own process so nothing outlives it.
class BusyLoops {
 public:
  explicit BusyLoops(int n) {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        volatile unsigned long x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
      });
  }
  ~BusyLoops() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Writes the DINOv2-S/14 stand-in with DINOv2-S's cost, bench__dinov2-small.onnx, into
// `dir` (a weights module folder) with /usr/bin/python3 and tools/make_test_models.py; returns
// its multiply-adds per run by image size (as the generator prints them), empty when it could
// not be made (no python3 with onnx).
inline std::map<int, double> make_dinov2_stand_in(const std::string& dir) {
  const std::string cmd = std::string("/usr/bin/python3 ") + OSTRA_SOURCE_DIR + "/tools/make_test_models.py " + dir +
                          " --bench";
  std::map<int, double> macs;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return macs;
  char line[256];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    int size = 0;
    double count = 0;
    if (std::sscanf(line, "multiply-adds at %d px: %lf", &size, &count) == 2) macs[size] = count;
  }
  if (::pclose(p) != 0) macs.clear();
  return macs;
}

}  // namespace ostra::bench
