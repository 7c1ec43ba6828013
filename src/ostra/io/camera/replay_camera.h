// ReplayCamera: replays the image files of one folder in a fixed order, one image per grab,
// for development and for reproducing a case without a camera. No thread, no lock, never
// waits. Used by one caller at a time.
//
// Settings: `path` (the folder, required, used unchanged), `loop` (truthiness, default true;
// read at every grab).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "ostra/io/camera/base.h"

namespace ostra::io {

class ReplayCamera : public CameraDriver {
 public:
  explicit ReplayCamera(Json params = nullptr);

  std::string name() const override { return "ReplayCamera"; }
  bool recovers_by_itself() const override { return true; }  // a folder that comes back is read again

  // Lists the folder once (one level; entries whose lower-cased suffix is .png .jpg .jpeg .bmp
  // .tif .tiff .pbm .pgm .ppm .pnm, whatever their kind) and sorts the names by byte order (img10 before img2,
  // upper case before lower case). Throws CameraError "ReplayCamera: 'path' parameter is
  // required" / "ReplayCamera: folder not found: <path>" / "ReplayCamera: no images in <path>".
  // A file-system error while listing passes unchanged (std::filesystem::filesystem_error).
  // A failed open changes nothing; an open on an open camera starts again from the first file.
  void open() override;

  // The next image as 8-bit BGR (grey widened, alpha dropped, 16 bits reduced), with empty
  // metadata; never nullopt. The position moves on before the file is read, so a bad file is
  // passed over by the next grab. Throws CameraError: "ReplayCamera: call open() first",
  // "ReplayCamera: ran out of images (loop=False)", "ReplayCamera: read failed: <path> (<why>)"
  // (the error nested), "ReplayCamera: decode failed (corrupt or unsupported format?): <path>".
  std::optional<Frame> grab_frame() override;

  // Forgets the list. Never throws.
  void close() override;

  // The list made by the last successful open (empty when closed).
  const std::vector<std::filesystem::path>& files() const { return files_; }

  // On an open camera: the next grab reads the first listed file whose name sorts after `name`
  // (the list's byte order); when none does, the next grab is past the end (it wraps to the
  // first file, or runs out with loop false). So a camera opened afresh can go on where an
  // earlier one stopped, whatever was added to or taken from the folder meanwhile.
  // Throws CameraError "ReplayCamera: call open() first" when closed.
  void resume_after(const std::string& name);

  // The file name (no folder) the last grab read, also when it could not be decoded; empty
  // before the first grab. Kept after close, until the next open.
  const std::string& last_name() const { return last_name_; }

 private:
  std::vector<std::filesystem::path> files_;
  std::size_t idx_ = 0;
  std::string last_name_;
};

}  // namespace ostra::io
