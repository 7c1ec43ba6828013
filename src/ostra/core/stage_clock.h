// Timers on the stages of a frame's road (pre-processing, backbone, search, ...), so a benchmark
// can show where a frame's time goes and the next regression is visible by stage. Off unless a
// listener is set: a stage then costs one atomic load, no clock read. Any thread may time a
// stage; the listener is called on the thread that ran it.
#pragma once

#include <atomic>
#include <chrono>

namespace ostra::stages {

enum class Stage {
  preprocess,  // the frame to the backbone's input tensor
  backbone,    // the model run
  features,    // the backbone's output to the patch-feature grid (layer slice and mean, pooling)
  search,      // the patches' nearest bank rows
  map,         // the anomaly map and its score
  overlay,     // the overlay picture and its encoding
  delivery,    // every sink of the run has had the result
};
inline constexpr int STAGE_COUNT = 7;

// "preprocess", "backbone", ...
const char* name(Stage s) noexcept;

using Listener = void (*)(Stage stage, double ms) noexcept;

// Sets the function called with each timed stage's duration; null switches timing off. Not
// meant to change while frames run (a stage started before the change may still report).
void set_listener(Listener listener) noexcept;

namespace detail {
extern std::atomic<Listener> g_listener;
}

// Times its own lifetime as `stage` when a listener is set at construction.
class Timer {
 public:
  explicit Timer(Stage stage) noexcept : stage_(stage), listener_(detail::g_listener.load(std::memory_order_relaxed)) {
    if (listener_ != nullptr) t0_ = std::chrono::steady_clock::now();
  }
  ~Timer() {
    if (listener_ != nullptr)
      listener_(stage_, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0_).count());
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

 private:
  Stage stage_;
  Listener listener_;
  std::chrono::steady_clock::time_point t0_{};
};

}  // namespace ostra::stages
