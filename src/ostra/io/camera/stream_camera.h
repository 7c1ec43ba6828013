// StreamCamera: frames from a local video device (by number) or a network stream (RTSP, HTTP,
// ...) through OpenCV's VideoCapture. No thread, no lock: used by one caller at a time, and
// open/grab block that caller while OpenCV connects or waits for a frame.
//
// Settings: `url` (stream address; when set it wins over device_index), `device_index`
// (number, digit text, or a text starting with rtsp:// rtsps:// http:// https:// rtmp://
// udp:// tcp:// in any case; default 0), `backend` (any | ffmpeg | dshow | msmf | v4l2 |
// gstreamer, any case; default any), `open_timeout_ms` / `read_timeout_ms` (given to the
// capture when it is made, so a wrong address fails within them), `buffer_size` (default 1:
// recent frames, not queued ones), `width` / `height` (asked of local devices).
// Every message that shows a source masks the password of its user information.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "ostra/io/camera/base.h"

namespace cv {
class VideoCapture;
}

namespace ostra::io {

class StreamCamera : public CameraDriver {
 public:
  // A device number or a stream address.
  using Source = std::variant<int, std::string>;

  explicit StreamCamera(Json params = nullptr);
  ~StreamCamera() override;

  std::string name() const override { return "StreamCamera"; }

  // The capture source. Throws CameraError "StreamCamera: unknown source '<value>'. Use a
  // device number (0, 1, ...) or an rtsp:// or http:// address." for a text that is neither
  // digits nor an address; ValueError/TypeError for a device number that does not convert.
  Source source() const;

  // OpenCV's back-end id for `backend`. Throws CameraError "StreamCamera: unknown
  // backend='<name>'. known: ['any', 'ffmpeg', 'dshow', 'msmf', 'v4l2', 'gstreamer']".
  int api_preference() const;

  // The property list given to the capture's constructor: empty, or open and/or read
  // timeout pairs (open timeout first). A present value of 0 is passed as 0.
  std::vector<int> open_params() const;

  // Makes and configures the capture. Throws the errors above, then CameraError
  // "StreamCamera: failed to open 스트림 '<address>'" (stream) or "... 장치 '<n>'" (device);
  // ValueError/TypeError for a buffer_size/width/height that does not convert. A failed open
  // changes nothing (an open camera keeps its capture); a successful one replaces the old one.
  void open() override;

  // The next frame, 8-bit BGR, owned by the caller; never nullopt. Throws CameraError
  // "StreamCamera: call open() first" or "StreamCamera: frame read failed (device
  // disconnected or stream dropped?)"; after a failed read the camera stays open.
  std::optional<Frame> grab_frame() override;

  // Releases the capture. Never throws.
  void close() override;

 private:
  std::unique_ptr<cv::VideoCapture> cap_;
};

namespace detail {
// `text` with the password of an address's user information replaced by "***"
// ("rtsp://admin:***@10.0.0.5/stream"); anything else unchanged.
std::string mask_password(const std::string& text);
}  // namespace detail

}  // namespace ostra::io
