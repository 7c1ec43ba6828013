// DropFolderCamera: turns image files that other equipment drops into a folder into frames.
// A PushCamera: its receive thread scans the folder, waits until a file is complete under the
// agreed readiness policy, decodes it and emits it with a receipt (FrameReceipt). The file is
// moved, deleted or kept only when that receipt says the frame's result was delivered (the
// engine: every sink had it; a capture: the picture is written). Until then the file stays
// where it is and is not read again while the camera is open; frames still queued at close,
// and frames whose receipt never came, leave their files in the folder for the next run (one
// info line at close says how many queued frames were left). So a crash between inspection
// and disposal leaves the file in place and it is inspected again at the next run: a
// duplicate result rather than a lost one.
// open/grab/close from one caller thread; the hooks run on the receive thread as PushCamera
// describes; a receipt may be answered from any thread. `params` may be changed while open and
// takes effect at the next use of each key (`after`, `processed_dir` and `sentinel_ext` as
// they were when the frame was emitted).
//
// Settings (read where used; option words compared in lower case):
//   path                folder to watch (required; a relative path counts from the working folder)
//   after               "move" (default) | "delete" | any other word keeps the file
//   processed_dir       where "move" puts consumed files; default "_processed" inside `path`;
//                       must not be the watched folder itself
//   extensions          list of accepted suffixes ("PNG", "png" and ".png" alike); missing or
//                       empty: .png .jpg .jpeg .bmp .tif .tiff .pbm .pgm .ppm .pnm; a single
//                       text is one suffix
//   ready_policy        "stable" (default, and any unknown word) | "sentinel" | "none"
//   stable_ms           how long the size must stay unchanged and non-zero (default 300)
//   sentinel_ext        marker suffix appended to the whole file name (default ".done":
//                       a.png waits for a.png.done); the marker is removed with its file
//   poll_ms             idle wait between passes, at least 10 ms (default 100; read at open)
//   max_decode_retries  failed read/decode attempts before a file is excluded (default 3)
//   max_queue, timeout_s  frame queue depth and grab wait (PushCamera)
// Frame metadata: {"source_file": name, "source_path": path text (folder as configured / name)}.
// grab() while the folder cannot be listed (gone, share down) and no frame is queued throws
// CameraError "DropFolderCamera: cannot list the drop folder: <error>" instead of answering
// no frame; frames flow again by themselves once the folder is back.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ostra/io/camera/push.h"

namespace ostra::io {

class DropFolderCamera : public PushCamera {
 public:
  explicit DropFolderCamera(Json params = nullptr);
  ~DropFolderCamera() override;

  std::string name() const override { return "DropFolderCamera"; }
  bool recovers_by_itself() const override { return true; }

  std::optional<Frame> grab_frame() override;

  // What the receipts of emitted frames share with the camera; opaque outside drop_folder.cpp.
  struct Ledger;

  // (open, grab, close are PushCamera's.) open() throws CameraError
  // "DropFolderCamera: 'path' parameter is required", "DropFolderCamera: drop folder not
  // found: <path>", or the refusal of a processed_dir that is the watched folder; the
  // file-system error of creating the processed folder passes unchanged; a setting that does
  // not convert (poll_ms, stable_ms, max_decode_retries, extensions, sentinel_ext) is refused
  // at open with ValueError/TypeError.

 protected:
  void prepare() override;
  void receive_loop() override;
  void release() override;

  // The read seam: reads a whole file. Throws std::system_error with the errno (a permission
  // error means "locked by its writer, try again later"). Tests replace it.
  virtual std::string read_bytes(const std::filesystem::path& path);

 private:
  using Clock = std::chrono::steady_clock;

  std::string after_word() const;
  std::set<std::string> extensions() const;
  std::string sentinel_ext() const;
  std::vector<std::filesystem::path> scan();
  bool is_ready(const std::filesystem::path& path);
  bool consume(const std::filesystem::path& path);
  bool decode_failed(const std::filesystem::path& path, const std::string& reason);
  std::filesystem::path processed_dir_for_move();

  // Touched by prepare/release only while no receive thread runs, else by that thread only.
  std::optional<std::filesystem::path> folder_;
  std::optional<std::filesystem::path> processed_dir_;
  std::set<std::string> seen_;  // kept, excluded, or failed to dispose: never tried again
  std::map<std::string, std::pair<std::uintmax_t, Clock::time_point>> sizes_;  // stable policy
  std::map<std::string, long long> decode_fails_;
  std::size_t interrupted_ = 0;     // frames read whose emit a stop cut short
  std::shared_ptr<Ledger> ledger_;  // replaced at every prepare; receipts keep theirs

  mutable std::mutex listing_mutex_;
  std::optional<std::string> listing_error_;  // guarded: why the last pass could not list
};

}  // namespace ostra::io
