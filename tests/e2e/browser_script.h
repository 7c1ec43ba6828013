// Runs one of the dashboard's Selenium scripts (tests/e2e/dashboard_*.py) as a child, bounded:
// the browser tests' drivers share it. A script exits 77 when Chromium cannot start here.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostra/core/subprocess.h"

namespace ostra::e2e {

struct Browser {
  int code = -1;       // the script's exit code; -1 when it ran over its time and was ended
  std::string output;  // every line it printed
};

// Runs tests/e2e/<script> with `args` for at most `limit`; `on_line` sees each line as it comes.
inline Browser run_browser_script(const std::string& script, const std::vector<std::string>& args,
                                  std::chrono::minutes limit,
                                  const std::function<void(const std::string&)>& on_line = {}) {
  ChildOptions o;
  o.argv = {"/usr/bin/python3", std::string(OSTRA_SOURCE_DIR) + "/tests/e2e/" + script};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  ChildProcess child(o);
  Browser b;
  std::mutex m;
  std::thread reader([&] {
    while (auto line = child.read_line()) {
      {
        std::lock_guard<std::mutex> lock(m);
        b.output += *line + "\n";
      }
      if (on_line) on_line(*line);
    }
  });
  const auto code = child.wait_for(limit);
  if (!code) child.terminate();
  reader.join();
  b.code = code.value_or(-1);
  return b;
}

#define SKIP_WITHOUT_CHROMIUM(b) \
  if ((b).code == 77) GTEST_SKIP() << (b).output

}  // namespace ostra::e2e
