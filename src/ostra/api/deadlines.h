// The deadline keeper of the HTTP transport: every live connection, whether admission holds a
// slot for it or has let it go (evicted, answering, lingering), is registered here from its
// accept to its end, so the transport's sweep can close whichever is past what it waits for.
// Apart from admission on purpose: being let go of by admission never takes a connection out
// of the sweep's sight. Any thread; one lock, never held while a connection is called.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace ostra::api {

// A connection as the keeper sees it.
class Expiring {
 public:
  virtual ~Expiring() = default;
  // When what it waits for must have happened (steady-clock ticks); 0 while the server's own
  // work is under way (a handler runs: the client waits for nothing).
  virtual std::int64_t deadline() const = 0;
  // Closes it if its deadline has passed; on its own thread, where the deadline does not move
  // meanwhile.
  virtual void expire() = 0;
};

class Deadlines {
 public:
  using Id = std::uint64_t;

  // Registers a live connection under `id` (unique while it lives). The keeper holds it weakly.
  void add(Id id, std::weak_ptr<Expiring> connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_[id] = std::move(connection);
  }
  // Its end; nothing for an id not registered.
  void remove(Id id) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.erase(id);
  }
  // The connection registered under `id`, null when it is gone. The caller lets go of it
  // outside any lock this keeper's connections take.
  std::shared_ptr<Expiring> find(Id id) const {
    std::weak_ptr<Expiring> weak;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto it = live_.find(id);
      if (it == live_.end()) return nullptr;
      weak = it->second;
    }
    return weak.lock();  // outside the lock, like overdue()
  }
  // The connections past their deadline at `now` (steady-clock ticks). Looked at outside the
  // lock: a last reference let go ends its connection, which removes itself.
  std::vector<std::shared_ptr<Expiring>> overdue(std::int64_t now) const {
    std::vector<std::weak_ptr<Expiring>> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      all.reserve(live_.size());
      for (const auto& entry : live_) all.push_back(entry.second);
    }
    std::vector<std::shared_ptr<Expiring>> out;
    for (const auto& weak : all) {
      auto c = weak.lock();
      if (!c) continue;
      const std::int64_t d = c->deadline();
      if (d != 0 && now >= d) out.push_back(std::move(c));
    }
    return out;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<Id, std::weak_ptr<Expiring>> live_;  // guarded by mutex_
};

}  // namespace ostra::api
