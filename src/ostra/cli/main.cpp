// The `ostra` command line: the root command and its sub-commands.
#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include "ostra/cli/app.h"

#if defined(__SANITIZE_THREAD__)
// The suppressions file of ThreadSanitizer builds (reports wholly inside third-party libraries),
// read by the sanitizer before main.
extern "C" const char* __tsan_default_options() { return "suppressions=" OSTRA_TSAN_SUPPRESSIONS; }
#endif

int main(int argc, char** argv) {
  // A line PC must not phone home: set before anything can create an ONNX Runtime env.
  setenv("ORT_DISABLE_TELEMETRY", "1", 0);
#if defined(__SANITIZE_THREAD__)
  // As in the tests: ThreadSanitizer cannot see OpenCV's TBB pool synchronise.
  cv::setNumThreads(0);
  // OpenCV fills its codec registry at the first picture read or written, behind a guard its
  // uninstrumented code checks unseen by ThreadSanitizer: two threads' first pictures would read
  // as a race on the registry. Filled here, before any thread exists.
  cv::haveImageWriter(".png");
#endif
  return ostra::cli::run(argc, argv);
}
