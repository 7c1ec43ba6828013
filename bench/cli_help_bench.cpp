// Wall time of `ostra --help -ko` (the Korean tables are built only in Korean mode, and only what
// the help needs) against `ostra --version` (the same process start without any help text), both
// as real processes, alternating round by round; medians compared. Target ratio <= 1.5. The
// executable is the `ostra` beside this benchmark, or argv[1]. Exits 1 when the ratio misses.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"

extern char** environ;

namespace {

constexpr int ROUNDS = 9;

std::string ostra_path;

// One run of `ostra <args>` with its output to /dev/null; false when it did not exit 0.
bool run_ostra(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(ostra_path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, ostra_path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void run(benchmark::State& state, std::vector<std::string> args) {
  for (auto _ : state) {
    if (!run_ostra(args)) state.SkipWithError("ostra did not exit 0");
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  ostra_path = argc > 1 && argv[1][0] != '-'
                   ? std::string(argv[1])
                   : (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ostra").string();
  unsetenv("OSTRA_LANG");
  for (int round = 0; round < ROUNDS; ++round) {
    const std::string suffix = "/round" + std::to_string(round);
    benchmark::RegisterBenchmark(("version" + suffix).c_str(), run, std::vector<std::string>{"--version"})
        ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);
    benchmark::RegisterBenchmark(("help_ko" + suffix).c_str(), run, std::vector<std::string>{"--help", "-ko"})
        ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);
  }
  benchmark::Initialize(&argc, argv);
  ostra::bench::RoundsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double version_rate = ostra::bench::median(reporter.items_per_second["version"]);
  const double help_rate = ostra::bench::median(reporter.items_per_second["help_ko"]);
  bool ok = version_rate > 0 && help_rate > 0;
  if (ok) {
    const double ratio = version_rate / help_rate;  // time per run = 1 / rate
    std::printf("ostra --help -ko %.2f ms, ostra --version %.2f ms (medians of %d rounds of 20 processes), "
                "ratio %.2f (target <= 1.50)\n",
                1e3 / help_rate, 1e3 / version_rate, ROUNDS, ratio);
    ok = ratio <= 1.50;
  }
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
