// What the GenICam camera adds to a frame: GentlCamera::grab_frame (the receive hook, free run,
// 2448 x 2048 Mono8 on the fake GenTL producer) against the bare consumer on the same device,
// measured in alternating rounds of the same run, medians compared, with the overhead in ms:
//   fresh     the same acquisition on the bare consumer: the filled buffers taken and requeued
//             (a free-run grab returns a frame delivered after it began), then fetch, to_bgr,
//             requeue (target: ratio <= 1.10);
//   plain     fetch, to_bgr, requeue of whatever buffer is ready, shown for what waiting for a
//             fresh frame costs on this producer (which fills a buffer under its one lock).
// Also the port reads per frame in steady state (target 0: the PixelFormat value is kept while
// acquisition runs). Exits 1 when a target is missed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ostra/core/json.h"
#include "ostra/core/shared_library.h"
#include "ostra/io/camera/gentl/consumer.h"
#include "ostra/io/camera/gentl/gentl_camera.h"
#include "ostra/io/camera/gentl/pixel_format.h"
#include "ostra/io/camera/gentl/plugin.h"

#include "bench_util.h"

namespace {

namespace fs = std::filesystem;
using namespace ostra;
using namespace ostra::io::gentl;
using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 7;
constexpr int FRAMES = 25;  // timed frames per round and side
constexpr int WARM = 5;

std::string fake_cti() {
  if (const char* d = std::getenv("OSTRA_TEST_TOOLS_DIR"); d && *d) return std::string(d) + "/fake_gentl.cti";
  return (fs::read_symlink("/proc/self/exe").parent_path() / "tools/fake_gentl.cti").string();
}

// The fake's counters, through its control function.
class FakeControl {
 public:
  explicit FakeControl(const std::string& cti)
      : lib_(SharedLibrary::open(cti)), fn_(lib_.function<Fn>("fake_gentl_control")) {}
  long long port_reads() {
    std::string reply(1 << 16, '\0');
    std::size_t size = reply.size();
    if (fn_(R"({"op": "counters"})", reply.data(), &size) != 0) return -1;
    reply.resize(size - 1);
    return Json::parse(reply)["port_reads"].get<long long>();
  }

 private:
  using Fn = int (*)(const char*, char*, std::size_t*);
  SharedLibrary lib_;
  Fn fn_;
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The node steps of the acquisition start, on a node map of the plug-in.
class Control final : public AcquisitionControl {
 public:
  explicit Control(NodeMap& map) : map_(map) {}
  bool set_integer(std::string_view node, std::int64_t v) override {
    if (!map_.kind(node)) return false;
    map_.set(node, NodeValue{v});
    return true;
  }
  bool execute(std::string_view node) override {
    if (!map_.kind(node)) return false;
    map_.execute(node);
    return true;
  }

 private:
  NodeMap& map_;
};

// One round of the camera: per-frame times, and the port reads over the timed frames.
std::vector<double> camera_round(const std::string& cti, FakeControl& fake, long long& reads) {
  GentlCamera cam(Json{{"cti_path", cti}, {"timeout_s", 5.0}});
  cam.open();
  for (int i = 0; i < WARM; ++i) cam.grab_frame();
  std::vector<double> t;
  const long long before = fake.port_reads();
  for (int i = 0; i < FRAMES; ++i) {
    const auto t0 = Clock::now();
    auto f = cam.grab_frame();
    t.push_back(ms_since(t0));
    if (!f) std::fprintf(stderr, "camera: no frame\n");
  }
  reads += fake.port_reads() - before;
  cam.close();
  return t;
}

// One round of the bare consumer on the same device: (with `fresh`, the filled buffers taken
// and requeued first,) fetch, to_bgr, requeue.
std::vector<double> baseline_round(const std::string& cti, bool fresh) {
  Consumer consumer;
  consumer.add_producer(cti);
  consumer.update_device_list();
  auto acquirer = consumer.create_acquirer(0, Privilege::exclusive);
  Port& port = acquirer->port();
  PortAccess access;
  access.read = [&port](std::uint64_t a, void* d, std::size_t n) { port.read(a, d, n); };
  access.write = [&port](std::uint64_t a, const void* d, std::size_t n) { port.write(a, d, n); };
  auto map = genicam_plugin().open_node_map(port.node_map_xml(), std::move(access));
  Control control(*map);
  acquirer->start(&control);
  auto one = [&] {
    if (fresh) {
      std::vector<Buffer> stale;
      while (stale.size() < static_cast<std::size_t>(acquirer->buffer_count())) {
        auto b = acquirer->poll();
        if (!b) break;
        stale.push_back(std::move(*b));
      }
    }
    auto buffer = acquirer->fetch(5.0);
    if (!buffer) return;
    cv::Mat image = to_bgr(buffer->first_component(), "Mono8");
    buffer->requeue();
  };
  for (int i = 0; i < WARM; ++i) one();
  std::vector<double> t;
  for (int i = 0; i < FRAMES; ++i) {
    const auto t0 = Clock::now();
    one();
    t.push_back(ms_since(t0));
  }
  acquirer->stop(&control);
  acquirer->destroy(&control);
  map.reset();
  consumer.reset();
  return t;
}

}  // namespace

int main() {
  const std::string cti = fake_cti();
  if (!fs::exists(cti)) {
    std::fprintf(stderr, "fake producer missing: %s (build the fake_gentl target)\n", cti.c_str());
    return 1;
  }
  const fs::path scenario = fs::temp_directory_path() / ("gentl_acquire_bench_" + std::to_string(::getpid()) + ".json");
  {
    std::FILE* f = std::fopen(scenario.c_str(), "w");
    const std::string s =
        Json{{"devices", Json::array({Json{{"width", 2448}, {"height", 2048}, {"pixel_format", "Mono8"},
                                           {"fps", 0}, {"pattern", 90}}})}}
            .dump();
    std::fwrite(s.data(), 1, s.size(), f);
    std::fclose(f);
  }
  ::setenv("OSTRA_FAKE_GENTL_SCENARIO", scenario.c_str(), 1);
  FakeControl fake(cti);

  std::vector<double> camera, fresh, plain;
  long long reads = 0;
  for (int r = 0; r < ROUNDS; ++r) {
    for (double v : camera_round(cti, fake, reads)) camera.push_back(v);
    for (double v : baseline_round(cti, true)) fresh.push_back(v);
    for (double v : baseline_round(cti, false)) plain.push_back(v);
  }
  fs::remove(scenario);

  const double cam_ms = ostra::bench::median(camera);
  const double fresh_ms = ostra::bench::median(fresh);
  const double plain_ms = ostra::bench::median(plain);
  const double ratio = cam_ms / fresh_ms;
  const double reads_per_frame = static_cast<double>(reads) / (ROUNDS * FRAMES);
  std::printf("gentl receive, 2448x2048 Mono8 free run:       median %.3f ms\n", cam_ms);
  std::printf("fresh: drain + fetch + to_bgr + requeue, bare: median %.3f ms\n", fresh_ms);
  std::printf("plain: fetch + to_bgr + requeue, bare:         median %.3f ms\n", plain_ms);
  std::printf("ratio to fresh %.3f (target <= 1.10), overhead %.3f ms per frame\n", ratio, cam_ms - fresh_ms);
  std::printf("ratio to plain %.3f (waiting for a frame delivered after the grab began: %.3f ms)\n",
              cam_ms / plain_ms, fresh_ms - plain_ms);
  std::printf("port reads per frame in steady state: %.3f (target 0)\n", reads_per_frame);
  return ratio <= 1.10 && reads == 0 ? 0 : 1;
}
