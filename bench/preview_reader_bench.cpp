// The preview reader on a fast stream of protocol lines from the stand-in child, against its
// floor measured in the same run on the same stream: the child-process line reader alone plus
// the same PCRE2 searches per line (the matching is the protocol's own work; the reader alone
// does none). Prints both rates and the ratio of the times per line (target <= 4).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ostra/core/logging.h"
#include "ostra/core/regex.h"
#include "ostra/core/subprocess.h"
#include "ostra/inspection/modules/vazud/preview_tasks.h"

#include "bench_util.h"

namespace fs = std::filesystem;
using namespace ostra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int LINES = 200000;
const std::string STAND_IN = std::string(OSTRA_SOURCE_DIR) + "/tools/stand_in_child.sh";

double baseline_seconds() {
  const Regex prog(R"(\[PL-PROG\]\s+(\w+)\s+(\d+)/(\d+))"), stage(R"(\[PREVIEW\]\s+STAGE\s+(\w+))"),
      sample(R"(\[PREVIEW\]\s+sample\s+(\d+)/(\d+))"), result(R"(\[PREVIEW-RESULT\]\s+(\{.*\}))");
  ChildOptions o;
  o.argv = {"/bin/sh", STAND_IN};
  o.env = environment_copy();
  (*o.env)["STAND_IN_SCENARIO"] = "preview_flood";
  (*o.env)["STAND_IN_LINES"] = std::to_string(LINES);
  const auto t0 = Clock::now();
  ChildProcess child(o);
  long long hits = 0;
  while (auto line = child.read_line()) {
    // The searches a line costs at most: every pattern until one matches.
    if (prog.search(*line) || stage.search(*line) || sample.search(*line) || result.search(*line)) ++hits;
  }
  child.wait();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (hits != LINES - LINES / 4) std::fprintf(stderr, "baseline matched %lld lines\n", hits);
  return s;
}

double reader_seconds(const fs::path& logic) {
  setenv("STAND_IN_SCENARIO", "preview_flood", 1);
  setenv("STAND_IN_LINES", std::to_string(LINES).c_str(), 1);
  const auto t0 = Clock::now();
  auto task = vazud::preview_tasks::start("bench", {}, "scratch");
  while (task->status() == "running") std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (task->status() != "done") {
    std::fprintf(stderr, "the preview ended %s: %s\n", task->status().c_str(), task->to_dict().dump().c_str());
    std::exit(1);
  }
  return s;
}

}  // namespace

int main() {
  set_log_level(spdlog::level::err);
  const fs::path dir = fs::temp_directory_path() / ("ostra-preview-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "logic");
  fs::copy_file(STAND_IN, dir / "logic/preview_segmentation");
  std::ofstream(dir / "site.yaml") << "{}\n";
  setenv("OSTRA_CONFIG", (dir / "site.yaml").c_str(), 1);
  setenv("OSTRA_ARTIFACTS_DIR", (dir / "artifacts").c_str(), 1);
  setenv("OSTRA_PYTHON", "/bin/sh", 1);
  vazud::preview_tasks::detail::set_logic_dir_override(dir / "logic");

  std::vector<double> base, reader;
  for (int round = 0; round < 5; ++round) {
    base.push_back(baseline_seconds());
    reader.push_back(reader_seconds(dir / "logic"));
  }
  const double b = bench::median(base), r = bench::median(reader);
  std::printf("preview reader: %.2f M lines/s (%.0f ns/line); line reader + searches: %.2f M lines/s (%.0f ns/line); "
              "ratio %.2f (target <= 4)\n",
              LINES / r / 1e6, r / LINES * 1e9, LINES / b / 1e6, b / LINES * 1e9, r / b);
  vazud::preview_tasks::shutdown();
  fs::remove_all(dir);
  return 0;
}
