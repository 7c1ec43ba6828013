// Shared main of every test executable: switches ONNX Runtime telemetry off before any test
// can create an environment, names the folders the tests find their tools and sources in (the
// caller's own values win), then runs GoogleTest.
#include <cstdlib>

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#if defined(__SANITIZE_THREAD__)
// The suppressions file of ThreadSanitizer builds (reports wholly inside third-party libraries),
// read by the sanitizer before main.
extern "C" const char* __tsan_default_options() { return "suppressions=" OSTRA_SOURCE_DIR "/tsan.supp"; }
#endif

int main(int argc, char** argv) {
  setenv("ORT_DISABLE_TELEMETRY", "1", 1);
  setenv("OSTRA_TEST_TOOLS_DIR", OSTRA_TEST_TOOLS_DIR_DEFAULT, 0);
  setenv("OSTRA_SOURCE_DIR", OSTRA_SOURCE_DIR, 0);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer cannot see the synchronisation inside OpenCV's TBB pool, so every
  // parallel loop would read as a race: under it, OpenCV's loops run on the calling thread.
  cv::setNumThreads(0);
  // OpenCV fills its codec registry at the first picture read or written, behind a guard its
  // uninstrumented code checks unseen by ThreadSanitizer: two threads' first pictures would read
  // as a race on the registry. Filled here, before any thread exists.
  cv::haveImageWriter(".png");
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
