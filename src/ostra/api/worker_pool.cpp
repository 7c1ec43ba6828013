/*
 * Runs queued tasks on threads that sleep until a task arrives or stopping_ is set. Posting
 * appends under mutex_, work() takes from the front, and stop() sets the flag, empties the queue
 * and only then joins.
 */
#include "ostra/api/worker_pool.h"

namespace ostra::api {

WorkerPool::WorkerPool(int threads, std::size_t bound) : bound_(bound) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

bool WorkerPool::try_post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_ || queue_.size() >= bound_) return false;
  queue_.push_back(std::move(task));
  cv_.notify_one();
  return true;
}

void WorkerPool::post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  queue_.push_back(std::move(task));
  cv_.notify_one();
}

void WorkerPool::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void WorkerPool::work() {
  for (;;) {
    // Declared inside the loop, so a finished task's captures are destroyed before the thread
    // waits again.
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs with mutex_ released, so a task may itself post.
    task();
  }
}

}  // namespace ostra::api
