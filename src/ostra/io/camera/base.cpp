/*
 * Implements the shared camera driver code, the hand-over of one frame from a waiting trigger to
 * the next grab, and a file reader that works on an open descriptor. wait_frame() parks what
 * receive() returned in pending_, and grab_frame() empties that slot before it calls receive()
 * itself. The mutex guards only the slot and is released during receive(), so a long wait does not
 * hold up clear_pending().
 */
#include "ostra/io/camera/base.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostra::io {

std::string_view to_string(TriggerMode mode) {
  switch (mode) {
    case TriggerMode::CONTINUOUS: return "CONTINUOUS";
    case TriggerMode::SOFTWARE: return "SOFTWARE";
    case TriggerMode::HARDWARE: return "HARDWARE";
  }
  return "UNKNOWN";
}

CameraDriver::CameraDriver(Json params) : params(std::move(params)) {}

CameraDriver::~CameraDriver() = default;

std::optional<cv::Mat> CameraDriver::grab() {
  auto frame = grab_frame();
  if (!frame) return std::nullopt;
  // Only the image survives: metadata and receipt are dropped here, so delivered() is not called
  // for a frame taken this way.
  return std::move(frame->image);
}

void CameraDriver::set_trigger_mode(TriggerMode mode) {
  throw CameraError(name() + ": this camera has no trigger mode (asked for " +
                    std::string(to_string(mode)) +
                    "). Use a GenICam camera (driver harvester) for a hardware or software trigger.");
}

std::optional<Frame> TriggerCoupledCamera::grab_frame() {
  {
    std::lock_guard lock(pending_mutex_);
    if (pending_) {
      std::optional<Frame> out = std::move(pending_);
      // A moved-from optional still holds a value; without this reset the next grab would return a
      // hollow frame.
      pending_.reset();
      return out;
    }
  }
  return receive(params.get_float("timeout_s", 5.0));
}

bool TriggerCoupledCamera::wait_frame(double timeout_s) {
  {
    std::lock_guard lock(pending_mutex_);
    if (pending_) return true;
  }
  auto frame = receive(timeout_s);
  if (!frame) return false;
  std::lock_guard lock(pending_mutex_);
  pending_ = std::move(frame);
  return true;
}

void TriggerCoupledCamera::clear_pending() {
  std::lock_guard lock(pending_mutex_);
  pending_.reset();
}

namespace detail {

std::string read_file_bytes(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come. The type is
  // checked on the open descriptor, so a name swapped after a listing cannot slip through.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  // Closes the descriptor on every exit, including the throws below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category());
  // Tested before the regular-file check so that a folder reports EISDIR, not NotARegularFile.
  if (S_ISDIR(st.st_mode)) throw std::system_error(EISDIR, std::generic_category());
  if (!S_ISREG(st.st_mode)) throw NotARegularFile();
  // Plain blocking reads from here: some network file systems honour the flag for files.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string out;
  // The size is only a reservation hint; the loop reads until end of file, so a file that has
  // grown since is read on.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any byte was read, so retrying loses nothing.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace detail

}  // namespace ostra::io
