// The three runner-cache probes the status endpoint reads to tell which execution provider
// open inference sessions really use: one fixed slot per model runner (the DINOv2 backbone,
// the D-FINE detector, the CRANE runner), filled by the runner's own area when the built-in
// modules are loaded, so no runner depends on the server and the server names no runner.
// Any thread may set or read the slots at any time.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace ostra::inspection {

// The slots, in the order the status endpoint asks them.
enum class ProbeSlot { backbone = 0, detector = 1, crane = 2 };
inline constexpr std::size_t PROBE_SLOTS = 3;

// Answers the `provider` of every runner in the runner's cache, in the order the runners
// entered it (empty texts included). It must never wait for a model load in progress and never
// load anything. It may throw: the caller passes over a probe that fails.
using ProviderProbe = std::function<std::vector<std::string>()>;

// Fills (or, with an empty function, empties) one slot.
void set_provider_probe(ProbeSlot slot, ProviderProbe probe);

// A copy of the three slots in slot order; an empty function is a slot nobody filled.
std::array<ProviderProbe, PROBE_SLOTS> provider_probes();

}  // namespace ostra::inspection
