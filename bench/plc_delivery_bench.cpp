// How fast a verdict reaches a PLC that answers, from the moment the result exists on the
// inspection thread to the fake PLC reading the last register write of that result:
//   direct    the PLC sink's send called on the inspection thread, then the history append
//             (how results were delivered before the sinks got their own threads: the baseline)
//   lanes     SinkDelivery::post: the PLC lane and the history lane each on their own thread
// alternated result by result over the same sinks and the same connection, so both see the same
// machine. Then the whole road in a running engine, software trigger to the register write, with
// the lanes. Prints p50 and p99 of each and the ratios lanes / direct.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "ostra/config/config.h"
#include "ostra/core/logging.h"
#include "ostra/inspection/service.h"
#include "ostra/io/sink/modbus_sim.h"
#include "ostra/io/sink/plc_tcp.h"
#include "ostra/io/sink/record_sink.h"
#include "ostra/management/product.h"
#include "ostra/management/result_log.h"
#include "ostra/runtime/delivery.h"
#include "ostra/runtime/engine.h"

#include "bench_util.h"
#include "noop_inspector.h"

namespace fs = std::filesystem;
using namespace ostra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int LAST_REGISTER = 103;  // the product register: the last write of a result

// The fake PLC's side: when the last register of a result is written, and how many so far.
struct WriteWatch {
  std::mutex mutex;
  std::condition_variable cv;
  long long writes = 0;
  Clock::time_point last{};

  io::ModbusServerSim::RequestHook hook() {
    return [this](const io::SimRequest& r) {
      if (r.function_code == 6 && r.address == LAST_REGISTER) {
        std::lock_guard<std::mutex> lock(mutex);
        ++writes;
        last = Clock::now();
        cv.notify_all();
      }
      return io::SimAction::reply;
    };
  }
  // The time of write number `n`, waiting up to 5 s; nullopt when it did not come.
  std::optional<Clock::time_point> wait(long long n) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return writes >= n; })) return std::nullopt;
    return last;
  }
};

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

void print(const char* what, const std::vector<double>& v) {
  std::printf("%-46s p50 %.3f ms, p99 %.3f ms (%zu results)\n", what, bench::percentile(v, 0.5),
              bench::percentile(v, 0.99), v.size());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  set_log_level(spdlog::level::err);
  const bench::NoopPart part("plc-delivery");
  const fs::path& root = part.root;

  WriteWatch watch;
  io::ModbusServerSim plc("127.0.0.1", 0, 1);
  plc.set_request_hook(watch.hook());
  plc.start();
  const Json plc_params{{"host", "127.0.0.1"}, {"port", plc.port()}, {"timeout_s", 1.0}};
  auto log = std::make_shared<management::ResultLog>(root);

  // 1. The delivery step, direct and through the lanes, alternated.
  const int N = 2000;
  std::vector<double> direct, lanes;
  {
    auto sink = std::make_shared<io::PlcTcpSink>(plc_params);
    auto record = std::make_shared<io::RecordSink>();
    record->bind_store(std::make_unique<io::ResultLogStore<management::ResultLog>>(*log));
    sink->open();
    std::mutex done_mutex;
    std::condition_variable done_cv;
    long long done = 0;
    runtime::SinkDelivery delivery(
        {sink, record}, {runtime::SinkLabel{"plc_tcp", "127.0.0.1", false}, runtime::SinkLabel{"record", Json(), true}},
        std::make_shared<runtime::AlarmBoard>(), "part",
        [&](const InspectionResult&, const cv::Mat&, const std::shared_ptr<io::FrameReceipt>&) {
          std::lock_guard<std::mutex> lock(done_mutex);
          ++done;
          done_cv.notify_all();
        });
    delivery.start();
    long long written = 0, posted = 0;
    for (int round = 0; round < 2 * N; ++round) {
      InspectionResult r;
      r.module = "bench_noop";
      r.frame_id = round + 1;
      r.inspected_at = 1.7e9;
      r.elapsed_ms = 0.1;
      io::SinkContext context;
      context.product_id = Json("part");
      const bool through_lanes = round % 2 == 1;
      const auto t0 = Clock::now();
      if (through_lanes) {
        delivery.post(std::move(r), cv::Mat(), nullptr);
        ++posted;
      } else {
        sink->send(r, context);
        record->send(r, context);
      }
      const auto t = watch.wait(++written);
      if (!t) {
        std::fprintf(stderr, "the PLC got no write\n");
        return 1;
      }
      (through_lanes ? lanes : direct).push_back(ms_between(t0, *t));
      // The history line written too before the next result, as the direct path does.
      std::unique_lock<std::mutex> lock(done_mutex);
      done_cv.wait_for(lock, std::chrono::seconds(5), [&] { return done >= posted; });
    }
    delivery.finish(std::chrono::seconds(1));
  }

  // 2. The whole road in a running engine: software trigger to the last register write.
  std::vector<double> road;
  {
    auto config = std::make_shared<SiteConfig>();
    config->artifacts_dir = root;
    config->io = Json{{"camera", {{"driver", "file"}, {"params", {{"path", part.frames.string()}}}}},
                      {"trigger", {{"source", "software"}}},
                      {"sinks", Json::array({Json{{"type", "plc_tcp"}, {"params", plc_params}},
                                             Json{{"type", "record"}}})}};
    config->raw = Json{{"site", {{"artifacts_dir", root.string()}}}, {"io", config->io}};
    auto products = std::make_shared<management::ProductStore>(root);
    auto service = std::make_shared<InspectionService>(products, root);
    runtime::RuntimeEngine engine(config, products, service, log);
    engine.start("part");
    long long written = 0;
    {
      std::lock_guard<std::mutex> lock(watch.mutex);
      written = watch.writes;
    }
    for (int i = 1; i <= N; ++i) {
      const auto t0 = Clock::now();
      engine.fire(nullptr);
      const auto t = watch.wait(++written);
      if (!t || engine.wait_inspected(i, std::chrono::seconds(5)) < i) {
        std::fprintf(stderr, "the engine's result did not arrive\n");
        return 1;
      }
      road.push_back(ms_between(t0, *t));
    }
    engine.stop();
  }
  plc.stop();

  print("delivery step, direct (baseline):", direct);
  print("delivery step, through the lanes:", lanes);
  print("engine, trigger to register write (lanes):", road);
  const double d50 = bench::percentile(direct, 0.5), d99 = bench::percentile(direct, 0.99);
  const double l50 = bench::percentile(lanes, 0.5), l99 = bench::percentile(lanes, 0.99);
  const double r50 = bench::percentile(road, 0.5), r99 = bench::percentile(road, 0.99);
  std::printf("ratio lanes / direct, delivery step: p50 %.2f, p99 %.2f\n", d50 > 0 ? l50 / d50 : 0.0,
              d99 > 0 ? l99 / d99 : 0.0);
  // The road differs between the two only in the delivery step, so the direct road is the
  // measured road less the step's difference.
  const double o50 = r50 - (l50 - d50), o99 = r99 - (l99 - d99);
  std::printf("ratio lanes / direct, trigger to register write: p50 %.2f, p99 %.2f\n", o50 > 0 ? r50 / o50 : 0.0,
              o99 > 0 ? r99 / o99 : 0.0);
  return 0;
}
