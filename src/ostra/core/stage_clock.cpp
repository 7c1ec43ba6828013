/*
 * Holds the one process-wide listener that each Timer reads at construction, and gives stages
 * their fixed names.
 */
#include "ostra/core/stage_clock.h"

namespace ostra::stages {

namespace detail {
std::atomic<Listener> g_listener{nullptr};
}

const char* name(Stage s) noexcept {
  switch (s) {
    case Stage::preprocess: return "preprocess";
    case Stage::backbone: return "backbone";
    case Stage::features: return "features";
    case Stage::search: return "search";
    case Stage::map: return "map";
    case Stage::overlay: return "overlay";
    case Stage::delivery: return "delivery";
  }
  return "?";
}

// Relaxed order passes on the pointer alone: data the listener reads gets no ordering from this
// store.
void set_listener(Listener listener) noexcept { detail::g_listener.store(listener, std::memory_order_relaxed); }

}  // namespace ostra::stages
