// PatchCore's scoring step against its own core cost, measured in the same run:
//   nearest-neighbour distances of 1,024 patches (a 32 x 32 grid) to an 8,000 x 384 memory bank
//   (the largest coreset of DINOv2-S features) vs one cv::gemm of the same two matrices
//   (target <= 1.5x: centring, the row minimum and the exact distance of the chosen row cost
//   little beside the product).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ostra/inspection/inspectors/patchcore_inspector.h"

#include "bench_util.h"

namespace {

constexpr int PATCHES = 1024, BANK = 8000, WIDTH = 384;

const cv::Mat& patches() {
  static const cv::Mat m = [] {
    cv::Mat p(PATCHES, WIDTH, CV_32F);
    cv::RNG(1).fill(p, cv::RNG::NORMAL, 0.5, 1.0);
    return p;
  }();
  return m;
}

const cv::Mat& bank() {
  static const cv::Mat m = [] {
    cv::Mat b(BANK, WIDTH, CV_32F);
    cv::RNG(2).fill(b, cv::RNG::NORMAL, 0.5, 1.0);
    return b;
  }();
  return m;
}

void BM_NearestDistances(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(ostra::patchcore::nearest_distances(patches(), bank()).data);
}

void BM_Gemm(benchmark::State& st) {
  cv::Mat out;
  for (auto _ : st) {
    cv::gemm(patches(), bank(), -2.0, cv::noArray(), 0.0, out, cv::GEMM_2_T);
    benchmark::DoNotOptimize(out.data);
  }
}

}  // namespace

int main(int argc, char** argv) {
  patches();
  bank();
  constexpr int ROUNDS = 5;
  // Measured and baseline alternate round by round so that a change of machine load hits both.
  for (int round = 0; round < ROUNDS; ++round) {
    const std::string r = "/round" + std::to_string(round);
    benchmark::RegisterBenchmark(("Gemm" + r).c_str(), BM_Gemm)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("NearestDistances" + r).c_str(), BM_NearestDistances)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  ostra::bench::RoundsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double m = ostra::bench::median(reporter.real_time["NearestDistances"]);
  const double b = ostra::bench::median(reporter.real_time["Gemm"]);
  if (m > 0 && b > 0)
    std::printf("nearest distances 1024 x 8000 x 384: %.3f ms vs cv::gemm %.3f ms (medians), ratio %.2f (target <= 1.5)\n",
                m, b, m / b);
  return 0;
}
