// The trigger round trip over HTTP on loopback, beside a bare HTTP echo on the same server:
//   trigger   POST /runtime/trigger with a small JSON object, during a run (the token check on)
//   baseline  POST /echo with the same body: the server's own cost with no route logic
// Both over one keep-alive connection from cpp-httplib's client. Prints p50 and p95 of each
// and the ratio of the p95s.
#include <httplib.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "ostra/api/route_helpers.h"
#include "ostra/api/server.h"
#include "ostra/app_services.h"
#include "ostra/core/logging.h"
#include "ostra/inspection/registry.h"

#include "bench_util.h"
#include "noop_inspector.h"

namespace fs = std::filesystem;
using namespace ostra;
using Clock = std::chrono::steady_clock;

namespace {


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  set_log_level(spdlog::level::err);
  const bench::NoopPart part("trigger-rt");
  const fs::path &dir = part.dir, &root = part.root, &frames = part.frames;
  std::ofstream(dir / "site.yaml") << "site:\n  artifacts_dir: " << root.string() << "\nio:\n  camera: {driver: file, params: {path: "
                                   << frames.string() << "}}\n  trigger: {source: software}\n  sinks: [{type: record}]\n";
  setenv("OSTRA_CONFIG", (dir / "site.yaml").c_str(), 1);
  unsetenv("OSTRA_ARTIFACTS_DIR");

  AppContext& ctx = get_context();
  ctx.init();
  api::Server server(ctx, api::ServerOptions{"127.0.0.1", 0, "bench-token", false});
  api::post(server.router(), "/echo", [](const api::Request&, const std::string& body, api::Response& res) {
    res.set_content(body, "application/json");
  });
  const int port = server.bind();
  std::thread serving([&] { server.serve(); });
  ctx.start_run("part");

  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as curl does
  client.set_bearer_token_auth("bench-token");
  const std::string body = R"({"source": "bench", "line": 3})";
  const int N = 1000;
  std::vector<double> trig, echo;
  for (int round = 0; round < 2 * N; ++round) {
    // Alternated, so both see the same machine state.
    const bool is_trigger = round % 2 == 0;
    const auto t0 = Clock::now();
    auto r = client.Post(is_trigger ? "/runtime/trigger" : "/echo", body, "application/json");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r || r->status != 200) {
      std::fprintf(stderr, "request failed: %s\n", r ? r->body.c_str() : "no answer");
      return 1;
    }
    (is_trigger ? trig : echo).push_back(ms);
  }
  ctx.shutdown();
  server.stop();
  serving.join();

  const double trig50 = bench::percentile(trig, 0.5), trig95 = bench::percentile(trig, 0.95);
  const double echo50 = bench::percentile(echo, 0.5), echo95 = bench::percentile(echo, 0.95);
  std::printf("trigger round trip (%d requests, loopback, keep-alive): p50 %.3f ms, p95 %.3f ms\n", N,
              trig50, trig95);
  std::printf("bare HTTP echo on the same server:                  p50 %.3f ms, p95 %.3f ms\n", echo50,
              echo95);
  std::printf("ratio p95 trigger / echo %.2f\n", echo95 > 0 ? trig95 / echo95 : 0.0);
  return 0;
}
