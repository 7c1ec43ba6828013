// The CRANE inspector against baselines measured in the same run, on the real runner with a
// generated model of 576 patches x 1,024 features in two layers (tools/make_test_models.py
// --crane-bench) and a memory of 8 good images:
//   - inspect without overlay vs the bare fewshot_scores of the same frame and memory
//     (target <= 1.05);
//   - inspect with overlay vs fewshot_scores plus render_overlay (target <= 1.10);
//   - the global leave-one-out distances of 100 CLS vectors of 1,024 vs one product of that bank
//     with itself through the BLAS wrapper (target <= 2);
//   - the reference values of 576 patches against 4,608 x 1,024 memory rows vs one sgemm of the
//     same matrices on the same number of threads (target <= 1.3).
// Needs /usr/bin/python3 with onnx to generate the model.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ostra/core/blas.h"
#include "ostra/inspection/modules/crane/inspector.h"
#include "ostra/inspection/modules/crane/overlay.h"
#include "ostra/inspection/modules/crane/runner.h"

#include "bench_util.h"

namespace fs = std::filesystem;
using namespace ostra;

namespace {

fs::path g_dir;
crane::CraneInspector g_inspector;
ModelState g_state;
std::vector<cv::Mat> g_memory;

cv::Mat random_image(int seed, int h, int w) {
  cv::Mat m(h, w, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

const cv::Mat& frame() {
  static const cv::Mat f = random_image(99, 960, 1280);
  return f;
}

bool make_model() {
  g_dir = fs::temp_directory_path() / ("ostra-crane-bench-" + std::to_string(getpid()));
  fs::create_directories(g_dir / "crane");
  const std::string cmd = std::string("/usr/bin/python3 ") + OSTRA_SOURCE_DIR + "/tools/make_test_models.py " +
                          (g_dir / "crane").string() + " --crane-bench";
  if (std::system(cmd.c_str()) != 0) return false;
  setenv("OSTRA_WEIGHTS_DIR", g_dir.c_str(), 1);
  return true;
}

const crane::CraneEngine& engine() { return crane::get_crane("bench", "visa", 336); }

void BM_Inspect(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(g_inspector.inspect(frame(), &g_state, false).score);
}
void BM_Scores(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(engine().fewshot_scores(frame(), g_memory, 0.01).ref_score);
}
void BM_InspectOverlay(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(g_inspector.inspect(frame(), &g_state, true).overlay->size());
}
void BM_ScoresOverlay(benchmark::State& st) {
  for (auto _ : st) {
    const crane::FewshotScores s = engine().fewshot_scores(frame(), g_memory, 0.01);
    benchmark::DoNotOptimize(crane::render_overlay(frame(), s.ref_map, 4.0).size());
  }
}

const cv::Mat& cls_bank() {
  static const cv::Mat b = [] {
    cv::Mat m(100, 1024, CV_32F);
    cv::randn(m, 0.0, 1.0);
    return m;
  }();
  return b;
}
void BM_GlobalLoo(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(crane::detail::global_loo(cls_bank(), 5).data);
}
void BM_BankGram(benchmark::State& st) {
  const cv::Mat& b = cls_bank();
  cv::Mat gram(100, 100, CV_32F);
  for (auto _ : st) {
    blas::gemm_abt(100, 100, 1024, 1.0f, b.ptr<float>(), 1024, b.ptr<float>(), 1024, 0.0f, gram.ptr<float>(), 100);
    benchmark::DoNotOptimize(gram.data);
  }
}

struct RefMatrices {
  cv::Mat patches = cv::Mat(576, 1024, CV_32F);
  cv::Mat memory = cv::Mat(4608, 1024, CV_32F);
  std::unique_ptr<crane::detail::PreparedMemory> prepared;
  RefMatrices() {
    cv::randn(patches, 0.0, 1.0);
    cv::randn(memory, 0.0, 1.0);
    prepared = std::make_unique<crane::detail::PreparedMemory>(std::vector<cv::Mat>{memory});
  }
};
const RefMatrices& ref() {
  static const RefMatrices r;
  return r;
}
void BM_ReferenceValues(benchmark::State& st) {
  const RefMatrices& r = ref();
  for (auto _ : st) benchmark::DoNotOptimize(crane::detail::reference_values({r.patches}, *r.prepared).data);
}
void BM_Sgemm(benchmark::State& st) {
  const RefMatrices& r = ref();
  cv::Mat c(576, 4608, CV_32F);
  for (auto _ : st) {
    blas::gemm_abt_on_openblas_pool(blas::threads(), 576, 4608, 1024, 1.0f, r.patches.ptr<float>(), 1024,
                                    r.memory.ptr<float>(), 1024, 0.0f, c.ptr<float>(), 4608);
    benchmark::DoNotOptimize(c.data);
  }
}

}  // namespace

int main(int argc, char** argv) {
  setenv("ORT_DISABLE_TELEMETRY", "1", 1);
  const bool have_model = make_model();
  if (have_model) {
    std::vector<cv::Mat> good;
    for (int i = 0; i < 8; ++i) good.push_back(random_image(i, 960, 1280));
    g_state = g_inspector.teach(good, Json{{"variant", "bench"}});
    g_memory = crane::detail::memory_from_state(g_state);
    g_inspector.inspect(frame(), &g_state, true);  // the first runs are slower
  } else {
    std::fprintf(stderr, "crane_bench: no model (needs /usr/bin/python3 with onnx); skipping the runner ratios\n");
  }
  constexpr int ROUNDS = 5;
  using Fn = void (*)(benchmark::State&);
  std::vector<std::pair<std::string, Fn>> pairs = {{"BankGram", BM_BankGram},
                                                   {"GlobalLoo", BM_GlobalLoo},
                                                   {"Sgemm", BM_Sgemm},
                                                   {"ReferenceValues", BM_ReferenceValues}};
  if (have_model)
    pairs.insert(pairs.begin(), {{"Scores", BM_Scores},
                                 {"Inspect", BM_Inspect},
                                 {"ScoresOverlay", BM_ScoresOverlay},
                                 {"InspectOverlay", BM_InspectOverlay}});
  // Measured and baseline alternate round by round so that a change of machine load hits both.
  for (int round = 0; round < ROUNDS; ++round)
    for (const auto& [name, fn] : pairs)
      benchmark::RegisterBenchmark((name + "/round" + std::to_string(round)).c_str(), fn)
          ->UseRealTime()
          ->Unit(name == "BankGram" || name == "GlobalLoo" ? benchmark::kMicrosecond : benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  bench::RoundsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  int over = 0;
  const auto ratio = [&](const char* what, const char* measured, const char* base, double target, const char* unit) {
    const double m = bench::median(reporter.real_time[measured]);
    const double b = bench::median(reporter.real_time[base]);
    if (m <= 0 || b <= 0) return;
    const bool ok = m / b <= target;
    over += !ok;
    std::printf("%s: %.3f %s vs %s %.3f %s (medians), ratio %.3f (target <= %.2f) %s\n", what, m, unit, base, b, unit,
                m / b, target, ok ? "ok" : "OVER");
  };
  ratio("inspect without overlay", "Inspect", "Scores", 1.05, "ms");
  ratio("inspect with overlay", "InspectOverlay", "ScoresOverlay", 1.10, "ms");
  if (have_model) {
    // The frame path takes a third of a second, so a busy machine moves whole rounds apart:
    // the same pairs again, one frame each side in turn, compared by their medians.
    const auto paired = [&](const char* what, auto measured, auto base, double target) {
      std::vector<double> m, b;
      for (int i = 0; i < 21; ++i) {
        b.push_back(bench::best_seconds(1, base));
        m.push_back(bench::best_seconds(1, measured));
      }
      const double r = bench::median(m) / bench::median(b);
      over += r > target;
      std::printf("%s, frame by frame: %.1f ms vs %.1f ms (medians of 21), ratio %.3f (target <= %.2f) %s\n", what,
                  1e3 * bench::median(m), 1e3 * bench::median(b), r, target, r <= target ? "ok" : "OVER");
    };
    paired(
        "inspect without overlay", [] { g_inspector.inspect(frame(), &g_state, false); },
        [] { engine().fewshot_scores(frame(), g_memory, 0.01); }, 1.05);
    paired(
        "inspect with overlay", [] { g_inspector.inspect(frame(), &g_state, true); },
        [] { crane::render_overlay(frame(), engine().fewshot_scores(frame(), g_memory, 0.01).ref_map, 4.0); }, 1.10);
  }
  ratio("global leave-one-out, n 100, d 1024", "GlobalLoo", "BankGram", 2.0, "us");
  ratio("reference values, 576 x 4608 x 1024", "ReferenceValues", "Sgemm", 1.3, "ms");
  std::printf("BLAS threads: %d\n", blas::threads());
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return over == 0 ? 0 : 1;
}
