// The ONNX stand-ins of tools/make_test_models.py, generated once per build: CTest runs every
// test in its own process, so one generation is shared through the build's tools folder, keyed
// by the generator's size and time. Include only in test targets that define
// OSTRA_TOOLS_SOURCE_DIR.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/support.h"

namespace ostra::test {

// Fills `out` with the models of the generator's `mode` ("" for the DINOv2 stand-ins, "--dfine"
// for the detector's). A generator failure is a test failure (python3-onnx is there), false.
inline bool generate_models(const fs::path& out, const std::string& mode = "") {
  const fs::path gen = fs::path(OSTRA_TOOLS_SOURCE_DIR) / "make_test_models.py";
  std::optional<fs::path> shared;
  if (const char* tools = std::getenv("OSTRA_TEST_TOOLS_DIR")) {
    std::error_code ec;
    const auto stamp = fs::last_write_time(gen, ec).time_since_epoch().count();
    shared = fs::path(tools) / ("test-models" + mode + "-" + std::to_string(fs::file_size(gen, ec)) + "-" +
                                std::to_string(stamp));
  }
  std::error_code ec;
  // A published folder holds the models and "done"; one without the models is not used.
  if (shared && fs::exists(*shared / "done", ec) &&
      std::distance(fs::directory_iterator(*shared, ec), fs::directory_iterator()) > 1) {
    fs::copy(*shared, out, fs::copy_options::overwrite_existing | fs::copy_options::recursive, ec);
    if (!ec) {
      fs::remove(out / "done", ec);
      return true;
    }
  }
  std::string log;
  if (run_command("/usr/bin/python3 '" + gen.string() + "' '" + out.string() + "' " + mode + " 2>&1", &log) != 0) {
    ADD_FAILURE() << "model generator failed: " << log;
    return false;
  }
  if (shared) {  // publish for the next processes; a concurrent publisher may win, which is fine
    const fs::path tmp = shared->string() + ".tmp-" + std::to_string(getpid());
    fs::create_directories(tmp, ec);
    fs::copy(out, tmp, fs::copy_options::overwrite_existing | fs::copy_options::recursive, ec);
    write_file(tmp / "done", "");
    fs::rename(tmp, *shared, ec);
    fs::remove_all(tmp, ec);
  }
  return true;
}

}  // namespace ostra::test
