// Pixel-format conversion cost per frame, against what the same work costs with OpenCV alone on
// the same buffer, measured in the same run (calls in pairs of alternating order, medians
// compared, so that a change in machine load hits both alike):
//  - Mono8, BayerRG8, RGB8, RGBa8: to_bgr vs a bare cv::cvtColor with the same code
//    (target ratio <= 1.10);
//  - BGR8: to_bgr vs Mat::clone (target <= 1.20);
//  - Mono10p, Mono12p, Mono12Packed, Mono16: to_bgr vs cvtColor GRAY2BGR of an 8-bit frame of
//    the same size (target <= 2.0: the unpack pass has no OpenCV twin to compare with).
// Also counts, with a counting cv::MatAllocator, the full-size allocations of one 8-bit frame
// (target: exactly one). Exits 1 when a target is missed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "ostra/io/camera/gentl/pixel_format.h"

#include "bench_util.h"

namespace {

using ostra::io::gentl::Component;
using ostra::io::gentl::to_bgr;

constexpr int PAIRS_LARGE = 60;  // pairs of calls per format at 2448x2048
constexpr int PAIRS_SMALL = 600;

struct Format {
  const char* name;
  std::size_t ncomp;
  int elem_bits;
  double bytes_per_px;  // of the payload
  int baseline_code;    // -1: Mat::clone
  double target;
  bool baseline_is_gray8;  // the baseline converts an 8-bit grey frame, not the payload
};

const Format FORMATS[] = {
    {"Mono8", 1, 8, 1, cv::COLOR_GRAY2BGR, 1.10, false},
    {"BayerRG8", 1, 8, 1, cv::COLOR_BayerRG2BGR, 1.10, false},
    {"RGB8", 3, 8, 3, cv::COLOR_RGB2BGR, 1.10, false},
    {"RGBa8", 4, 8, 4, cv::COLOR_RGBA2BGR, 1.10, false},
    {"BGR8", 3, 8, 3, -1, 1.20, false},
    {"Mono10p", 1, 8, 1.25, cv::COLOR_GRAY2BGR, 2.0, true},
    {"Mono12p", 1, 8, 1.5, cv::COLOR_GRAY2BGR, 2.0, true},
    {"Mono12Packed", 1, 8, 1.5, cv::COLOR_GRAY2BGR, 2.0, true},
    {"Mono16", 1, 16, 2, cv::COLOR_GRAY2BGR, 2.0, true},
};

const cv::Size SIZES[] = {{2448, 2048}, {640, 480}};

// Payload buffers, made once per (format, size): random bytes, as a sensor would fill them.
struct Payload {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> gray8;  // for the grey baseline
};
std::map<std::pair<std::string, int>, Payload> g_payloads;

Payload& payload(const Format& f, cv::Size s) {
  auto& p = g_payloads[{f.name, s.width}];
  if (p.bytes.empty()) {
    std::mt19937 rng(1);
    p.bytes.resize(static_cast<std::size_t>(s.area() * f.bytes_per_px + 0.5));
    for (auto& b : p.bytes) b = static_cast<std::uint8_t>(rng());
    p.gray8.resize(static_cast<std::size_t>(s.area()));
    for (auto& b : p.gray8) b = static_cast<std::uint8_t>(rng());
  }
  return p;
}

Component component(const Format& f, cv::Size s, const Payload& p) {
  Component c;
  c.data = p.bytes.data();
  c.bytes = p.bytes.size();
  c.elem_bits = f.elem_bits;
  c.width = s.width;
  c.height = s.height;
  c.data_format = f.name;
  c.num_components_per_pixel = f.ncomp;
  return c;
}

// Per-call seconds of to_bgr and of its baseline, measured in pairs whose order alternates, so
// that a change in machine load hits both alike; the medians are compared.
struct Times {
  std::vector<double> ours, base;
};
std::map<std::pair<std::string, int>, Times> g_times;

template <typename F>
double seconds_of(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void run_pair(benchmark::State& state, const Format* f, cv::Size s) {
  Payload& p = payload(*f, s);
  const Component c = component(*f, s, p);
  const cv::Mat view = f->baseline_is_gray8
                           ? cv::Mat(s, CV_8UC1, p.gray8.data())
                           : cv::Mat(s, CV_8UC(static_cast<int>(f->ncomp)), p.bytes.data());
  auto ours = [&] {
    cv::Mat out = to_bgr(c);
    benchmark::DoNotOptimize(out.data);
  };
  auto base = [&] {
    cv::Mat out;
    if (f->baseline_code < 0) out = view.clone();
    else cv::cvtColor(view, out, f->baseline_code);
    benchmark::DoNotOptimize(out.data);
  };
  Times& t = g_times[{f->name, s.width}];
  bool ours_first = false;
  for (auto _ : state) {
    ours_first = !ours_first;
    if (ours_first) {
      t.ours.push_back(seconds_of(ours));
      t.base.push_back(seconds_of(base));
    } else {
      t.base.push_back(seconds_of(base));
      t.ours.push_back(seconds_of(ours));
    }
  }
}

// Counts allocations through cv::Mat, and those at least `full` bytes large.
class CountingAllocator : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                         cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    std::size_t total = CV_ELEM_SIZE(type);
    for (int i = 0; i < dims; ++i) total *= static_cast<std::size_t>(sizes[i]);
    if (data == nullptr && total >= full) ++large;
    return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage);
  }
  bool allocate(cv::UMatData* u, cv::AccessFlag a, cv::UMatUsageFlags f) const override {
    return cv::Mat::getStdAllocator()->allocate(u, a, f);
  }
  void deallocate(cv::UMatData* u) const override { cv::Mat::getStdAllocator()->deallocate(u); }

  std::size_t full = 0;
  mutable std::atomic<int> large{0};
};

// Full-size allocations of one 8-bit frame of every 8-bit format; true when each made one.
bool check_allocations() {
  CountingAllocator counter;
  cv::MatAllocator* const previous = cv::Mat::getDefaultAllocator();
  cv::Mat::setDefaultAllocator(&counter);
  bool ok = true;
  for (const cv::Size s : SIZES) {
    for (const auto& f : FORMATS) {
      if (f.elem_bits != 8 || f.bytes_per_px != static_cast<double>(f.ncomp)) continue;
      const Payload& p = payload(f, s);
      counter.full = static_cast<std::size_t>(s.area());  // anything as large as the grey frame
      counter.large = 0;
      { cv::Mat out = to_bgr(component(f, s, p)); }
      const int n = counter.large.load();
      std::printf("allocations of at least %dx%d bytes for one %s frame: %d (target 1)\n", s.width,
                  s.height, f.name, n);
      ok = ok && n == 1;
    }
  }
  cv::Mat::setDefaultAllocator(previous);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const bool alloc_ok = check_allocations();
  for (const cv::Size s : SIZES) {
    for (const auto& f : FORMATS) {
      const std::string name = std::string("pair/") + f.name + "/" + std::to_string(s.width);
      benchmark::RegisterBenchmark(name.c_str(), run_pair, &f, s)
          ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(s.width > 1000 ? PAIRS_LARGE : PAIRS_SMALL);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  bool ok = alloc_ok;
  for (const cv::Size s : SIZES) {
    for (const auto& f : FORMATS) {
      const Times& t = g_times[{f.name, s.width}];
      const double base = ostra::bench::median(t.base);
      const double ours = ostra::bench::median(t.ours);
      if (base <= 0 || ours <= 0) continue;
      const double px = static_cast<double>(s.area());
      const double ratio = ours / base;
      const bool pass = ratio <= f.target;
      ok = ok && pass;
      std::printf("%-12s %4dx%-4d to_bgr %.3f ns/px, baseline (%s) %.3f ns/px, ratio %.2f (target <= %.2f) %s\n",
                  f.name, s.width, s.height, ours / px * 1e9,
                  f.baseline_code < 0 ? "Mat::clone" : f.baseline_is_gray8 ? "GRAY2BGR of 8-bit" : "cvtColor",
                  base / px * 1e9, ratio, f.target, pass ? "ok" : "MISSED");
    }
  }
  return ok ? 0 : 1;
}
