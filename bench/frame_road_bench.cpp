// The road of one frame through a run, and what it costs beside the inspection itself:
//   road      software trigger -> replay camera grab -> frame queue -> inspection service with a
//             no-op module -> record sink (one history line), timed from fire() until the
//             engine counts the result as delivered, one frame at a time
//   baseline  the inspection service's own inspect() of the same frame with the same module
// Prints the medians, the overhead (road - baseline; target <= 1 ms per frame) and the ratio,
// then paces a burst at the consumer's speed and prints the frames dropped (target 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "ostra/config/config.h"
#include "ostra/core/logging.h"
#include "ostra/inspection/registry.h"
#include "ostra/inspection/service.h"
#include "ostra/management/product.h"
#include "ostra/management/result_log.h"
#include "ostra/runtime/engine.h"

#include "bench_util.h"
#include "noop_inspector.h"

namespace fs = std::filesystem;
using namespace ostra;
using Clock = std::chrono::steady_clock;

namespace {

long long inspected(const runtime::RuntimeEngine& e) { return e.status()["inspected"].get<long long>(); }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  set_log_level(spdlog::level::err);  // drops would warn per frame; the count is printed below
  register_inspector("bench_noop", [] { return std::make_unique<bench::NoopInspector>(); });

  const fs::path dir = fs::temp_directory_path() / ("ostra-frame-road-" + std::to_string(::getpid()));
  const fs::path root = dir / "artifacts", frames = dir / "frames";
  fs::create_directories(frames);
  fs::create_directories(root / "products/part");
  std::ofstream(root / "products/part/product.json") << R"({"modules": ["bench_noop"]})";
  cv::Mat img(480, 640, CV_8UC3, cv::Scalar(90, 120, 150));
  for (int i = 0; i < 8; ++i) cv::imwrite((frames / ("f" + std::to_string(i) + ".bmp")).string(), img);

  auto products = std::make_shared<management::ProductStore>(root);
  auto log = std::make_shared<management::ResultLog>(root);
  auto service = std::make_shared<InspectionService>(products, root);
  auto cfg = std::make_shared<SiteConfig>();
  cfg->artifacts_dir = root;
  cfg->io = Json{{"camera", {{"driver", "file"}, {"params", {{"path", frames.string()}}}}},
                 {"trigger", {{"source", "software"}}},
                 {"sinks", Json::array({Json{{"type", "record"}}})}};
  runtime::RuntimeEngine engine(cfg, products, service, log);

  const int N = 300;
  std::vector<double> base_ms, road_ms;
  for (int i = 0; i < N; ++i) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(service->inspect("part", img, i));
    base_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }

  engine.start("part");
  for (int i = 1; i <= N; ++i) {
    const auto t0 = Clock::now();
    engine.fire(nullptr);
    const auto limit = t0 + std::chrono::seconds(5);
    while (inspected(engine) < i && Clock::now() < limit) std::this_thread::yield();
    road_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double base = bench::median(base_ms), road = bench::median(road_ms);

  // A burst paced at twice the road's time per frame: the consumer keeps up, nothing may drop.
  const long long before = inspected(engine);
  const auto pace = std::chrono::duration<double, std::milli>(std::max(2 * road, 0.05));
  for (int i = 0; i < N; ++i) {
    engine.fire(nullptr);
    std::this_thread::sleep_for(pace);
  }
  const auto limit = Clock::now() + std::chrono::seconds(10);
  while (inspected(engine) + engine.status()["dropped"].get<long long>() < before + N && Clock::now() < limit)
    std::this_thread::yield();
  const long long dropped = engine.status()["dropped"].get<long long>();
  engine.stop();
  fs::remove_all(dir);

  std::printf("frame road (640x480, median of %d): road %.3f ms, inspection alone %.3f ms\n", N, road, base);
  std::printf("overhead per frame %.3f ms (target <= 1 ms), ratio road / inspection %.2f\n", road - base,
              base > 0 ? road / base : 0.0);
  std::printf("paced burst of %d frames: %lld dropped (target 0)\n", N, dropped);
  return 0;
}
