// Drop-folder camera: throughput from drop to grab (files/s) and the watcher's idle CPU, each
// printed beside a plain loop measured in the same run (list the folder, read, decode and
// move each file; list an empty folder every poll interval), and how long close takes while
// files pile up, against one poll interval plus one file's work.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "ostra/io/camera/drop_folder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int FILES = 300;
constexpr double POLL_MS = 100;

struct Scratch {
  fs::path root;
  Scratch() {
    root = fs::temp_directory_path() / ("ostra-dropbench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "staging");
    fs::create_directories(root / "drop");
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

std::vector<uchar> g_png;  // one 320x240 PNG, written FILES times

void stage(const Scratch& s) {
  for (int i = 0; i < FILES; ++i) {
    std::ofstream(s.root / "staging" / ("f" + std::to_string(i) + ".png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(g_png.data()), static_cast<std::streamsize>(g_png.size()));
  }
}

void drop_all(const Scratch& s) {
  for (int i = 0; i < FILES; ++i) {
    const std::string n = "f" + std::to_string(i) + ".png";
    fs::rename(s.root / "staging" / n, s.root / "drop" / n);
  }
}

// The plain loop: list, read, decode, move; seconds for FILES files.
double baseline_seconds(const Scratch& s) {
  stage(s);
  drop_all(s);
  fs::create_directories(s.root / "done");
  const auto t0 = Clock::now();
  int done = 0;
  // On a worker thread like the camera's receive loop, so both allocate from the same kind of
  // heap arena (the main thread's arena grows and trims with brk at every large image).
  std::thread worker([&] {
  while (done < FILES) {
    for (const auto& e : fs::directory_iterator(s.root / "drop")) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::vector<uchar> buf(static_cast<std::size_t>(e.file_size()));
      in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
      cv::Mat img = cv::imdecode(buf, cv::IMREAD_COLOR);
      benchmark::DoNotOptimize(img.data);
      fs::rename(e.path(), s.root / "done" / e.path().filename());
      ++done;
    }
  }
  });
  worker.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  fs::remove_all(s.root / "done");
  return secs;
}

// The camera: drop FILES files at once, grab them all; seconds from the drop to the last grab.
double camera_seconds(const Scratch& s) {
  stage(s);
  ostra::io::DropFolderCamera cam(ostra::Json{{"path", (s.root / "drop").string()},
                                              {"ready_policy", "none"},
                                              {"processed_dir", (s.root / "processed").string()},
                                              {"poll_ms", POLL_MS}});
  cam.open();
  const auto t0 = Clock::now();
  drop_all(s);
  int got = 0;
  while (got < FILES && cam.grab_frame()) ++got;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  cam.close();
  if (got != FILES) std::fprintf(stderr, "camera delivered %d of %d files\n", got, FILES);
  fs::remove_all(s.root / "processed");
  return secs;
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double g_base_rate = 0, g_cam_rate = 0;

void BM_ListingLoop(benchmark::State& state) {
  Scratch s;
  double total = 0;
  for (auto _ : state) {
    const double secs = baseline_seconds(s);
    state.SetIterationTime(secs);
    total += secs;
  }
  g_base_rate = FILES * static_cast<double>(state.iterations()) / total;
  state.counters["files_per_s"] = g_base_rate;
}

void BM_DropFolderCamera(benchmark::State& state) {
  Scratch s;
  double total = 0;
  for (auto _ : state) {
    const double secs = camera_seconds(s);
    state.SetIterationTime(secs);
    total += secs;
  }
  g_cam_rate = FILES * static_cast<double>(state.iterations()) / total;
  state.counters["files_per_s"] = g_cam_rate;
}

BENCHMARK(BM_ListingLoop)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DropFolderCamera)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Process CPU seconds per wall second while an empty folder is watched for `wall_s`.
double idle_cpu_camera(const Scratch& s, double wall_s) {
  ostra::io::DropFolderCamera cam(ostra::Json{{"path", (s.root / "drop").string()}, {"poll_ms", POLL_MS}});
  cam.open();
  const double c0 = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(wall_s));
  const double used = cpu_seconds() - c0;
  cam.close();
  return used / wall_s;
}

double idle_cpu_listing(const Scratch& s, double wall_s) {
  const double c0 = cpu_seconds();
  const auto end = Clock::now() + std::chrono::duration<double>(wall_s);
  while (Clock::now() < end) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(s.root / "drop")) n += e.is_regular_file();
    benchmark::DoNotOptimize(n);
    std::this_thread::sleep_for(std::chrono::duration<double>(POLL_MS / 1000.0));
  }
  return (cpu_seconds() - c0) / wall_s;
}

// Close while a pile is being drained into a full queue; also one file's work alone.
void close_latency(const Scratch& s) {
  // One file's work: read + decode of the bench image.
  const auto w0 = Clock::now();
  for (int i = 0; i < 20; ++i) benchmark::DoNotOptimize(cv::imdecode(g_png, cv::IMREAD_COLOR).data);
  const double one_file_ms = std::chrono::duration<double, std::milli>(Clock::now() - w0).count() / 20;

  double worst_ms = 0;
  for (int round = 0; round < 5; ++round) {
    stage(s);
    drop_all(s);
    ostra::io::DropFolderCamera cam(ostra::Json{{"path", (s.root / "drop").string()},
                                                {"ready_policy", "none"},
                                                {"after", "delete"},
                                                {"max_queue", 2},
                                                {"poll_ms", POLL_MS}});
    cam.open();
    cam.grab_frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
    const auto t0 = Clock::now();
    cam.close();
    worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    for (const auto& e : fs::directory_iterator(s.root / "drop")) fs::remove_all(e.path());
  }
  const double bound_ms = POLL_MS + one_file_ms;
  std::printf("close while draining: worst %.2f ms; bound (poll %.0f ms + one file %.2f ms) %.2f ms; "
              "ratio %.3f (target <= 1.0)\n",
              worst_ms, POLL_MS, one_file_ms, bound_ms, worst_ms / bound_ms);
}

}  // namespace

int main(int argc, char** argv) {
  cv::Mat img(240, 320, CV_8UC3);
  cv::randu(img, 0, 255);
  cv::imencode(".png", img, g_png);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_base_rate > 0 && g_cam_rate > 0) {
    std::printf("throughput: camera %.0f files/s, plain listing loop %.0f files/s, ratio %.2f\n", g_cam_rate,
                g_base_rate, g_cam_rate / g_base_rate);
  }
  Scratch s;
  const double cam_cpu = idle_cpu_camera(s, 2.0);
  const double base_cpu = idle_cpu_listing(s, 2.0);
  std::printf("idle CPU: watcher %.3f%% of one core, plain listing loop %.3f%%, ratio %.2f\n", cam_cpu * 100,
              base_cpu * 100, base_cpu > 0 ? cam_cpu / base_cpu : 0.0);
  close_latency(s);
  return 0;
}
