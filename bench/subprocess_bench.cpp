// Child-process costs against bare system calls measured in the same run:
//  - reading 10^6 short lines that `seq` writes, through ChildProcess::read_line(), against a
//    bare read() loop on the same kind of pipe from the same program (lines/s; target >= 0.7);
//  - start-to-exit of /bin/true through ChildProcess against a bare posix_spawn + waitpid
//    (seconds per run; target ratio <= 1.5).
// Baseline and subject alternate round by round and the medians are compared. Exits 1 when a
// ratio misses its target.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ostra/core/subprocess.h"

#include "bench_util.h"

extern char** environ;

namespace {

constexpr long LINES = 1000000;
constexpr int ROUNDS = 9;
const char* const SEQ = "/usr/bin/seq";
const char* const TRUE_PROGRAM = "/bin/true";

// The baseline reader: seq's output on a pipe, read in 64 KiB blocks and counted.
long bare_read_lines() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, ends[1], 1);
  const std::string count = std::to_string(LINES);
  char* argv[] = {const_cast<char*>(SEQ), const_cast<char*>("1"), const_cast<char*>(count.c_str()), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, SEQ, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(ends[1]);
  long lines = 0;
  if (rc == 0) {
    static char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(ends[0], buf, sizeof buf);
      if (n <= 0) break;
      lines += std::count(buf, buf + n, '\n');
    }
    ::waitpid(pid, nullptr, 0);
  }
  ::close(ends[0]);
  return lines;
}

long child_read_lines() {
  ostra::ChildOptions o;
  o.argv = {SEQ, "1", std::to_string(LINES)};
  ostra::ChildProcess child(o);
  long lines = 0;
  while (auto l = child.read_line()) {
    benchmark::DoNotOptimize(l->data());
    ++lines;
  }
  child.wait();
  return lines;
}

void bare_true() {
  char* argv[] = {const_cast<char*>(TRUE_PROGRAM), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, TRUE_PROGRAM, nullptr, nullptr, argv, environ) == 0) ::waitpid(pid, nullptr, 0);
}

void child_true() {
  ostra::ChildOptions o;
  o.argv = {TRUE_PROGRAM};
  ostra::ChildProcess child(o);
  child.wait();
}

void run_lines(benchmark::State& state, bool baseline) {
  for (auto _ : state) {
    const long got = baseline ? bare_read_lines() : child_read_lines();
    if (got != LINES) state.SkipWithError("wrong line count");
  }
  state.SetItemsProcessed(state.iterations() * LINES);
}

void run_spawn(benchmark::State& state, bool baseline) {
  for (auto _ : state) {
    if (baseline)
      bare_true();
    else
      child_true();
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  for (int round = 0; round < ROUNDS; ++round) {
    const std::string suffix = "/round" + std::to_string(round);
    for (bool bare : {true, false}) {
      const std::string who = bare ? "/bare" : "/child";
      benchmark::RegisterBenchmark(("lines" + who + suffix).c_str(), run_lines, bare)
          ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
      benchmark::RegisterBenchmark(("spawn" + who + suffix).c_str(), run_spawn, bare)
          ->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(20);
    }
  }
  benchmark::Initialize(&argc, argv);
  ostra::bench::RoundsReporter reporter;  // items per second of every round
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  bool ok = true;
  const double lines_bare = ostra::bench::median(reporter.items_per_second["lines/bare"]);
  const double lines_child = ostra::bench::median(reporter.items_per_second["lines/child"]);
  if (lines_bare > 0 && lines_child > 0) {
    const double ratio = lines_child / lines_bare;
    std::printf("reading seq output: ChildProcess %.0f lines/s, bare read() %.0f lines/s (medians of %d rounds), "
                "ratio %.2f (target >= 0.70)\n",
                lines_child, lines_bare, ROUNDS, ratio);
    ok = ok && ratio >= 0.70;
  } else {
    ok = false;
  }
  const double spawn_bare = ostra::bench::median(reporter.items_per_second["spawn/bare"]);
  const double spawn_child = ostra::bench::median(reporter.items_per_second["spawn/child"]);
  if (spawn_bare > 0 && spawn_child > 0) {
    // time per run = 1 / rate, so the time ratio is bare rate / child rate
    const double ratio = spawn_bare / spawn_child;
    std::printf("start to exit of /bin/true: ChildProcess %.1f us, bare posix_spawn + waitpid %.1f us "
                "(medians of %d rounds), ratio %.2f (target <= 1.50)\n",
                1e6 / spawn_child, 1e6 / spawn_bare, ROUNDS, ratio);
    ok = ok && ratio <= 1.50;
  } else {
    ok = false;
  }
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
