/*
 * Counts the pixels in use against a fixed capacity under one mutex. A caller that does not fit
 * sleeps on a condition variable until a release makes room or its time runs out. PixelShare takes
 * its amount in the constructor and returns it in the destructor, so a decode that throws still
 * gives it back.
 */
#include "ostra/utils/pixel_budget.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace ostra::utils {

bool PixelBudget::acquire(std::uint64_t pixels, double wait_s) {
  // A request above the capacity could never fit, so it is cut: with capacity 100, asking for 150
  // waits for all 100. release() cuts the same way, which keeps the two balanced.
  pixels = std::min(pixels, capacity_);
  std::unique_lock lock(mutex_);
  return freed_.wait_for(lock, std::chrono::duration<double>(wait_s), [&] {
    if (used_ + pixels > capacity_) return false;
    used_ += pixels;
    return true;
  });
}

void PixelBudget::release(std::uint64_t pixels) {
  {
    std::lock_guard lock(mutex_);
    used_ -= std::min(std::min(pixels, capacity_), used_);
  }
  freed_.notify_all();
}

std::uint64_t PixelBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

PixelBudget& decode_pixel_budget() {
  static PixelBudget budget(DECODE_PIXEL_BUDGET);
  return budget;
}

PixelShare::PixelShare(PixelBudget& budget, std::uint64_t pixels, double wait_s, const std::string& busy) {
  if (!budget.acquire(pixels, wait_s)) throw DecodeBusy(busy);
  budget_ = &budget;
  pixels_ = pixels;
}

PixelShare::PixelShare(PixelShare&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), pixels_(std::exchange(other.pixels_, 0)) {}

PixelShare& PixelShare::operator=(PixelShare&& other) noexcept {
  if (this != &other) {
    if (budget_) budget_->release(pixels_);
    budget_ = std::exchange(other.budget_, nullptr);
    pixels_ = std::exchange(other.pixels_, 0);
  }
  return *this;
}

PixelShare::~PixelShare() {
  if (budget_) budget_->release(pixels_);
}

}  // namespace ostra::utils
