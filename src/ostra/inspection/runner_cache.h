// The process-wide cache of a model runner module: runners keyed by (model, device key), each
// built on first request under one load lock and kept until the process ends (entries are only
// added), plus a snapshot of what is cached that readers take without ever waiting for a load.
// Every member may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostra::inspection {

// One cached runner as the status endpoint sees it.
struct RunnerInfo {
  std::string model;
  std::string device_key;  // the device text of the key, or "auto"
  std::string provider;    // the execution provider its session really uses
  std::string device;      // "cuda" or "cpu"
};

// `Runner` is constructed from (model, device wish) and has `provider` and `device` texts.
template <typename Runner>
class RunnerCache {
 public:
  using Hook = std::function<void(const std::string& model, const std::string& device_key)>;

  // The runner for (model, device key): the key's device is `device` when present and
  // non-empty, else "auto" (the runner then gets no wish); keys are used unchanged. A missing
  // runner is constructed while the load lock is held, so a load blocks every other get of the
  // cache, whatever its key, and each key loads once. A failed construction leaves no entry and
  // its error reaches the caller. The reference stays valid for the life of the process.
  Runner& get(const std::string& model, const std::optional<std::string>& device) {
    return get(model, device, [&](const std::optional<std::string>& wish) {
      return std::make_unique<Runner>(model, wish);
    });
  }

  // The same with the runner made by `make(device wish)`, which returns a
  // std::unique_ptr<Runner> (of a class derived from Runner, when Runner is an interface).
  template <typename Make>
  Runner& get(const std::string& model, const std::optional<std::string>& device, Make&& make) {
    const std::string key_device = device && !device->empty() ? *device : "auto";
    std::lock_guard<std::mutex> lock(load_lock_);
    auto it = runners_.find({model, key_device});
    if (it == runners_.end()) {
      if (hook_) hook_(model, key_device);
      std::unique_ptr<Runner> runner =
          make(key_device == "auto" ? std::nullopt : std::optional<std::string>(key_device));
      RunnerInfo info{model, key_device, runner->provider, runner->device};
      it = runners_.emplace(std::make_pair(model, key_device), std::move(runner)).first;
      std::lock_guard<std::mutex> snap(snapshot_lock_);
      snapshot_.push_back(std::move(info));
    }
    return *it->second;
  }

  // The cached runners in the order they entered the cache. Never waits for a load in
  // progress (that runner is simply not there yet) and never loads anything.
  std::vector<RunnerInfo> snapshot() const {
    std::lock_guard<std::mutex> snap(snapshot_lock_);
    return snapshot_;
  }

  // Test seam: holds the load lock (as a model load does) for as long as the lock lives.
  std::unique_lock<std::mutex> hold_load_lock() { return std::unique_lock<std::mutex>(load_lock_); }

  // Test seam: called by get, under the load lock, just before it constructs a missing runner.
  // Takes the load lock, so it waits for a load in progress.
  void set_construction_hook(Hook hook) {
    std::lock_guard<std::mutex> lock(load_lock_);
    hook_ = std::move(hook);
  }

 private:
  std::mutex load_lock_;  // guards runners_, hook_ and every construction
  std::map<std::pair<std::string, std::string>, std::unique_ptr<Runner>> runners_;
  Hook hook_;

  mutable std::mutex snapshot_lock_;  // held only for a copy
  std::vector<RunnerInfo> snapshot_;  // guarded by snapshot_lock_; insertion order
};

}  // namespace ostra::inspection
