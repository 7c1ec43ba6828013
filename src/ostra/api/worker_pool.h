// The worker threads route handlers run on: a fixed number of threads taking tasks in order
// from one queue. Any thread may post; stop() joins the threads (from a thread not among them).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ostra::api {

// Runs tasks on a fixed number of threads. try_post keeps the queue bounded; post (a reply
// already under way, which must finish) does not.
class WorkerPool {
 public:
  // Starts `threads` threads; try_post queues at most `bound` tasks.
  WorkerPool(int threads, std::size_t bound);
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; false when the queue is full or the pool stopped.
  bool try_post(std::function<void()> task);
  // Queues `task` whatever the queue holds (a reply under way must finish); dropped once stopped.
  void post(std::function<void()> task);
  // Drops what waits and joins the threads (a task running finishes); twice is harmless.
  void stop();

 private:
  void work();

  const std::size_t bound_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::vector<std::thread> threads_;
};

}  // namespace ostra::api
