// Image measurements against plain OpenCV baselines measured in the same run:
//   detector input preparation of a 1920 x 1080 frame vs cv::resize(INTER_LINEAR) to 640 x 640
//   (target <= 3x: the antialiasing resize reads about 2s source pixels per target, not 2), once
//   with OpenCV's thread pool on both sides and once with one thread each;
//   detect_blobs vs the bare OpenCV calls it is made of (grey, 5 x 5 Gaussian blur, Otsu
//   threshold, 3 x 3 elliptic opening, connected components with statistics; target <= 1.2x);
//   decode of a 1920 x 1080 frame with a QR, an EAN-13 and a DataMatrix code vs the sum of its
//   back ends called directly (target <= 1.2x: the front's selection and merging cost little).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#if __has_include(<dmtx.h>)
#include <dmtx.h>
#define OSTRA_BENCH_DMTX 1
#endif

#include "ostra/inspection/detect/prepare.h"
#include "ostra/inspection/modules/barcode/backends.h"
#include "ostra/inspection/modules/barcode/decoder.h"
#include "ostra/inspection/modules/count/counter.h"

#include "bench_util.h"

namespace {

cv::Mat noisy_frame() {
  cv::Mat f(1080, 1920, CV_8UC3);
  cv::RNG rng(7);
  rng.fill(f, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(f, f, {0, 0}, 2.0);  // camera-like texture rather than white noise
  return f;
}

// Dark parts on a light tray: 120 separate disks on a grid over a full HD frame.
cv::Mat tray_frame() {
  cv::Mat f(1080, 1920, CV_8UC3, cv::Scalar::all(225));
  cv::RNG rng(11);
  for (int row = 0; row < 8; ++row)
    for (int col = 0; col < 15; ++col)
      cv::circle(f, {64 + col * 128, 67 + row * 135}, rng.uniform(15, 40), cv::Scalar::all(30), cv::FILLED);
  return f;
}

cv::Mat ean13(const std::string& d13) {
  static const char* L[] = {"0001101", "0011001", "0010011", "0111101", "0100011",
                            "0110001", "0101111", "0111011", "0110111", "0001011"};
  static const char* G[] = {"0100111", "0110011", "0011011", "0100001", "0011101",
                            "0111001", "0000101", "0010001", "0001001", "0010111"};
  static const char* PARITY[] = {"LLLLLL", "LLGLGG", "LLGGLG", "LLGGGL", "LGLLGG",
                                 "LGGLLG", "LGGGLL", "LGLGLL", "LGLGGL", "LGGLGL"};
  std::string bits = "101";
  for (int i = 1; i <= 6; ++i) bits += (PARITY[d13[0] - '0'][i - 1] == 'L' ? L : G)[d13[static_cast<std::size_t>(i)] - '0'];
  bits += "01010";
  for (int i = 7; i <= 12; ++i) {
    std::string r = L[d13[static_cast<std::size_t>(i)] - '0'];
    for (char& c : r) c = c == '1' ? '0' : '1';
    bits += r;
  }
  bits += "101";
  cv::Mat img(140, static_cast<int>(bits.size() + 24) * 2, CV_8UC1, cv::Scalar(255));
  for (std::size_t i = 0; i < bits.size(); ++i)
    if (bits[i] == '1') img(cv::Rect((12 + static_cast<int>(i)) * 2, 10, 2, 120)).setTo(0);
  return img;
}

cv::Mat codes_frame() {
  cv::Mat f(1080, 1920, CV_8UC1, cv::Scalar(255));
  cv::Mat qr, big;
  cv::QRCodeEncoder::create()->encode("BENCH-QR-0001", qr);
  cv::resize(qr, big, {}, 6, 6, cv::INTER_NEAREST);
  big.copyTo(f(cv::Rect(100, 100, big.cols, big.rows)));
  const cv::Mat bar = ean13("5901234123457");
  bar.copyTo(f(cv::Rect(800, 150, bar.cols, bar.rows)));
#if OSTRA_BENCH_DMTX
  DmtxEncode* enc = dmtxEncodeCreate();
  dmtxEncodeSetProp(enc, DmtxPropModuleSize, 6);
  unsigned char text[] = "BENCH-DM-7";
  dmtxEncodeDataMatrix(enc, sizeof(text) - 1, text);
  const int w = dmtxImageGetProp(enc->image, DmtxPropWidth), h = dmtxImageGetProp(enc->image, DmtxPropHeight);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int v = 0;
      dmtxImageGetPixelValue(enc->image, x, y, 0, &v);
      f.at<uchar>(600 + h - 1 - y, 1200 + x) = static_cast<uchar>(v);
    }
  dmtxEncodeDestroy(&enc);
#endif
  cv::Mat bgr;
  cv::cvtColor(f, bgr, cv::COLOR_GRAY2BGR);
  return bgr;
}

void BM_Prepare(benchmark::State& st) {
  const cv::Mat f = noisy_frame();
  for (auto _ : st) benchmark::DoNotOptimize(ostra::detect::preprocess(f).tensor.data);
}
void BM_CvResizeLinear(benchmark::State& st) {
  const cv::Mat f = noisy_frame();
  cv::Mat out;
  for (auto _ : st) {
    cv::resize(f, out, {640, 640}, 0, 0, cv::INTER_LINEAR);
    benchmark::DoNotOptimize(out.data);
  }
}

// The same pair with both sides held to one thread: the default pair above gives each side
// OpenCV's thread pool (the resize splits its rows into bands over it, cv::resize its stripes).
void BM_PrepareOneThread(benchmark::State& st) {
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  BM_Prepare(st);
  cv::setNumThreads(threads);
}
void BM_CvResizeLinearOneThread(benchmark::State& st) {
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  BM_CvResizeLinear(st);
  cv::setNumThreads(threads);
}

void BM_DetectBlobs(benchmark::State& st) {
  const cv::Mat f = tray_frame();
  std::size_t n = 0;
  for (auto _ : st) n = ostra::count::detect_blobs(f, "dark").size();
  st.counters["blobs"] = static_cast<double>(n);
}
// The same OpenCV calls in a row, with buffers kept across frames and no blob list built.
void BM_BareBlobCalls(benchmark::State& st) {
  const cv::Mat f = tray_frame();
  const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3));
  cv::Mat grey, blurred, bin, opened, labels, stats, centroids;
  for (auto _ : st) {
    cv::cvtColor(f, grey, cv::COLOR_BGR2GRAY);
    cv::GaussianBlur(grey, blurred, cv::Size(5, 5), 0);
    cv::threshold(blurred, bin, 0, 255, cv::THRESH_BINARY_INV | cv::THRESH_OTSU);
    cv::morphologyEx(bin, opened, cv::MORPH_OPEN, kernel);
    benchmark::DoNotOptimize(cv::connectedComponentsWithStats(opened, labels, stats, centroids, 8, CV_32S));
  }
}

void BM_Decode(benchmark::State& st) {
  const cv::Mat f = codes_frame();
  std::size_t n = 0;
  for (auto _ : st) n = ostra::barcode::decode(f).size();
  st.counters["codes"] = static_cast<double>(n);
}
void BM_BackEndsDirect(benchmark::State& st) {
  const cv::Mat f = codes_frame();
  for (auto _ : st)
    for (const auto& b : ostra::barcode::detail::builtin_backends())
      if (b.available) benchmark::DoNotOptimize(b.read(f).size());
}

}  // namespace

int main(int argc, char** argv) {
  // Keep freed frame-sized buffers in the heap, as a long-running process's does once it has
  // grown: otherwise glibc may hand them back to the kernel after every call, and each run would
  // mostly time page faults of fresh buffers (the baselines reuse theirs).
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  constexpr int ROUNDS = 5;
  // Measured and baseline alternate round by round so that a change of machine load hits both.
  for (int round = 0; round < ROUNDS; ++round) {
    const std::string r = "/round" + std::to_string(round);
    for (auto [name, fn] : std::vector<std::pair<std::string, void (*)(benchmark::State&)>>{
             {"CvResizeLinear", BM_CvResizeLinear}, {"Prepare", BM_Prepare},
             {"CvResizeLinearOneThread", BM_CvResizeLinearOneThread}, {"PrepareOneThread", BM_PrepareOneThread},
             {"BareBlobCalls", BM_BareBlobCalls}, {"DetectBlobs", BM_DetectBlobs},
             {"BackEndsDirect", BM_BackEndsDirect}, {"Decode", BM_Decode}})
      benchmark::RegisterBenchmark((name + r).c_str(), fn)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  ostra::bench::RoundsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto ratio = [&](const char* what, const char* measured, const char* base, double target) {
    const double m = ostra::bench::median(reporter.real_time[measured]);
    const double b = ostra::bench::median(reporter.real_time[base]);
    if (m <= 0 || b <= 0) return;
    std::printf("%s: %.3f ms vs %s %.3f ms (medians), ratio %.2f (target <= %.1f)\n", what, m, base, b, m / b, target);
  };
  const std::string pool = "preparation 1920x1080 -> 640x640, " + std::to_string(cv::getNumThreads()) +
                           " OpenCV threads each side";
  ratio(pool.c_str(), "Prepare", "CvResizeLinear", 3.0);
  ratio("preparation 1920x1080 -> 640x640, 1 thread each side", "PrepareOneThread", "CvResizeLinearOneThread", 3.0);
  ratio("detect_blobs of a 1920x1080 tray", "DetectBlobs", "BareBlobCalls", 1.2);
  ratio("decode of three codes", "Decode", "BackEndsDirect", 1.2);
  return 0;
}
