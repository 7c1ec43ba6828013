// Feature extraction benchmarks, each reported as a ratio against a baseline measured in the
// same run:
//   - DINOv2 path (preprocess + run + slice/average/pool) vs the bare Ort::Session::Run of the
//     same session on the same input, prepared beforehand, at 224 and 448 (target <= 1.10), on
//     the machine as it is and beside four busy loops, with the load average and the
//     stand-in's multiply-adds (it has DINOv2-S/14's shapes and cost);
//   - one coreset selection step on 51,200 x 384 float32 vs one streaming read (sum) of the
//     same data with the same thread count, the memory-bandwidth floor (target <= 1.5).
// The coreset selects 64 rows by default; OSTRA_BENCH_FULL=1 selects the real 8,000.
// Needs /usr/bin/python3 with onnx to generate the DINOv2-S/14 stand-in.
#include <barrier>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <algorithm>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "ostra/inspection/modules/patchcore/backbone.h"
#include "ostra/inspection/modules/patchcore/coreset.h"

#include "bench_util.h"

namespace fs = std::filesystem;
using namespace ostra;

namespace {

constexpr int CORESET_ROWS = 51200;
constexpr int CORESET_DIM = 384;

fs::path g_dir;    // its temporary folder, removed at the end

std::map<int, double> g_macs;  // the stand-in's multiply-adds per run, by image size

bool make_model() {
  fs::path dir = fs::temp_directory_path() / ("ostra-bench-" + std::to_string(getpid()));
  g_dir = dir;
  fs::create_directories(dir / "patchcore");
  g_macs = bench::make_dinov2_stand_in((dir / "patchcore").string());
  if (g_macs.empty()) return false;
  setenv("OSTRA_WEIGHTS_DIR", dir.c_str(), 1);
  return true;
}

cv::Mat camera_frame() {
  cv::Mat img(480, 640, CV_8UC3);
  cv::randu(img, 0, 256);
  return img;
}

// Bare runs and full extractions alternate within one loop and the medians are compared, so
// load from other processes on the machine hits both sides alike.
// With range(1) = 1 four busy loops run beside it.
void BM_DinoPath(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  std::optional<bench::BusyLoops> busy;
  if (state.range(1) != 0) busy.emplace(4);
  const double load0 = bench::load_average();
  // One session: the extractor's own, run bare on an input prepared beforehand, and wrapped in
  // our path (preprocess, run, slice, average, pool). Two sessions would bring two intra-op
  // pools, each spinning after its run while the other works.
  auto& ex = patchcore::get_extractor("bench/dinov2-small", "cpu");
  const cv::Mat img = camera_frame();
  const cv::Mat x = patchcore::DinoV2Extractor::preprocess(img, size);
  auto bare = [&] {
    auto out = ex.run(x);
    benchmark::DoNotOptimize(out.front().GetTensorData<float>());
  };
  auto full = [&] {
    cv::Mat f = ex.extract(img, size, {-1}, 3);
    benchmark::DoNotOptimize(f.data);
  };
  for (int i = 0; i < 3; ++i) {  // the first runs are several times slower
    bare();
    full();
  }
  auto ms = [](auto fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<double> bare_ms, full_ms;
  for (auto _ : state) {
    const bool flip = bare_ms.size() % 2 == 1;
    if (flip) full_ms.push_back(ms(full));
    bare_ms.push_back(ms(bare));
    if (!flip) full_ms.push_back(ms(full));
  }
  state.counters["bare_ms"] = bench::median(bare_ms);
  state.counters["extract_ms"] = bench::median(full_ms);
  state.counters["load0"] = load0;
  state.counters["load1"] = bench::load_average();
}

const cv::Mat& coreset_data() {
  static cv::Mat f = [] {
    cv::Mat m(CORESET_ROWS, CORESET_DIM, CV_32F);
    cv::randn(m, 0.0, 1.0);
    return m;
  }();
  return f;
}

std::int64_t coreset_count() {
  const char* full = std::getenv("OSTRA_BENCH_FULL");
  return full != nullptr && std::string(full) == "1" ? 8000 : 65;
}

// Time per selection step: the whole selection divided by its steps.
void BM_CoresetStep(benchmark::State& state) {
  const cv::Mat& f = coreset_data();
  const std::int64_t count = coreset_count();
  for (auto _ : state) {
    auto rows = patchcore::detail::select_rows(f, count, 0);
    benchmark::DoNotOptimize(rows.data());
  }
  state.counters["steps"] = static_cast<double>(count - 1);
  state.counters["threads"] = patchcore::detail::default_threads(CORESET_ROWS);
}

using v4 = float __attribute__((vector_size(16)));

float sum_range(const float* p, std::size_t n) {
  v4 a = {0, 0, 0, 0}, b = a, c = a, d = a;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    v4 x0, x1, x2, x3;
    std::memcpy(&x0, p + i, 16);
    std::memcpy(&x1, p + i + 4, 16);
    std::memcpy(&x2, p + i + 8, 16);
    std::memcpy(&x3, p + i + 12, 16);
    a += x0;
    b += x1;
    c += x2;
    d += x3;
  }
  v4 s = (a + b) + (c + d);
  float t = s[0] + s[1] + s[2] + s[3];
  for (; i < n; ++i) t += p[i];
  return t;
}

// Streaming reads of the same data with the same thread count, the bandwidth floor: the
// threads live across the reads and meet at a barrier after each, as the selection's do.
void BM_StreamRead(benchmark::State& state) {
  const cv::Mat& f = coreset_data();
  const unsigned threads = patchcore::detail::default_threads(CORESET_ROWS);
  const std::size_t total = f.total();
  const std::int64_t reads = coreset_count() - 1;
  for (auto _ : state) {
    std::vector<float> partial(threads);
    std::barrier sync(static_cast<std::ptrdiff_t>(threads));
    auto work = [&](unsigned t) {
      const std::size_t lo = total * t / threads, hi = total * (t + 1) / threads;
      for (std::int64_t r = 0; r < reads; ++r) {
        partial[t] += sum_range(f.ptr<float>() + lo, hi - lo);
        sync.arrive_and_wait();
      }
    };
    {
      std::vector<std::jthread> pool;
      for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, t);
      work(0);
    }
    benchmark::DoNotOptimize(partial.data());
  }
  state.counters["steps"] = static_cast<double>(reads);
}

// Keeps each benchmark's mean real time (ns per iteration) for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      if (r.run_type != Run::RT_Iteration) continue;
      for (const char* k : {"bare_ms", "extract_ms", "load0", "load1"})
        if (r.counters.count(k)) times_[r.benchmark_name() + ":" + k] = r.counters.at(k).value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times_;  // milliseconds (every benchmark here reports in ms)
};

}  // namespace

int main(int argc, char** argv) {
  setenv("ORT_DISABLE_TELEMETRY", "1", 1);
  const bool have_model = make_model();
  if (have_model) {
    for (int busy : {0, 1})
      for (int size : {224, 448})
        benchmark::RegisterBenchmark("dino_path", BM_DinoPath)
            ->Args({size, busy})
            ->Unit(benchmark::kMillisecond)
            ->Iterations(size == 224 ? 40 : 16);
  } else {
    std::fprintf(stderr, "features_bench: no DINOv2 model (needs /usr/bin/python3 with onnx); skipping its ratio\n");
  }
  benchmark::RegisterBenchmark("coreset_selection", BM_CoresetStep)->Unit(benchmark::kMillisecond)->MinTime(1.0);
  benchmark::RegisterBenchmark("stream_read", BM_StreamRead)->Unit(benchmark::kMillisecond)->MinTime(1.0);

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times_;
  // Keys carry Google Benchmark's "/<arg>" suffix and any "/min_time" suffix: match by prefix.
  auto find = [&](const std::string& prefix) -> double {
    for (auto& [k, v] : t)
      if (k.rfind(prefix, 0) == 0) return v;
    return 0.0;
  };
  std::printf("\n");
  for (int busy : {0, 1})
    for (int size : {224, 448}) {
      const std::string name = "dino_path/" + std::to_string(size) + "/" + std::to_string(busy);
      auto value = [&](const char* counter) {
        for (auto& [k, v] : t)
          if (k.rfind(name, 0) == 0 && k.ends_with(std::string(":") + counter)) return v;
        return 0.0;
      };
      const double bare = value("bare_ms"), full = value("extract_ms");
      if (bare > 0 && full > 0)
        std::printf("RATIO dinov2 path %d / bare run%s: %.3f (target <= 1.10; %.2f ms vs %.2f ms; %.2f G "
                    "multiply-adds per run; load average %.1f -> %.1f)\n",
                    size, busy ? " beside 4 busy loops" : "", full / bare, full, bare,
                    g_macs.count(size) ? g_macs.at(size) / 1e9 : 0.0, value("load0"), value("load1"));
    }
  double sel = find("coreset_selection"), read = find("stream_read");
  if (sel > 0 && read > 0) {
    const double steps = static_cast<double>(coreset_count() - 1);
    const double step = sel / steps;
    read /= steps;
    std::printf("RATIO coreset step / streaming read: %.3f (target <= 1.5; %.2f ms per step, %.0f steps, %u threads, "
                "%.3g rows/s)\n",
                step / read, step, steps, patchcore::detail::default_threads(CORESET_ROWS),
                CORESET_ROWS / (step / 1e3));
  }
  benchmark::Shutdown();
  std::error_code ec;
  if (!g_dir.empty()) fs::remove_all(g_dir, ec);
  return 0;
}
