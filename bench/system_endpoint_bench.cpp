// The status endpoint under the dashboard's polling load, against the server's own floor:
//   /system  vs /health     16 clients x 200 requests each on loopback, one keep-alive
//                           connection per client; p99 of /system over p99 of /health (<= 3)
//   /system while another thread holds the backbone cache's load lock (a model load in
//   progress) vs without it: p99 ratio (<= 2): the badge never waits for a model load.
// Requests of both kinds alternate in rounds so a change of machine load hits both.
#include <httplib.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "ostra/api/server.h"
#include "ostra/app_services.h"
#include "ostra/core/logging.h"
#include "ostra/inspection/modules/patchcore/backbone.h"

#include "bench_util.h"
#include "served_site.h"

namespace fs = std::filesystem;
using namespace ostra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int CLIENTS = 16;
constexpr int REQUESTS = 200;

// Latencies in ms of CLIENTS threads each sending REQUESTS GETs of `path`.
std::vector<double> load(int port, const std::string& path) {
  std::vector<std::vector<double>> per(CLIENTS);
  std::vector<std::thread> clients;
  for (int c = 0; c < CLIENTS; ++c) {
    clients.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_read_timeout(30);
      for (int i = 0; i < REQUESTS; ++i) {
        const auto t0 = Clock::now();
        auto r = client.Get(path);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!r || r->status != 200) {
          std::fprintf(stderr, "%s failed\n", path.c_str());
          std::exit(1);
        }
        per[c].push_back(ms);
      }
    });
  }
  for (auto& t : clients) t.join();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return all;
}

}  // namespace

int main() {
  set_log_level(spdlog::level::err);
  bench::ServedSite site("system-bench", [](const fs::path& dir) {
    fs::create_directories(dir / "frames");
    return "site:\n  artifacts_dir: " + (dir / "artifacts").string() + "\nio:\n  camera: {driver: file, params: {path: " +
           (dir / "frames").string() + "}}\n  sinks: [{type: record}, {type: plc_tcp}]\n";
  });
  const int port = site.port;
  load(port, "/system");  // the once-per-process PyTorch probe and warm connections

  std::vector<double> system, health, held;
  for (int round = 0; round < 3; ++round) {
    auto h = load(port, "/health");
    health.insert(health.end(), h.begin(), h.end());
    auto s = load(port, "/system");
    system.insert(system.end(), s.begin(), s.end());
    {
      auto lock = patchcore::detail::hold_load_lock();
      auto l = load(port, "/system");
      held.insert(held.end(), l.begin(), l.end());
    }
  }
  const double p99_system = bench::percentile(system, 0.99), p99_health = bench::percentile(health, 0.99);
  const double p99_held = bench::percentile(held, 0.99);
  std::printf("/system p99 %.3f ms (p50 %.3f), /health p99 %.3f ms (p50 %.3f): ratio %.2f (target <= 3)\n",
              p99_system, bench::median(system), p99_health, bench::median(health), p99_system / p99_health);
  std::printf("/system p99 with the backbone's load lock held %.3f ms vs %.3f ms without: ratio %.2f (target <= 2)\n",
              p99_held, p99_system, p99_held / p99_system);
  return 0;
}
