// One frame from a camera that nothing else is using: open, one grab, close. The road shared
// by the server's capture route and `ostra io capture`. Call from one thread per camera.
#pragma once

#include <optional>

#include <opencv2/core.hpp>

#include "ostra/io/camera/base.h"

namespace ostra::io {

// Opens `camera`, grabs one frame and closes it again on every way out (a failing close after
// a grab is logged, not raised). Returns the frame, or none when no frame arrived within the
// driver's wait. When the frame carries a receipt, the caller answers it once the picture is
// kept (written or sent): a drop-folder file is disposed of only then. Throws what open and
// grab throw (CameraError for device faults).
std::optional<Frame> capture_frame(CameraDriver& camera);

}  // namespace ostra::io
