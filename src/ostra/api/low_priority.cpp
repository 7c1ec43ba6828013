#include "ostra/api/low_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace ostra::api {

namespace {

class Pool {
 public:
  Pool() {
    for (int i = 0; i < LOW_PRIORITY_THREADS; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // False once the pool stops (the process is exiting): the caller does the work itself.
  bool submit(std::packaged_task<void()>& task) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      queue_.push_back(&task);
    }
    ready_.notify_one();
    return true;
  }

 private:
  void serve() {
    // Linux gives each thread its own nice value; raising it needs no privilege.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
    for (;;) {
      std::packaged_task<void()>* task = nullptr;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, nothing left
        task = queue_.front();
        queue_.pop_front();
      }
      (*task)();  // a packaged task keeps what the work throws for its waiter
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<void()>*> queue_;  // guarded by mutex_; owned by their waiters
  bool stopping_ = false;                          // guarded by mutex_
  std::vector<std::thread> threads_;
};

}  // namespace

void run_at_low_priority(const std::function<void()>& work) {
  static Pool pool;
  std::packaged_task<void()> task(work);
  std::future<void> done = task.get_future();
  if (!pool.submit(task)) task();
  done.get();
}

}  // namespace ostra::api
