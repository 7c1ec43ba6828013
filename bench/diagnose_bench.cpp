// The camera diagnosis on the fake GenTL producer against the sum of its parts measured in the
// same run: producer_summary + discover_producers + enumerate_devices + one open, grab and close
// of the same camera. The diagnosis should add only its bookkeeping (target: ratio <= 1.1).
// Needs the fake producer of the test build (build/tools/fake_gentl.cti).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "ostra/core/logging.h"
#include "ostra/io/camera/gentl/diagnose.h"
#include "ostra/io/camera/gentl/gentl_camera.h"
#include "ostra/io/camera/gentl/producer_scan.h"
#include "ostra/io/factory.h"

#include "bench_util.h"

namespace fs = std::filesystem;
using namespace ostra;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main() {
  set_log_level(spdlog::level::err);
  std::string cti;
  if (const char* d = std::getenv("OSTRA_TEST_TOOLS_DIR"); d && *d) {
    cti = std::string(d) + "/fake_gentl.cti";
  } else {
    cti = (fs::read_symlink("/proc/self/exe").parent_path() / "tools/fake_gentl.cti").string();
  }
  if (!fs::exists(cti)) {
    std::fprintf(stderr, "fake producer missing: %s (build the fake_gentl target)\n", cti.c_str());
    return 1;
  }
  const fs::path scenario = fs::temp_directory_path() / ("ostra-diagnose-bench-" + std::to_string(::getpid()) + ".json");
  std::ofstream(scenario) << R"({"devices": [{"serial": "FAKE0001", "width": 640, "height": 480, "fps": 0}]})";
  setenv("OSTRA_FAKE_GENTL_SCENARIO", scenario.c_str(), 1);
  unsetenv("GENICAM_GENTL64_PATH");
  const Json cfg{{"driver", "harvester"}, {"params", {{"cti_path", cti}, {"timeout_s", 2.0}}}};

  std::vector<double> whole, parts;
  for (int round = 0; round < 41; ++round) {
    {
      auto camera = io::build_camera(Json{{"camera", cfg}});
      const auto t0 = Clock::now();
      const Json report = io::gentl::diagnose(*camera, cfg);
      whole.push_back(ms_since(t0));
      if (!report["ok"].get<bool>()) {
        std::fprintf(stderr, "diagnosis failed: %s\n", report.dump().c_str());
        return 1;
      }
    }
    {
      auto camera = io::build_camera(Json{{"camera", cfg}});
      const auto t0 = Clock::now();
      io::gentl::producer_summary(cti);
      io::gentl::discover_producers(cti);
      io::gentl::enumerate_devices(cti);
      camera->open();
      camera->grab();
      camera->close();
      parts.push_back(ms_since(t0));
    }
  }
  const double w = bench::median(whole), p = bench::median(parts);
  std::printf("diagnosis %.2f ms, its parts %.2f ms: ratio %.3f (target <= 1.1)\n", w, p, w / p);
  fs::remove(scenario);
  return 0;
}
