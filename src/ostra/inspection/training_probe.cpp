#include "ostra/inspection/training_probe.h"

#include <mutex>

namespace ostra::inspection {

namespace {

struct Slot {
  std::mutex mutex;
  TrainingProbe probe;
};

// Never destroyed: the run loop may inspect while the process exits.
Slot& slot() {
  static auto* s = new Slot;
  return *s;
}

}  // namespace

void set_training_probe(TrainingProbe probe) {
  auto& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.probe = std::move(probe);
}

bool training_running() noexcept {
  TrainingProbe probe;
  {
    auto& s = slot();
    std::lock_guard<std::mutex> lock(s.mutex);
    probe = s.probe;
  }
  if (!probe) return false;
  try {
    return probe();
  } catch (...) {
    return false;
  }
}

}  // namespace ostra::inspection
