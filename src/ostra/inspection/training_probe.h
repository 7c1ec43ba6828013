// Whether a VAZUD training is running, as the inspection side needs to know it: while one runs,
// inspection checks the GPU memory guard before inferring. The training jobs' area fills the
// slot when it is loaded, so the inspection service never depends on that area. Any thread may
// set or read the slot at any time.
#pragma once

#include <functional>

namespace ostra::inspection {

// Answers whether any training job is running. It may throw: the caller then counts no
// training as running.
using TrainingProbe = std::function<bool()>;

// Fills (or, with an empty function, empties) the slot.
void set_training_probe(TrainingProbe probe);

// The probe's answer; false when the slot is empty or the probe throws. Never throws.
bool training_running() noexcept;

}  // namespace ostra::inspection
