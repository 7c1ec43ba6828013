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
// module on the generated stand-in with DINOv2-S/14's shapes and cost (its multiply-adds are
// printed) at 448 pixels (1,024 patches) and an 8,000-row memory bank, in frames per second
// beside the bare ONNX Runtime run of the backbone on the inspector's own session (the road also
// holds the backbone's pre- and post-processing, the search and the map), bare runs and road
// frames in turn and their medians compared (target <= 1.25); the road's time split by stage
// from the timers inside it (core/stage_clock.h), medians of the same frames; the bank search
// alone vs the same search right after a backbone run, at all product threads and at half of
// them, which shows whether ONNX Runtime's pool gets in the search's way; and what the search
// adds to the backbone's time (target <= 25 %). All of it twice: on the machine as it is, and
// beside four busy loops; the load average is printed with each figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "ostra/config/config.h"
#include "ostra/core/blas.h"
#include "ostra/core/logging.h"
#include "ostra/core/stage_clock.h"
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

// Fires one trigger and waits (at most 5 s) on the engine's own count of delivered results until
// it reaches `count`: no polling, so the waiter takes no core from the road it times.
double fire_and_wait(runtime::RuntimeEngine& engine, long long count) {
  const auto t0 = Clock::now();
  engine.fire(nullptr);
  engine.wait_inspected(count, std::chrono::seconds(5));
  return ms_since(t0);
}

// The stage timers of the frame on the road, summed per stage until taken.
struct StageTimes {
  std::mutex mutex;
  std::array<double, stages::STAGE_COUNT> ms{};
  std::array<int, stages::STAGE_COUNT> seen{};
};
StageTimes g_stages;

void on_stage(stages::Stage stage, double ms) noexcept {
  std::lock_guard<std::mutex> lock(g_stages.mutex);
  g_stages.ms[static_cast<int>(stage)] += ms;
  ++g_stages.seen[static_cast<int>(stage)];
}

std::array<double, stages::STAGE_COUNT> take_stages(std::array<int, stages::STAGE_COUNT>* seen = nullptr) {
  std::lock_guard<std::mutex> lock(g_stages.mutex);
  const auto out = g_stages.ms;
  if (seen != nullptr) *seen = g_stages.seen;
  g_stages.ms.fill(0);
  g_stages.seen.fill(0);
  return out;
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

// Bare backbone runs and road frames in turn, `pairs` of each: the medians of both, the road's
// stages, and the search alone and after a backbone run. Printed under `label` with the load
// average at the start and the end.
struct PathFigures {
  double bare = 0, road = 0, search_after = 0;
};

PathFigures patchcore_round(const char* label, runtime::RuntimeEngine& engine, long long& count,
                            const std::function<void()>& bare, const patchcore::EuclideanBank& prepared, int img,
                            int pairs) {
  constexpr int WIDTH = 384;
  const double load0 = bench::load_average();
  std::vector<double> bare_ms, road_ms, other_ms;
  std::array<std::vector<double>, stages::STAGE_COUNT> stage_ms;
  std::array<int, stages::STAGE_COUNT> seen{};
  for (int i = 0; i < pairs; ++i) {  // one of each in turn, so load hits both alike
    auto t0 = Clock::now();
    bare();
    bare_ms.push_back(ms_since(t0));
    take_stages();
    stages::set_listener(on_stage);
    const double road = fire_and_wait(engine, ++count);
    stages::set_listener(nullptr);
    const auto split = take_stages(&seen);
    road_ms.push_back(road);
    double sum = 0;
    for (int k = 0; k < stages::STAGE_COUNT; ++k) {
      stage_ms[k].push_back(split[k]);
      sum += split[k];
    }
    other_ms.push_back(road - sum);
  }
  PathFigures f;
  f.bare = bench::median(bare_ms);
  f.road = bench::median(road_ms);
  std::printf("[%s] PatchCore line path (%d px, %d patches): %.1f fps (%.1f ms) vs bare backbone run %.1f fps "
              "(%.1f ms); ratio %.2f (target <= 1.25); load average %.1f -> %.1f\n",
              label, img, (img / 14) * (img / 14), 1e3 / f.road, f.road, 1e3 / f.bare, f.bare, f.road / f.bare, load0,
              bench::load_average());
  std::printf("[%s] frame split (medians of the same %d frames, ms):", label, pairs);
  for (int k = 0; k < stages::STAGE_COUNT; ++k)
    std::printf(" %s %.2f%s", stages::name(static_cast<stages::Stage>(k)), bench::median(stage_ms[k]),
                seen[k] == 0 ? " (not run)" : "");
  std::printf("; the rest of the road %.2f\n", bench::median(other_ms));

  // The search alone, and right after a backbone run (ONNX Runtime's workers may still spin).
  cv::Mat patches((img / 14) * (img / 14), WIDTH, CV_32F), out;
  cv::RNG(1).fill(patches, cv::RNG::NORMAL, 0.0, 1.0);
  const int all = blas::threads();
  for (const int t : {all, std::max(1, all / 2)}) {
    blas::set_threads(t);
    std::vector<double> alone, after;
    for (int i = 0; i < pairs; ++i) {
      auto t0 = Clock::now();
      patchcore::nearest_distances(patches, prepared, out);
      alone.push_back(ms_since(t0));
      bare();
      t0 = Clock::now();
      patchcore::nearest_distances(patches, prepared, out);
      after.push_back(ms_since(t0));
    }
    std::printf("[%s] bank search on %d threads: alone %.2f ms, right after a backbone run %.2f ms (medians)\n", label,
                t, bench::median(alone), bench::median(after));
    if (t == all) f.search_after = bench::median(after);
  }
  blas::set_threads(all);
  std::printf("[%s] scoring (the bank search after a backbone run, %d threads) adds %.1f %% to the backbone's %.1f ms "
              "(target <= 25 %%); load average %.1f\n",
              label, all, 100.0 * f.search_after / f.bare, f.bare, bench::load_average());
  return f;
}

void patchcore_path(const fs::path& dir) {
  constexpr int IMG = 448, BANK = 8000, WIDTH = 384, PAIRS = 30;
  const fs::path weights = dir / "weights";
  fs::create_directories(weights / "patchcore");
  const std::map<int, double> macs = bench::make_dinov2_stand_in((weights / "patchcore").string());
  if (macs.empty()) {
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
  const std::function<void()> bare = [&] {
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
  std::printf("PatchCore line path: %dx%d frames -> %d px, %d-row bank, %d product threads; backbone stand-in of "
              "DINOv2-S/14's cost, %.1f G multiply-adds per run at %d px\n",
              frame.cols, frame.rows, IMG, BANK, blas::threads(), macs.count(IMG) ? macs.at(IMG) / 1e9 : 0.0, IMG);
  const patchcore::EuclideanBank prepared(bank);
  patchcore_round("quiet", engine, count, bare, prepared, IMG, PAIRS);
  {
    const bench::BusyLoops busy(4);
    patchcore_round("beside 4 busy loops", engine, count, bare, prepared, IMG, PAIRS);
  }
  engine.stop();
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
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
