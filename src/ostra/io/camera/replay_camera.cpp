/*
 * Serves the images of a folder from a name list taken once at open(), with an index to the next
 * file. Each grab advances the index, reads the file's bytes and decodes them, so files are opened
 * one at a time and may have vanished since the listing. resume_after() moves the index by binary
 * search and therefore depends on the sort order that open() sets up.
 */
#include "ostra/io/camera/replay_camera.h"

#include <algorithm>
#include <array>
#include <exception>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

#include "ostra/core/errors.h"
#include "ostra/core/printable.h"
#include "ostra/utils/imaging.h"

namespace ostra::io {
namespace fs = std::filesystem;
namespace {

// The accepted suffixes, lower case with their dot.
constexpr std::array<std::string_view, 10> EXTS = {".png", ".jpg", ".jpeg", ".bmp", ".tif",
                                                   ".tiff", ".pbm", ".pgm", ".ppm", ".pnm"};

// The suffix as the camera understands it: from the last dot on; a name whose only dot is its
// first character has none.
std::string lower_suffix(const std::string& name) {
  // "A.TIFF" gives ".tiff" and "a.b.png" gives ".png", while ".png" alone gives an empty string,
  // which matches no accepted suffix. Only ASCII letters are lowered, so the locale has no
  // influence.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string s = name.substr(dot);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

ReplayCamera::ReplayCamera(Json params) : CameraDriver(std::move(params)) {}

void ReplayCamera::open() {
  const auto raw = params.get("path");
  if (!raw || !truthy(*raw)) throw CameraError("ReplayCamera: 'path' parameter is required");
  const fs::path folder(to_text(*raw));
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    throw CameraError("ReplayCamera: folder not found: " + folder.string());
  }
  // Collected in a local list, so a throw further down leaves the members of an already open
  // camera as they were.
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {  // a listing error passes unchanged
    const std::string fname = entry.path().filename().string();
    const std::string suffix = lower_suffix(fname);
    if (std::find(EXTS.begin(), EXTS.end(), suffix) != EXTS.end()) {
      found.push_back(folder / fname);
    }
  }
  // Directory iteration has no specified order. The comparison must stay the same as the one in
  // resume_after(), whose search needs a list sorted that way.
  std::sort(found.begin(), found.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  if (found.empty()) throw CameraError("ReplayCamera: no images in " + folder.string());
  files_ = std::move(found);
  idx_ = 0;
  last_name_.clear();
  opened_ = true;
}

std::optional<Frame> ReplayCamera::grab_frame() {
  if (!opened_) throw CameraError("ReplayCamera: call open() first");
  const bool loop = params.get_bool("loop", true);
  // The end is noticed at the grab after the last file: with 3 files the index stands at 3 after
  // the third grab, and the fourth wraps to 0 or throws. Wrapping to 0 is valid because open()
  // refuses an empty list. Without looping the index stays put, so further grabs throw again.
  if (idx_ >= files_.size()) {
    if (!loop) throw CameraError("ReplayCamera: ran out of images (loop=False)");
    idx_ = 0;
  }
  const fs::path path = files_[idx_++];
  last_name_ = path.filename().string();
  cv::Mat image;
  try {
    const std::string bytes = detail::read_file_bytes(path);
    // An empty file counts as a failed read, as it always did.
    if (bytes.empty()) throw RuntimeError("the file is empty");
    // A ValueError leaves the image empty and so ends as a decode failure; other standard
    // exceptions reach the outer handler and are reported as a failed read.
    try {
      image = utils::decode_image(bytes);
    } catch (const ValueError&) {
      // Not a picture we read: reported as a failed decode below.
    }
  } catch (const std::exception& e) {
    std::throw_with_nested(
        CameraError("ReplayCamera: read failed: " + printable(path.string()) + " (" + e.what() + ")"));
  }
  if (image.empty()) {
    throw CameraError("ReplayCamera: decode failed (corrupt or unsupported format?): " +
                      printable(path.string()));
  }
  return Frame{std::move(image), Json::object()};
}

void ReplayCamera::resume_after(const std::string& name) {
  if (!opened_) throw CameraError("ReplayCamera: call open() first");
  // The name need not be in the list: with a.png and c.png, "b.png" gives index 1 (c.png), and
  // "c.png" gives 2, which is past the end.
  const auto next = std::upper_bound(files_.begin(), files_.end(), name, [](const std::string& n, const fs::path& f) {
    return n < f.filename().native();
  });
  idx_ = static_cast<std::size_t>(next - files_.begin());
}

void ReplayCamera::close() {
  opened_ = false;
  files_.clear();
  idx_ = 0;
}

}  // namespace ostra::io
