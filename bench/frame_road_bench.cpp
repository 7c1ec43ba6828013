// The road of one frame through a run, and what it costs beside the inspection itself:
//   road      software trigger -> replay camera grab -> frame queue -> inspection service with a
//             no-op module -> record sink (one history line), timed from fire() until the
//             engine counts the result as delivered, one frame at a time
//   baseline  the inspection service's own inspect() of the same frame with the same module
// Prints the medians, the overhead (road - baseline; target <= 1 ms per frame) and the ratio,
// then fires a burst paced from the road's measured p99 and prints the frames dropped (target 0)
// apart from the pacing really achieved (so a late trigger is not read as a drop, nor the other
// way round).
// The PatchCore line path (needs /usr/bin/python3 with onnx): the same road with the `patchcore`
// module on the generated DINOv2-S-shaped backbone at 448 pixels (1,024 patches) and an
// 8,000-row memory bank, in frames per second beside the bare ONNX Runtime run of the backbone
// on the inspector's own session (the road also holds the backbone's pre- and post-processing
// and the overlay); the bank search alone vs the same search right after a backbone run, at all
// product threads and at half of them, which shows whether ONNX Runtime's pool, spinning after
// its run, gets in the search's way; and what the search adds to the backbone's time (target
// <= 25 %).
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
#include "ostra/core/blas.h"
#include "ostra/core/logging.h"
#include "ostra/inspection/modules/patchcore/backbone.h"
#include "ostra/inspection/modules/patchcore/nearest.h"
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

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Fires one trigger and waits (at most 5 s) until the engine has inspected `count` frames.
double fire_and_wait(runtime::RuntimeEngine& engine, long long count) {
  const auto t0 = Clock::now();
  engine.fire(nullptr);
  const auto limit = t0 + std::chrono::seconds(5);
  while (inspected(engine) < count && Clock::now() < limit) std::this_thread::yield();
  return ms_since(t0);
}

// The engine of one product replaying the frames in `frames`, with one record sink.
std::shared_ptr<SiteConfig> replay_config(const fs::path& root, const fs::path& frames) {
  auto cfg = std::make_shared<SiteConfig>();
  cfg->artifacts_dir = root;
  cfg->io = Json{{"camera", {{"driver", "file"}, {"params", {{"path", frames.string()}}}}},
                 {"trigger", {{"source", "software"}}},
                 {"sinks", Json::array({Json{{"type", "record"}}})}};
  return cfg;
}

void patchcore_path(const fs::path& dir) {
  constexpr int IMG = 448, BANK = 8000, WIDTH = 384, ROUNDS = 5, PER_ROUND = 6;
  const fs::path weights = dir / "weights";
  fs::create_directories(weights / "patchcore");
  const std::string gen = std::string("/usr/bin/python3 ") + OSTRA_SOURCE_DIR + "/tools/make_test_models.py " +
                          (weights / "patchcore").string() + " --bench";
  if (std::system(gen.c_str()) != 0) {
    std::printf("PatchCore line path: not measured (needs /usr/bin/python3 with onnx)\n");
    return;
  }
  setenv("OSTRA_WEIGHTS_DIR", weights.c_str(), 1);

  const fs::path root = dir / "pc-artifacts", frames = dir / "pc-frames";
  fs::create_directories(frames);
  fs::create_directories(root / "products/pc");
  cv::Mat frame(480, 640, CV_8UC3);
  cv::randu(frame, 0, 256);
  for (int i = 0; i < 8; ++i) cv::imwrite((frames / ("f" + std::to_string(i) + ".bmp")).string(), frame);
  std::ofstream(root / "products/pc/product.json") << R"({"modules": [{"type": "patchcore"}]})";
  ModelState state;
  state.module = "patchcore";
  state.threshold = 1e9;
  state.params = {{"model", "bench/dinov2-small"}, {"img_size", IMG}, {"device", "cpu"}};
  cv::Mat bank(BANK, WIDTH, CV_32F);
  cv::RNG(2).fill(bank, cv::RNG::NORMAL, 0.0, 1.0);
  state.arrays["bank"] = bank;
  save_model_state(state, root / "products/pc/models");

  load_builtin_modules();
  auto products = std::make_shared<management::ProductStore>(root);
  auto log = std::make_shared<management::ResultLog>(root);
  auto service = std::make_shared<InspectionService>(products, root);
  runtime::RuntimeEngine engine(replay_config(root, frames), products, service, log);

  // The bare backbone: the inspector's own session (the same cached runner), input prepared
  // beforehand.
  const patchcore::DinoV2Extractor& ex = patchcore::get_extractor("bench/dinov2-small", "cpu");
  const cv::Mat x = patchcore::DinoV2Extractor::preprocess(frame, IMG);
  auto bare = [&] {
    auto out = ex.run(x);
    benchmark::DoNotOptimize(out.front().GetTensorData<float>());
  };

  const InspectionResult probe = service->inspect("pc", frame, 0, false);
  if (probe.verdict == Verdict::ERROR) {
    std::printf("PatchCore line path: not measured, the inspection failed: %s\n", probe.details.dump().c_str());
    return;
  }
  engine.start("pc");
  long long count = 0;
  for (int i = 0; i < 3; ++i) {  // loads the model and prepares the bank
    bare();
    fire_and_wait(engine, ++count);
  }
  std::vector<double> bare_ms, road_ms;
  for (int i = 0; i < ROUNDS * PER_ROUND; ++i) {  // one of each in turn, so load hits both alike
    const auto t0 = Clock::now();
    bare();
    bare_ms.push_back(ms_since(t0));
    road_ms.push_back(fire_and_wait(engine, ++count));
  }
  engine.stop();
  const double b = bench::median(bare_ms), road = bench::median(road_ms);
  std::printf("PatchCore line path (%dx%d frame -> %d px, %d patches, %d-row bank, %d product threads): "
              "%.1f fps (%.1f ms) vs bare backbone run %.1f fps (%.1f ms); ratio %.2f (target <= 1.25)\n",
              frame.cols, frame.rows, IMG, (IMG / 14) * (IMG / 14), BANK, blas::threads(), 1e3 / road, road, 1e3 / b, b,
              road / b);

  // The search alone, and right after a backbone run (ONNX Runtime's workers still spinning).
  const patchcore::EuclideanBank prepared(bank);
  cv::Mat patches((IMG / 14) * (IMG / 14), WIDTH, CV_32F), out;
  cv::RNG(1).fill(patches, cv::RNG::NORMAL, 0.0, 1.0);
  const int all = blas::threads();
  double search_all = 0;
  for (const int t : {all, std::max(1, all / 2)}) {
    blas::set_threads(t);
    std::vector<double> alone, after;
    for (int i = 0; i < ROUNDS * PER_ROUND; ++i) {
      auto t0 = Clock::now();
      patchcore::nearest_distances(patches, prepared, out);
      alone.push_back(ms_since(t0));
      bare();
      t0 = Clock::now();
      patchcore::nearest_distances(patches, prepared, out);
      after.push_back(ms_since(t0));
    }
    std::printf("bank search on %d threads: alone %.2f ms, right after a backbone run %.2f ms (medians)\n", t,
                bench::median(alone), bench::median(after));
    if (t == all) search_all = bench::median(after);
  }
  blas::set_threads(all);
  std::printf("scoring (the bank search after a backbone run, %d threads) adds %.1f %% to the backbone's %.1f ms "
              "(target <= 25 %%)\n",
              all, 100.0 * search_all / b, b);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("ORT_DISABLE_TELEMETRY", "1", 1);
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
  runtime::RuntimeEngine engine(replay_config(root, frames), products, service, log);

  const int N = 300;
  std::vector<double> base_ms, road_ms;
  for (int i = 0; i < N; ++i) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(service->inspect("part", img, i));
    base_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }

  engine.start("part");
  for (int i = 1; i <= N; ++i) road_ms.push_back(fire_and_wait(engine, i));
  const double base = bench::median(base_ms), road = bench::median(road_ms);
  const double road_p99 = bench::percentile(road_ms, 0.99);

  // A burst paced at 1.25 times the road's p99, each trigger at least that long after the one
  // before (a late wake-up is not made up by firing the next ones closer): the consumer keeps up
  // with every frame, nothing may drop. The intervals achieved are reported beside the drops.
  const long long before = inspected(engine);
  const auto pace = std::chrono::duration<double, std::milli>(std::max(1.25 * road_p99, 0.05));
  std::vector<double> intervals;
  auto last = Clock::now();
  for (int i = 0; i < N; ++i) {
    if (i > 0) std::this_thread::sleep_until(last + std::chrono::duration_cast<Clock::duration>(pace));
    const auto now = Clock::now();
    if (i > 0) intervals.push_back(std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
    engine.fire(nullptr);
  }
  const auto limit = Clock::now() + std::chrono::seconds(10);
  while (inspected(engine) + engine.status()["dropped"].get<long long>() < before + N && Clock::now() < limit)
    std::this_thread::yield();
  const long long dropped = engine.status()["dropped"].get<long long>();
  engine.stop();

  std::printf("frame road (640x480, median of %d): road %.3f ms, inspection alone %.3f ms\n", N, road, base);
  std::printf("overhead per frame %.3f ms (target <= 1 ms), ratio road / inspection %.2f\n", road - base,
              base > 0 ? road / base : 0.0);
  std::printf("paced burst of %d frames: pace %.3f ms (1.25 x road p99 %.3f ms); intervals achieved: median %.3f ms, "
              "shortest %.3f ms, longest %.3f ms\n",
              N, pace.count(), road_p99, bench::median(intervals), bench::percentile(intervals, 0.0),
              bench::percentile(intervals, 1.0));
  std::printf("paced burst: %lld dropped (target 0)\n", dropped);
  patchcore_path(dir);
  fs::remove_all(dir);
  return 0;
}
