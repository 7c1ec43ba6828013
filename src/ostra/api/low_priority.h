// Work done for the web side that must never take processor time from the line: it runs on a
// few threads of the lowest CPU priority (nice 19), so when the processors are busy the run
// loop, the camera and the sinks get them first, and the web side takes what is left. The
// history route reads and encodes its records here.
// The threads start at first use and are stopped and joined when the process exits. Any thread
// may call run_at_low_priority, any number at once; each waits for its own work.
#pragma once

#include <functional>

namespace ostra::api {

// How many low-priority threads there are: also the most history reads that advance at once
// (the others wait their turn piece by piece).
inline constexpr int LOW_PRIORITY_THREADS = 2;

// Runs `work` on one of the low-priority threads and returns when it is done; what it throws
// reaches the caller. Work is taken in the order it was handed over.
void run_at_low_priority(const std::function<void()>& work);

}  // namespace ostra::api
