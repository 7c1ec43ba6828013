// Shared helpers of the child-process tests: the stand-in child, a hang guard, reading all
// output, and process-table queries.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ostra/core/event.h"
#include "ostra/core/subprocess.h"

namespace ostra::test {

inline std::string stand_in_path() { return std::string(OSTRA_TOOLS_SOURCE_DIR) + "/stand_in_child.sh"; }

// Options that run the stand-in child with `scenario` and extra environment entries.
inline ChildOptions stand_in(const std::string& scenario, const EnvMap& extra = {},
                             std::vector<std::string> args = {}) {
  ChildOptions o;
  o.argv = {"/bin/sh", stand_in_path()};
  for (auto& a : args) o.argv.push_back(std::move(a));
  EnvMap env = environment_copy();
  env["STAND_IN_SCENARIO"] = scenario;
  for (const auto& [k, v] : extra) env[k] = v;
  o.env = std::move(env);
  o.grace = std::chrono::milliseconds(300);
  return o;
}

// Ends a child that hangs a test: after `limit` it terminates the child's group, so blocked
// reads and waits return and the test fails on its checks instead of hanging.
class HangGuard {
 public:
  explicit HangGuard(ChildProcess& child, std::chrono::seconds limit = std::chrono::seconds(30))
      : thread_([this, &child, limit] {
          if (!done_.wait(std::chrono::duration<double>(limit).count())) {
            fired_ = true;
            child.terminate();
          }
        }) {}
  ~HangGuard() {
    done_.set();
    thread_.join();
  }
  bool fired() const { return fired_; }

 private:
  Event done_;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// The arguments the stand-in's dump scenario wrote to `file` ($0 first, each ended by NUL).
inline std::vector<std::string> dumped_args(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

inline std::vector<std::string> read_all(ChildProcess& child) {
  std::vector<std::string> out;
  while (auto l = child.read_line()) out.push_back(std::move(*l));
  return out;
}

// Waits (bounded) for the stand-in's pid file and returns {leader pid, grandchild pid}.
inline std::optional<std::pair<pid_t, pid_t>> read_pids(const std::string& file) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream in(file);
    long a = 0, b = 0;
    if (in >> a >> b) return std::make_pair(static_cast<pid_t>(a), static_cast<pid_t>(b));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

// True when `pid` is a zombie child of this process (reaped children are not).
inline bool is_our_zombie(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

}  // namespace ostra::test
