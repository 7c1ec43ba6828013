// DropFolderCamera: turns image files that other equipment drops into a folder into frames.
// A PushCamera: its receive thread scans the folder, waits until a file is complete under the
// agreed readiness policy, decodes it, emits it and then moves, deletes or keeps it.
// open/grab/close from one caller thread; the hooks run on the receive thread as PushCamera
// describes. `params` may be changed while open and takes effect at the next use of each key.
//
// Settings (read where used; option words compared in lower case):
//   path                folder to watch (required; a relative path counts from the working folder)
//   after               "move" (default) | "delete" | any other word keeps the file
//   processed_dir       where "move" puts consumed files; default "_processed" inside `path`;
//                       must not be the watched folder itself
//   extensions          list of accepted suffixes ("PNG", "png" and ".png" alike); missing or
//                       empty: .png .jpg .jpeg .bmp .tif .tiff; a single text is one suffix
//   ready_policy        "stable" (default, and any unknown word) | "sentinel" | "none"
//   stable_ms           how long the size must stay unchanged and non-zero (default 300)
//   sentinel_ext        marker suffix appended to the whole file name (default ".done":
//                       a.png waits for a.png.done); the marker is removed with its file
//   poll_ms             idle wait between passes, at least 10 ms (default 100; read at open)
//   max_decode_retries  failed read/decode attempts before a file is excluded (default 3)
//   max_queue, timeout_s  frame queue depth and grab wait (PushCamera)
// Frame metadata: {"source_file": name, "source_path": path text (folder as configured / name)}.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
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
  void dispose(const std::filesystem::path& path);
  std::filesystem::path processed_dir_for_move();

  // Touched by prepare/release only while no receive thread runs, else by that thread only.
  std::optional<std::filesystem::path> folder_;
  std::optional<std::filesystem::path> processed_dir_;
  std::set<std::string> seen_;  // kept, excluded, or failed to dispose: never tried again
  std::map<std::string, std::pair<std::uintmax_t, Clock::time_point>> sizes_;  // stable policy
  std::map<std::string, long long> decode_fails_;
};

}  // namespace ostra::io
