// One frame from a camera that nothing else is using: open, one grab, close. The road shared
// by the server's capture route and `ostra io capture`. Call from one thread per camera.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "ostra/core/json.h"
#include "ostra/io/camera/base.h"

namespace ostra::io {

// Opens `camera`, grabs one frame and closes it again on every way out (a failing close after
// a grab is logged, not raised). Returns the frame, or none when no frame arrived within the
// driver's wait. When the frame carries a receipt, the caller answers it once the picture is
// kept (written or sent): a drop-folder file is disposed of only then. Throws what open and
// grab throw (CameraError for device faults). `after_open`, when given, runs between the open
// and the grab; what it throws is thrown as the grab's.
std::optional<Frame> capture_frame(CameraDriver& camera, const std::function<void()>& after_open = {});

// Successive captures, each from a camera opened afresh: a folder replay (which starts from its
// first file at every open) goes on from the file the previous capture of the same set-up
// showed, wrapping at the end as a run's replay does; a file that could not be read is passed
// over by the next capture. Another set-up, another kind of camera, a failed open or a folder
// that ran out (loop false) starts over at the first file. Only a file name is kept between
// captures: no camera stays open, so nothing a run needs is ever held. Any thread; captures
// through one sequence run one at a time.
class CaptureSequence {
 public:
  // capture_frame(camera), `camera` being built (unopened) from `setup`, the camera section it
  // is compared by. Throws what capture_frame throws.
  std::optional<Frame> capture(CameraDriver& camera, const Json& setup);

 private:
  std::mutex mutex_;
  Json setup_;        // guarded by mutex_: the set-up of the last replay capture
  std::string last_;  // guarded by mutex_: the file it showed; empty: start at the first
};

}  // namespace ostra::io
