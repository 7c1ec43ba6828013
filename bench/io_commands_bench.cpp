// Costs of two `ostra io` actions against baselines measured in the same run:
//   trigger   200 `ostra io trigger` processes, each timed from its start to its "[ok]" line,
//             against an `ostra --version` process (start to its line) plus the bare HTTP POST
//             round trip (a fresh cpp-httplib client) to the same route; target p95 <= 1.5 x.
//   fake-plc  a holding register written over Modbus, timed to the change line that
//             `ostra io fake-plc --watch` prints, against a bare libmodbus loop reading the same
//             register every 0.2 s in this process, both watching the same writes;
//             target p95 <= 1.5 x.
// Exits 1 when a ratio misses its target.
#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "ostra/core/subprocess.h"

#include "bench_util.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ostra::ChildOptions;
using ostra::ChildProcess;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string ostra_bin() { return (fs::read_symlink("/proc/self/exe").parent_path() / "ostra").string(); }

// Milliseconds from the start of `argv` to its first output line that begins with `prefix`;
// -1 when none came.
double first_line_ms(const std::vector<std::string>& argv, const std::string& prefix) {
  ChildOptions o;
  o.argv = argv;
  const auto t0 = Clock::now();
  ChildProcess child(o);
  double ms = -1;
  while (auto line = child.read_line())
    if (ms < 0 && line->rfind(prefix, 0) == 0) ms = ms_since(t0);
  child.wait();
  return ms;
}

// A loopback port nobody listens on right now (bound once by the system, then let go).
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool bench_trigger() {
  httplib::Server server;
  server.Post("/runtime/trigger", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status": "triggered"})", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  for (int i = 0; i < 200 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string url = "http://127.0.0.1:" + std::to_string(port);

  constexpr int kRuns = 200;
  std::vector<double> command, baseline, version, post;
  for (int i = 0; i < kRuns; ++i) {
    command.push_back(first_line_ms({ostra_bin(), "io", "trigger", "--url", url, "--meta", "n=1"}, "[ok] "));
    const double v = first_line_ms({ostra_bin(), "--version"}, "ostra ");
    const auto t0 = Clock::now();
    httplib::Client client(url);
    const auto res = client.Post("/runtime/trigger", R"({"n": 1})", "application/json");
    const double p = res && res->status == 200 ? ms_since(t0) : -1;
    version.push_back(v);
    post.push_back(p);
    baseline.push_back(v + p);
  }
  server.stop();
  serving.join();
  for (double x : command)
    if (x < 0) return std::printf("trigger: a run gave no [ok] line\n"), false;

  const double p95c = ostra::bench::percentile(command, 0.95);
  const double p95b = ostra::bench::percentile(baseline, 0.95);
  const double ratio = p95c / p95b;
  std::printf("io trigger: %d processes, start to [ok] line p50 %.1f ms, p95 %.1f ms; baseline "
              "(ostra --version p50 %.1f ms + bare POST p50 %.2f ms) p95 %.1f ms; ratio of p95s %.2f "
              "(target <= 1.50)\n",
              kRuns, ostra::bench::median(command), p95c, ostra::bench::median(version),
              ostra::bench::median(post), p95b, ratio);
  return ratio <= 1.50;
}

bool bench_fake_plc() {
  const int port = free_port();
  ChildOptions o;
  o.argv = {ostra_bin(), "io", "fake-plc", "--port", std::to_string(port), "--watch", "100"};
  ChildProcess plc(o);

  // Lines of the fake PLC with the time each was read.
  std::mutex mutex;
  std::vector<std::pair<std::string, Clock::time_point>> lines;
  std::thread reader([&] {
    while (auto line = plc.read_line()) {
      std::lock_guard lock(mutex);
      lines.emplace_back(*line, Clock::now());
    }
  });
  auto line_time = [&](const std::string& want) -> std::optional<Clock::time_point> {
    std::lock_guard lock(mutex);
    for (const auto& [l, t] : lines)
      if (l == want) return t;
    return std::nullopt;
  };
  for (int i = 0; i < 3000 && !line_time("  reg 100 = 0"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  modbus_t* writer = modbus_new_tcp("127.0.0.1", port);
  modbus_t* watcher = modbus_new_tcp("127.0.0.1", port);
  modbus_set_slave(writer, 1);  // the fake PLC answers its unit only
  modbus_set_slave(watcher, 1);
  if (modbus_connect(writer) != 0 || modbus_connect(watcher) != 0) {
    std::printf("fake-plc: cannot connect\n");
    plc.terminate();
    reader.join();
    return false;
  }
  // The baseline: a bare loop reading register 100 every 0.2 s, noting when each value shows.
  std::atomic<bool> stop{false};
  std::mutex seen_mutex;
  std::vector<std::pair<int, Clock::time_point>> seen;
  std::thread loop([&] {
    int last = -1;
    while (!stop) {
      std::uint16_t v = 0;
      if (modbus_read_registers(watcher, 100, 1, &v) == 1 && v != last) {
        last = v;
        std::lock_guard lock(seen_mutex);
        seen.emplace_back(v, Clock::now());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  constexpr int kWrites = 50;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pause(250, 450);  // beyond one pass, at a random phase
  std::vector<double> command, baseline;
  for (int k = 1; k <= kWrites; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    const auto t0 = Clock::now();
    modbus_write_register(writer, 100, k);
    const std::string want = "  reg 100 = " + std::to_string(k);
    std::optional<Clock::time_point> at_line, at_loop;
    for (int i = 0; i < 2500 && !(at_line && at_loop); ++i) {  // up to 5 s on a loaded machine
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      at_line = line_time(want);
      std::lock_guard lock(seen_mutex);
      for (const auto& [v, t] : seen)
        if (v == k) at_loop = t;
    }
    if (!at_line || !at_loop) {
      std::printf("fake-plc: write %d not seen\n", k);
      break;
    }
    command.push_back(std::chrono::duration<double, std::milli>(*at_line - t0).count());
    baseline.push_back(std::chrono::duration<double, std::milli>(*at_loop - t0).count());
  }
  stop = true;
  loop.join();
  modbus_close(writer);
  modbus_free(writer);
  modbus_close(watcher);
  modbus_free(watcher);
  ::kill(plc.pid(), SIGINT);
  plc.wait_for(std::chrono::seconds(10));
  plc.terminate();
  reader.join();
  if (command.size() != kWrites) return false;

  const double p95c = ostra::bench::percentile(command, 0.95);
  const double p95b = ostra::bench::percentile(baseline, 0.95);
  const double ratio = p95c / p95b;
  std::printf("io fake-plc: %d register writes, write to printed line p50 %.1f ms, p95 %.1f ms; bare "
              "libmodbus loop every 0.2 s p50 %.1f ms, p95 %.1f ms; ratio of p95s %.2f (target <= 1.50)\n",
              kWrites, ostra::bench::median(command), p95c, ostra::bench::median(baseline), p95b, ratio);
  return ratio <= 1.50;
}

}  // namespace

int main() {
  const bool trigger_ok = bench_trigger();
  const bool plc_ok = bench_fake_plc();
  const bool ok = trigger_ok && plc_ok;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
