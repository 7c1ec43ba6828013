// Object detection and the measuring inspectors against baselines measured in the same run:
//   - detect of a 1920 x 1080 frame on the D-FINE stand-in (a) vs the input preparation alone
//     plus the bare Ort::Session::Run of the same model on the same tensor (target <= 1.15);
//   - keeping 300 queries (every one passes) vs a loop building the same 300 Detection records
//     without any check (target <= 1.5);
//   - each inspector's call on a 1920 x 1080 frame vs its library call: barcode vs decode, count
//     vs count_objects, color vs mean_lab (target <= 1.05).
// Needs /usr/bin/python3 with onnx to generate the stand-in model.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "ostra/inspection/detect/dfine_engine.h"
#include "ostra/inspection/detect/prepare.h"
#include "ostra/inspection/inspectors/barcode_inspector.h"
#include "ostra/inspection/inspectors/color_inspector.h"
#include "ostra/inspection/inspectors/count_inspector.h"
#include "ostra/inspection/modules/barcode/decoder.h"
#include "ostra/inspection/modules/color/analyzer.h"
#include "ostra/inspection/modules/count/counter.h"
#include "ostra/inspection/ort_runtime.h"

#include "bench_util.h"

namespace fs = std::filesystem;
using namespace ostra;

namespace {

constexpr int QUERIES = 300;
fs::path g_model;  // the stand-in (a), empty when it could not be made
fs::path g_dir;    // its temporary folder, removed at the end

bool make_model() {
  const fs::path dir = g_dir = fs::temp_directory_path() / ("ostra-detect-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "detect");
  const std::string cmd = std::string("/usr/bin/python3 ") + OSTRA_SOURCE_DIR + "/tools/make_test_models.py " +
                          (dir / "detect").string() + " --dfine";
  if (std::system(cmd.c_str()) != 0) return false;
  setenv("OSTRA_WEIGHTS_DIR", dir.c_str(), 1);
  g_model = dir / "detect" / "dfine_a.onnx";
  return true;
}

const cv::Mat& frame() {
  static const cv::Mat f = [] {
    cv::Mat m(1080, 1920, CV_8UC3);
    cv::RNG rng(7);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(m, m, {0, 0}, 2.0);
    return m;
  }();
  return f;
}

// A light tray with dark discs and a QR code: something for every inspector to find.
const cv::Mat& parts_frame() {
  static const cv::Mat f = [] {
    cv::Mat m(1080, 1920, CV_8UC3, cv::Scalar::all(225));
    for (int col = 0; col < 10; ++col) cv::circle(m, {700 + col * 110, 540}, 35, cv::Scalar::all(30), cv::FILLED);
    cv::Mat qr, big;
    cv::QRCodeEncoder::create()->encode("BENCH-QR-0001", qr);
    cv::resize(qr, big, {}, 6, 6, cv::INTER_NEAREST);
    cv::cvtColor(big, big, cv::COLOR_GRAY2BGR);
    big.copyTo(m(cv::Rect(100, 100, big.cols, big.rows)));
    return m;
  }();
  return f;
}

void BM_Detect(benchmark::State& st) {
  const detect::DfineDetector& d = detect::get_detector("dfine_a.onnx", "cpu");
  for (auto _ : st) benchmark::DoNotOptimize(d.detect(frame(), 0.25).size());
}

// Preparation plus the bare run on a session of the same model and provider.
void BM_PrepareAndRun(benchmark::State& st) {
  static ort::OpenedSession s = ort::open_session(g_model, {ort::CPU_PROVIDER});
  const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const std::int64_t image_shape[] = {1, 3, detect::INPUT_SIZE, detect::INPUT_SIZE};
  const std::int64_t size_shape[] = {1, 2};
  const char* in_names[] = {"images", "orig_target_sizes"};
  const char* out_names[] = {"labels", "boxes", "scores"};
  for (auto _ : st) {
    detect::PreparedInput p = detect::preprocess(frame());
    // Both tensors view p's buffers, which outlive the run.
    Ort::Value inputs[] = {
        Ort::Value::CreateTensor<float>(mem, p.tensor.ptr<float>(), p.tensor.total(), image_shape, 4),
        Ort::Value::CreateTensor<std::int64_t>(mem, p.size.data(), 2, size_shape, 2)};
    auto out = s.session.Run(Ort::RunOptions{nullptr}, in_names, inputs, 2, out_names, 3);
    benchmark::DoNotOptimize(out[2].GetTensorData<float>());
  }
}

struct Queries {
  std::vector<std::int64_t> labels;
  std::vector<float> boxes, scores;
  Queries() {
    cv::RNG rng(3);
    for (int q = 0; q < QUERIES; ++q) {
      labels.push_back(q % 80);
      scores.push_back(static_cast<float>(rng.uniform(0.3, 1.0)));
      for (int k = 0; k < 4; ++k) boxes.push_back(static_cast<float>(rng.uniform(0.0, 1900.0)));
    }
  }
};
const Queries& queries() {
  static const Queries q;
  return q;
}
const std::map<int, std::string>& coco_names() {
  static const std::map<int, std::string> m = [] {
    std::map<int, std::string> out;
    for (std::size_t i = 0; i < detect::COCO80.size(); ++i) out.emplace(static_cast<int>(i), std::string(detect::COCO80[i]));
    return out;
  }();
  return m;
}

void BM_KeepQueries(benchmark::State& st) {
  const Queries& q = queries();
  detect::detail::Outputs o;
  o.queries = QUERIES;
  o.labels_i64 = {q.labels.data(), q.labels.size()};
  o.boxes_f32 = {q.boxes.data(), q.boxes.size()};
  o.scores_f32 = {q.scores.data(), q.scores.size()};
  for (auto _ : st) benchmark::DoNotOptimize(detect::detail::keep_queries(o, 0.25, coco_names()).data());
}

// The same records with no threshold, range or name checks.
void BM_BuildRecords(benchmark::State& st) {
  const Queries& q = queries();
  const auto& names = coco_names();
  for (auto _ : st) {
    std::vector<detect::Detection> out;
    for (int i = 0; i < QUERIES; ++i) {
      detect::Detection d;
      d.cls_id = static_cast<int>(q.labels[i]);
      d.cls_name = names.at(d.cls_id);
      d.conf = q.scores[i];
      for (int k = 0; k < 4; ++k) d.xyxy[k] = static_cast<int>(q.boxes[4 * i + k]);
      out.push_back(std::move(d));
    }
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_BarcodeInspector(benchmark::State& st) {
  barcode::BarcodeInspector in;
  for (auto _ : st) benchmark::DoNotOptimize(in.inspect_with(parts_frame(), nullptr, Json::object()).score);
}
void BM_Decode(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(barcode::decode(parts_frame()).size());
}
void BM_CountInspector(benchmark::State& st) {
  count::CountInspector in;
  const Json settings = {{"expected_count", 10}};
  for (auto _ : st) benchmark::DoNotOptimize(in.inspect_with(parts_frame(), nullptr, settings).score);
}
void BM_CountObjects(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(count::count_objects(parts_frame()));
}
void BM_ColorInspector(benchmark::State& st) {
  color::ColorInspector in;
  const Json settings = {{"reference_lab", {80.0, 0.0, 0.0}}};
  for (auto _ : st) benchmark::DoNotOptimize(in.inspect_with(parts_frame(), nullptr, settings).score);
}
void BM_MeanLab(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(color::mean_lab(parts_frame())[0]);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("ORT_DISABLE_TELEMETRY", "1", 1);
  // Keep freed frame-sized buffers in the heap, as a long-running process's does (see
  // measure_bench): otherwise both sides mostly time page faults of fresh buffers.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  const bool have_model = make_model();
  if (have_model) {
    detect::get_detector("dfine_a.onnx", "cpu").detect(frame());  // the first runs are slower
  } else {
    std::fprintf(stderr, "detect_bench: no stand-in model (needs /usr/bin/python3 with onnx); skipping its ratio\n");
  }
  constexpr int ROUNDS = 5;
  using Fn = void (*)(benchmark::State&);
  std::vector<std::pair<std::string, Fn>> pairs = {{"BuildRecords", BM_BuildRecords}, {"KeepQueries", BM_KeepQueries},
                                                   {"Decode", BM_Decode},             {"BarcodeInspector", BM_BarcodeInspector},
                                                   {"CountObjects", BM_CountObjects}, {"CountInspector", BM_CountInspector},
                                                   {"MeanLab", BM_MeanLab},           {"ColorInspector", BM_ColorInspector}};
  if (have_model) pairs.insert(pairs.begin(), {{"PrepareAndRun", BM_PrepareAndRun}, {"Detect", BM_Detect}});
  // Measured and baseline alternate round by round so that a change of machine load hits both.
  for (int round = 0; round < ROUNDS; ++round)
    for (const auto& [name, fn] : pairs)
      benchmark::RegisterBenchmark((name + "/round" + std::to_string(round)).c_str(), fn)
          ->UseRealTime()
          ->Unit(name == "KeepQueries" || name == "BuildRecords" ? benchmark::kMicrosecond : benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  bench::RoundsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto ratio = [&](const char* what, const char* measured, const char* base, double target, const char* unit) {
    const double m = bench::median(reporter.real_time[measured]);
    const double b = bench::median(reporter.real_time[base]);
    if (m <= 0 || b <= 0) return;
    std::printf("%s: %.3f %s vs %s %.3f %s (medians), ratio %.3f (target <= %.2f)\n", what, m, unit, base, b, unit,
                m / b, target);
  };
  ratio("detect of a 1920x1080 frame on model (a)", "Detect", "PrepareAndRun", 1.15, "ms");
  ratio("keeping 300 queries", "KeepQueries", "BuildRecords", 1.5, "us");
  ratio("barcode inspector", "BarcodeInspector", "Decode", 1.05, "ms");
  ratio("count inspector", "CountInspector", "CountObjects", 1.05, "ms");
  ratio("color inspector", "ColorInspector", "MeanLab", 1.05, "ms");
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return 0;
}
