/*
 * Turns the settings into an OpenCV video capture, on a numbered device or a stream address, and
 * hands out its frames as 8-bit-style BGR images only in the sense of channel count: grey and
 * four-channel frames become three-channel. Opening resolves source, back end and timeouts first,
 * so a bad value among them is refused before any device is touched. The finished capture is then
 * stored for grabbing until close() drops it. Error texts that quote an address pass it through
 * the password mask.
 */
#include "ostra/io/camera/stream_camera.h"

#include <array>
#include <limits>
#include <utility>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

namespace ostra::io {
namespace {

// Address beginnings that mark a text device_index as a stream.
constexpr std::array<std::string_view, 7> URL_SCHEMES = {"rtsp://", "rtsps://", "http://", "https://",
                                                        "rtmp://", "udp://",   "tcp://"};

struct Backend {
  std::string_view name;
  int id;
};
// In the order the refusal lists them.
constexpr std::array<Backend, 6> BACKENDS = {{{"any", cv::CAP_ANY},
                                              {"ffmpeg", cv::CAP_FFMPEG},
                                              {"dshow", cv::CAP_DSHOW},
                                              {"msmf", cv::CAP_MSMF},
                                              {"v4l2", cv::CAP_V4L2},
                                              {"gstreamer", cv::CAP_GSTREAMER}}};

// Range-checks before narrowing, so 2147483648 raises ValueError instead of wrapping to a negative
// int.
int to_device_int(const Json& v, std::string_view key) {
  const long long n = to_int(v, key);
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
    throw ValueError("setting '" + std::string(key) + "' is out of range: " + std::to_string(n));
  }
  return static_cast<int>(n);
}

std::string shown(const StreamCamera::Source& src) {
  if (const int* n = std::get_if<int>(&src)) return "장치 '" + std::to_string(*n) + "'";
  return "스트림 '" + detail::mask_password(std::get<std::string>(src)) + "'";
}

}  // namespace

namespace detail {

std::string mask_password(const std::string& text) {
  const auto scheme = text.find("://");
  if (scheme == std::string::npos) return text;
  const auto start = scheme + 3;
  auto end = text.find_first_of("/?#", start);
  if (end == std::string::npos) end = text.size();
  // Searching backwards from the end of the host part ignores an "@" in the path or query, and
  // taking the last one hides a password that itself contains "@".
  const auto at = text.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return text;
  const auto colon = text.find(':', start);
  if (colon == std::string::npos || colon > at) return text;
  return text.substr(0, colon + 1) + "***" + text.substr(at);
}

}  // namespace detail

StreamCamera::StreamCamera(Json params) : CameraDriver(std::move(params)) {}

StreamCamera::~StreamCamera() { close(); }

StreamCamera::Source StreamCamera::source() const {
  // A truthy url wins over device_index and is taken without a scheme check.
  if (auto url = params.get("url"); url && truthy(*url)) return to_text(*url);
  const Json dev = params.get("device_index", 0);
  if (dev.is_string()) {
    const std::string& s = dev.get_ref<const std::string&>();
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    auto e = s.find_last_not_of(" \t\r\n\f\v");
    const std::string trimmed = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    // Only plain digits count as a device number: " 1 " selects device 1, while the text "-1"
    // falls through to the scheme test and is refused.
    bool digits = !trimmed.empty();
    for (char c : trimmed) digits = digits && c >= '0' && c <= '9';
    if (digits) return to_device_int(Json(trimmed), "device_index");
    const std::string low = to_word(dev);
    for (auto scheme : URL_SCHEMES) {
      if (low.rfind(scheme, 0) == 0) return s;
    }
    throw CameraError("StreamCamera: unknown source '" + detail::mask_password(s) +
                      "'. Use a device number (0, 1, ...) or an rtsp:// or http:// address.");
  }
  return to_device_int(dev, "device_index");
}

int StreamCamera::api_preference() const {
  const std::string name = params.get_word("backend", "any");
  std::string known;
  for (const auto& b : BACKENDS) {
    // The list of names grows as the search passes them, so it is complete only when nothing
    // matched and the refusal needs it.
    if (b.name == name) return b.id;
    known += (known.empty() ? "'" : ", '") + std::string(b.name) + "'";
  }
  throw CameraError("StreamCamera: unknown backend='" + name + "'. known: [" + known + "]");
}

// Builds the flat property, value, property, value list that VideoCapture::open takes; a read
// timeout of 5000 alone gives two elements. These go in with the open call because a timeout set
// afterwards could not bound the opening itself.
std::vector<int> StreamCamera::open_params() const {
  std::vector<int> out;
  if (auto v = params.get("open_timeout_ms")) {
    out.push_back(cv::CAP_PROP_OPEN_TIMEOUT_MSEC);
    out.push_back(to_device_int(*v, "open_timeout_ms"));
  }
  if (auto v = params.get("read_timeout_ms")) {
    out.push_back(cv::CAP_PROP_READ_TIMEOUT_MSEC);
    out.push_back(to_device_int(*v, "read_timeout_ms"));
  }
  return out;
}

void StreamCamera::open() {
  const Source src = source();
  const int api = api_preference();
  const std::vector<int> props = open_params();

  // Works on a local capture, so an exception anywhere before the final move leaves an earlier
  // capture and opened_ as they were.
  auto cap = std::make_unique<cv::VideoCapture>();
  bool ok = false;
  try {
    if (const int* n = std::get_if<int>(&src)) {
      ok = props.empty() ? cap->open(*n, api) : cap->open(*n, api, props);
    } else {
      const std::string& url = std::get<std::string>(src);
      ok = props.empty() ? cap->open(url, api) : cap->open(url, api, props);
    }
  } catch (const cv::Exception&) {
    std::throw_with_nested(CameraError("StreamCamera: failed to open " + shown(src)));
  }
  // OpenCV normally reports a failed open by returning false, so this case is checked besides the
  // exception.
  if (!ok || !cap->isOpened()) throw CameraError("StreamCamera: failed to open " + shown(src));

  // A refused property is not a failure: the back end keeps its own value.
  cap->set(cv::CAP_PROP_BUFFERSIZE, to_device_int(params.get("buffer_size", 1), "buffer_size"));
  if (auto w = params.get("width")) cap->set(cv::CAP_PROP_FRAME_WIDTH, to_device_int(*w, "width"));
  if (auto h = params.get("height")) cap->set(cv::CAP_PROP_FRAME_HEIGHT, to_device_int(*h, "height"));

  cap_ = std::move(cap);  // releases the capture of an earlier open
  opened_ = true;
}

// A failed read throws but leaves the capture open, so the caller may grab again or reopen.
std::optional<Frame> StreamCamera::grab_frame() {
  if (!opened_ || !cap_) throw CameraError("StreamCamera: call open() first");
  cv::Mat frame;
  bool ok = false;
  try {
    ok = cap_->read(frame);
  } catch (const cv::Exception&) {
    ok = false;
  }
  if (!ok || frame.empty()) {
    throw CameraError("StreamCamera: frame read failed (device disconnected or stream dropped?)");
  }
  if (frame.channels() == 1) {
    // The channel count changes, so cvtColor allocates a new buffer and the result no longer
    // shares the back end's memory.
    cv::cvtColor(frame, frame, cv::COLOR_GRAY2BGR);
  } else if (frame.channels() == 4) {
    cv::cvtColor(frame, frame, cv::COLOR_BGRA2BGR);
  } else if (!frame.u) {
    frame = frame.clone();  // a view into the back end's buffer: take a copy we own
  }
  return Frame{std::move(frame), Json::object()};
}

void StreamCamera::close() {
  if (cap_) {
    // Swallowing errors here matters because the destructor also calls close().
    try {
      cap_->release();
    } catch (...) {
    }
    cap_.reset();
  }
  opened_ = false;
}

}  // namespace ostra::io
