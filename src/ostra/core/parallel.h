#pragma once
// Our own loop bodies on OpenCV's thread pool.

#include <opencv2/core/utility.hpp>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace ostra {

// cv::parallel_for_(range, body, nstripes) for a body of this project. OpenCV's pool (TBB, not
// built with ThreadSanitizer) hands out the stripes and waits for them with atomics the sanitizer
// cannot see, so under it the hand-out and the wait are stated here: the caller's writes before
// the loop happen before every stripe, every stripe happens before the caller goes on, and two
// stripes stay unordered, so an overlap between them still reads as a race.
template <typename F>
void parallel_for(const cv::Range& range, const F& body, double nstripes = -1.0) {
  class Loop final : public cv::ParallelLoopBody {
   public:
    explicit Loop(const F& body) : body_(body) {}
    void operator()(const cv::Range& r) const override {
#if defined(__SANITIZE_THREAD__)
      __tsan_acquire(&fork_);
#endif
      body_(r);
#if defined(__SANITIZE_THREAD__)
      __tsan_release(&join_);
#endif
    }
    // Separate addresses, so a stripe acquires only what the caller released.
    mutable char fork_ = 0, join_ = 0;

   private:
    const F& body_;
  };
  Loop loop(body);
#if defined(__SANITIZE_THREAD__)
  __tsan_release(&loop.fork_);
#endif
  cv::parallel_for_(range, loop, nstripes);
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(&loop.join_);
#endif
}

}  // namespace ostra
