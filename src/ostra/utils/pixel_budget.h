// The process-wide budget of pixels being decoded at once: every decode of a picture that an
// outside party chose (uploads, and the stored teaching images a teach or calibration reads)
// takes its share first, so however many such requests run together, their pictures never hold
// more memory than the budget. Any thread may use it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "ostra/core/errors.h"

namespace ostra::utils {

// Pixels being decoded by the whole process at once: 2^29, about 1.5 GiB as 8-bit BGR.
inline constexpr std::uint64_t DECODE_PIXEL_BUDGET = std::uint64_t{1} << 29;
// How long a decode waits for its share of the budget before it is refused.
inline constexpr double DECODE_BUDGET_WAIT_S = 30.0;

// A share of the budget that did not come free in time: other requests are decoding. The
// server answers it with 503 and Retry-After.
class DecodeBusy : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

class PixelBudget {
 public:
  explicit PixelBudget(std::uint64_t capacity) : capacity_(capacity) {}
  std::uint64_t capacity() const { return capacity_; }
  // Takes `pixels` (at most the capacity), waiting up to `wait_s` for them to come free, first
  // come first served among waiters of equal need; false when they did not in time.
  bool acquire(std::uint64_t pixels, double wait_s);
  void release(std::uint64_t pixels);
  std::uint64_t in_use() const;

 private:
  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t used_ = 0;  // guarded by mutex_
};

// The process's budget of DECODE_PIXEL_BUDGET pixels.
PixelBudget& decode_pixel_budget();

// A share taken from a budget, given back when the share goes. Move-only.
class PixelShare {
 public:
  PixelShare() = default;
  // Takes `pixels` from `budget`, waiting up to `wait_s`. Throws DecodeBusy with `busy` as its
  // message when they did not come free in time.
  PixelShare(PixelBudget& budget, std::uint64_t pixels, double wait_s, const std::string& busy);
  PixelShare(PixelShare&& other) noexcept;
  PixelShare& operator=(PixelShare&& other) noexcept;
  PixelShare(const PixelShare&) = delete;
  PixelShare& operator=(const PixelShare&) = delete;
  ~PixelShare();

 private:
  PixelBudget* budget_ = nullptr;  // null: holds nothing
  std::uint64_t pixels_ = 0;
};

}  // namespace ostra::utils
