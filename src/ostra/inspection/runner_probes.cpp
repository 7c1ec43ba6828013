#include "ostra/inspection/runner_probes.h"

#include <mutex>

namespace ostra::inspection {

namespace {

struct Slots {
  std::mutex mutex;
  std::array<ProviderProbe, PROBE_SLOTS> probes;
};

// Never destroyed: a request worker may read the slots while the process exits.
Slots& slots() {
  static auto* s = new Slots;
  return *s;
}

}  // namespace

void set_provider_probe(ProbeSlot slot, ProviderProbe probe) {
  auto& s = slots();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.probes[static_cast<std::size_t>(slot)] = std::move(probe);
}

std::array<ProviderProbe, PROBE_SLOTS> provider_probes() {
  auto& s = slots();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.probes;
}

}  // namespace ostra::inspection
