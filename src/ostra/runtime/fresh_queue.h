// FreshQueue: the policy of one delivery lane's waiting line, apart from any I/O, so that it can
// be read and tested on its own. Items wait in posting order; an item that waited longer than
// the lane's bound gives way (stale), and when more wait than the sink can send within that
// bound at its recent pace, the oldest gives way to the newest (superseded); past a count bound
// a new item is refused. A history lane uses it with no time bound and no pace: only the count
// bound then holds.
// Not thread-safe: its owner (SinkDelivery's Core) guards it with its own mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace ostra::runtime {

template <class T>
class FreshQueue {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Reason { stale, superseded };

  // `capacity`: items held at most, with the ones the lane is sending (`held` in push);
  // `max_wait`: the longest an item may wait before it is stale (Clock::duration::max() for
  // none).
  FreshQueue(std::size_t capacity, Clock::duration max_wait) : capacity_(capacity), max_wait_(max_wait) {}

  // Takes out every item that waited longer than max_wait by `now`, oldest first, handing each
  // to `gone(item, Reason::stale, waited)`.
  template <class Gone>
  void expire(Clock::time_point now, Gone&& gone) {
    while (!entries_.empty() && now - entries_.front().posted > max_wait_) {
      Entry e = std::move(entries_.front());
      entries_.pop_front();
      gone(std::move(e.item), Reason::stale, now - e.posted);
    }
  }

  // Adds `item`, posted at `now`, behind the others. First the stale items go (expire); then,
  // when the sink's recent time per item (`pace_s`, 0 while unknown) times what it would hold
  // (`held` being sent, the queue, and this item) exceeds max_wait, the oldest waiting item is
  // superseded (handed to `gone`); then, when the queue and `held` already fill the capacity,
  // the item is refused and given back. Returns nullopt when the item was queued.
  template <class Gone>
  std::optional<T> push(T item, Clock::time_point now, std::size_t held, double pace_s, Gone&& gone) {
    expire(now, gone);
    const double bound_s = std::chrono::duration<double>(max_wait_).count();
    if (!entries_.empty() && pace_s > 0 && pace_s * static_cast<double>(entries_.size() + held + 1) > bound_s) {
      Entry e = std::move(entries_.front());
      entries_.pop_front();
      gone(std::move(e.item), Reason::superseded, now - e.posted);
    }
    if (entries_.size() + held >= capacity_) return std::optional<T>(std::move(item));
    entries_.push_back(Entry{now, std::move(item)});
    return std::nullopt;
  }

  // The oldest item, taken out; nullopt when none waits. Call expire first for a fresh one.
  std::optional<T> pop() {
    if (entries_.empty()) return std::nullopt;
    T item = std::move(entries_.front().item);
    entries_.pop_front();
    return item;
  }

  // Takes `item` out wherever it waits; false when it does not.
  bool remove(const T& item) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (!(it->item == item)) continue;
      entries_.erase(it);
      return true;
    }
    return false;
  }

  // Every waiting item, oldest first, taken out.
  std::deque<T> take_all() {
    std::deque<T> out;
    for (auto& e : entries_) out.push_back(std::move(e.item));
    entries_.clear();
    return out;
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // When the oldest waiting item was posted; nullopt when none waits.
  std::optional<Clock::time_point> oldest() const {
    if (entries_.empty()) return std::nullopt;
    return entries_.front().posted;
  }
  const T& front() const { return entries_.front().item; }
  std::size_t capacity() const { return capacity_; }
  Clock::duration max_wait() const { return max_wait_; }

 private:
  struct Entry {
    Clock::time_point posted;
    T item;
  };
  const std::size_t capacity_;
  const Clock::duration max_wait_;
  std::deque<Entry> entries_;  // oldest first; posting times never decrease
};

}  // namespace ostra::runtime
