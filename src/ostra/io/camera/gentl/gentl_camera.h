// GentlCamera: the camera driver for industrial cameras that speak GenICam over GenTL (driver
// key "harvester"). At every open it registers every GenTL producer that discovery finds,
// lists their devices, picks one by the `params` filters, opens it with the strongest
// privilege the device grants, writes the settings of `params` and the trigger mode to its
// node map and starts acquisition; frames come from the base's receive hook, so a coupled
// trigger (the hardware trigger) can wait on the camera itself. Logger "ostra.camera.harvester".
// Threads: open, close and set_trigger_mode come from the camera's owner; receive (through
// grab_frame / wait_frame) from one acquisition thread at a time, serialised by the camera's
// fetch lock; close may run while a receive waits on another thread: it wakes that receive,
// which then returns no frame. Openings and device listings are serialised process-wide.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostra/core/json.h"
#include "ostra/io/camera/base.h"
#include "ostra/io/camera/gentl/facets.h"
#include "ostra/io/camera/gentl/node_map.h"

namespace ostra::io::gentl {

class Consumer;
class Acquirer;
class DeviceInfo;

namespace detail {

// A `params` key and the node names it may be written to, tried in this order.
struct ConvenienceRow {
  std::string_view key;
  std::array<std::string_view, 3> candidates;
  std::size_t count;
  constexpr auto begin() const { return candidates.begin(); }
  constexpr auto end() const { return candidates.begin() + count; }
};

inline constexpr std::array<ConvenienceRow, 8> CONVENIENCE_NODES{{
    {"width", {"Width"}, 1},
    {"height", {"Height"}, 1},
    {"offset_x", {"OffsetX"}, 1},
    {"offset_y", {"OffsetY"}, 1},
    {"pixel_format", {"PixelFormat"}, 1},
    {"exposure_us", {"ExposureTime", "ExposureTimeAbs", "ExposureTimeRaw"}, 3},
    // The raw node before the absolute one: the reverse of the exposure row.
    {"gain", {"Gain", "GainRaw", "GainAbs"}, 3},
    {"fps", {"AcquisitionFrameRate", "AcquisitionFrameRateAbs"}, 2},
}};

// One write that must come before a manual value: a boolean true, or an enumeration entry.
struct PrerequisiteWrite {
  std::string_view node;
  bool is_entry;           // false: the boolean true
  std::string_view entry;  // the entry name when is_entry
};

// A target node and the writes that precede a manual value on it, in order. While an
// automatic mode is on, or the frame-rate enable off, cameras treat the manual node as
// read-only or ignore the value without an error.
struct PrerequisiteRow {
  std::string_view target;
  std::array<PrerequisiteWrite, 3> writes;
  std::size_t count;
  constexpr auto begin() const { return writes.begin(); }
  constexpr auto end() const { return writes.begin() + count; }
};

inline constexpr PrerequisiteWrite ENABLED_TRUE{"AcquisitionFrameRateEnabled", false, {}};
inline constexpr PrerequisiteWrite ENABLE_TRUE{"AcquisitionFrameRateEnable", false, {}};
inline constexpr PrerequisiteWrite RATE_AUTO_OFF{"AcquisitionFrameRateAuto", true, "Off"};
inline constexpr PrerequisiteWrite EXPOSURE_AUTO_OFF{"ExposureAuto", true, "Off"};
inline constexpr PrerequisiteWrite GAIN_AUTO_OFF{"GainAuto", true, "Off"};

inline constexpr std::array<PrerequisiteRow, 8> PREREQUISITES{{
    {"AcquisitionFrameRate", {ENABLED_TRUE, ENABLE_TRUE, RATE_AUTO_OFF}, 3},
    {"AcquisitionFrameRateAbs", {ENABLED_TRUE, RATE_AUTO_OFF}, 2},
    {"ExposureTime", {EXPOSURE_AUTO_OFF}, 1},
    {"ExposureTimeAbs", {EXPOSURE_AUTO_OFF}, 1},
    {"ExposureTimeRaw", {EXPOSURE_AUTO_OFF}, 1},
    {"Gain", {GAIN_AUTO_OFF}, 1},
    {"GainRaw", {GAIN_AUTO_OFF}, 1},
    {"GainAbs", {GAIN_AUTO_OFF}, 1},
}};

// Trigger-selector candidates, tried in this order: cameras differ (some offer only
// ExposureStart and ExposureActive).
inline constexpr std::array<std::string_view, 4> TRIGGER_SELECTORS{"FrameStart", "ExposureStart",
                                                                   "AcquisitionStart", "ExposureActive"};

// Device-ownership privileges, strongest first.
inline constexpr std::array<std::string_view, 3> PRIVILEGES{"exclusive", "control", "read_only"};

// Whether a GenTL error code means the device is gone (unplugged, powered off, link down):
// invalid handle, I/O error, an abort nobody asked for, not available.
bool means_device_gone(std::int32_t code);

// Whether a fetch failure is a time-out: "timeout" in the lower-cased type name (a GenTL
// error's kind), or "timeout" or "timed out" in the lower-cased message.
bool is_timeout(std::string_view type_name, std::string_view message);

// The type name of an error as the tests on refusals and time-outs read it: a GenTL error's
// kind ("AccessDeniedException"), else the demangled C++ type name.
std::string error_type_name(const std::exception& e);

}  // namespace detail

class GentlCamera : public TriggerCoupledCamera, public GentlFacets {
 public:
  // A closed camera; touches no device and needs neither the consumer nor the plug-in.
  // `params`: a map or null (TypeError for another kind). Keys read (each where it is used):
  // cti_path; serial, model, vendor, index (device selection); num_buffers (default 4);
  // width, height, offset_x, offset_y, pixel_format, exposure_us, gain, fps, features (node
  // settings); trigger_line, trigger_activation ("Line0", "RisingEdge"); bayer_cv_code;
  // timeout_s (the wait of grab, default 5.0); alive_check_s (default 1.0: after a wait without
  // a frame, one register is read from the device at most this often, so a device that went
  // away silently is told from a quiet one; 0 turns it off).
  explicit GentlCamera(Json params = nullptr);
  // close(); never throws.
  ~GentlCamera() override;

  std::string name() const override { return "GentlCamera"; }

  // Opens the camera that `params` selects and starts acquisition. Throws CameraError:
  //   - GenICam support not installed (plugin.h's message; the loader's text as its cause);
  //   - "no GenTL producer (.cti) found. Install the camera vendor SDK (runtime), or point
  //     camera.params.cti_path at it. Diagnose: GET /io/cameras";
  //   - "none of the <n> producers could be opened (32/64-bit mismatch?)";
  //   - "<n> producer(s) loaded but no device was found. Check camera power and cabling; for
  //     GigE check that it is on the same subnet.";
  //   - the selection's and the privilege fallback's own errors ("no camera matched. ...",
  //     "index=...", "카메라를 열 수 없습니다(권한 ...") unchanged, any other failure of selecting
  //     and creating the acquirer as "failed to open the camera: <text>";
  //   - a required node write (`features`) unchanged, any other failure of the buffer count,
  //     the settings, the trigger mode or the start as "failed to initialise the camera: <text>".
  // Wrapped errors are nested as the cause. Errors of the consumer's device-list update pass
  // unwrapped. Whatever a failed open made is released again; the camera stays closed.
  void open() override;

  // Wakes a receive waiting on another thread (it returns no frame), then stops and destroys
  // the acquirer and resets the consumer. Never throws: failures are debug lines. Keeps the
  // trigger mode, the device info and the privilege. Safe at any time, also twice.
  void close() override;

  // Remembers `mode` and, when the camera is open, writes it to the node map at once (else at
  // the next open). Missing or refusing trigger nodes are skipped or logged, never thrown; a
  // CameraError of reaching the node map passes.
  void set_trigger_mode(TriggerMode mode) override;
  TriggerMode trigger_mode() const { return trigger_mode_.load(); }

  // GentlFacets.
  std::optional<std::string> privilege() const override;
  Json device_info() const override;
  std::shared_ptr<NodeMap> node_map() const override;
  std::optional<std::string> node_pixel_format() const override;

  // Incomplete buffers since construction (each requeued, never inspected).
  std::uint64_t incomplete_buffers() const { return incomplete_.load(); }

  // Node access, also for the diagnosis. Each reaches the node map first (CameraError
  // "GentlCamera: call open() first" when the camera holds no acquirer).
  // set_node: writes `value` unchanged; true when written. A missing node: false silently, or
  // with `required` CameraError "GenICam node not found: <name>". A refused write: the warning
  // "node setting failed (ignored) <name>=<value>: <error>" and false, or with `required`
  // CameraError "failed to set node <name>=<value>: <error>" (the error nested).
  bool set_node(std::string_view name, const Json& value, bool required = false);
  // Fires a command node; false (and a warning) when it is missing or fails. A node that is no
  // command gets set_node(name, true).
  bool execute_node(std::string_view name);

 protected:
  // One frame: in SOFTWARE mode after firing "TriggerSoftware"; nullopt when none came within
  // `timeout_s` or the wait was ended by close. Stale filled buffers are dropped first in
  // SOFTWARE and CONTINUOUS mode (never in HARDWARE mode). An incomplete buffer is requeued and
  // counted; in HARDWARE mode (a part passed the camera) it throws FrameError "the camera
  // delivered an incomplete frame (<n> of <m> bytes; frame id <id>) - ...", in the other modes
  // it is skipped within the same wait. Throws CameraError "GentlCamera: call open() first"
  // when not open; CameraLost "GentlCamera: camera lost ..." for a fetch failure whose code
  // means the device is gone (means_device_gone), or when the liveness read after a wait
  // without a frame fails so (or times out); CameraError "frame acquisition failed (device
  // disconnected or cabling?): ..." for any other fetch failure; the conversion's errors as
  // FrameError with the same message.
  std::optional<Frame> receive(double timeout_s) override;

 private:
  struct PortLink;

  int select_device(const std::vector<DeviceInfo>& devices);
  void enable_manual_control(std::string_view target);
  void apply_features();
  void select_trigger_selector();
  void apply_trigger_mode();
  void drain_stale_buffers();
  void check_alive();  // under fetch_mutex_
  void release() noexcept;  // close's work, without the fetch abort

  // Touched only by open and close (the owner's thread) and, under fetch_mutex_, receive.
  std::unique_ptr<Consumer> consumer_;  // the harvester of the open camera
  std::unique_ptr<Acquirer> acquirer_;  // the image acquirer; null while closed

  // The node map and the link its port calls go through; swapped under handles_mutex_ so that
  // node_map() on another thread takes a reference that close cannot free.
  mutable std::mutex handles_mutex_;
  std::shared_ptr<NodeMap> node_map_;      // guarded by handles_mutex_
  std::shared_ptr<PortLink> port_link_;    // guarded by handles_mutex_

  std::atomic<TriggerMode> trigger_mode_{TriggerMode::CONTINUOUS};

  mutable std::mutex info_mutex_;
  Json device_info_ = Json::object();      // guarded by info_mutex_
  std::optional<std::string> privilege_;   // guarded by info_mutex_

  std::mutex fetch_mutex_;  // one whole acquisition at a time: trigger, fetch, conversion
  std::atomic<std::uint64_t> incomplete_{0};
  // When the device last answered (a buffer, or the liveness read); guarded by fetch_mutex_.
  std::chrono::steady_clock::time_point last_answer_{};
};

// Lists every GenICam device the discovered producers expose, without opening any:
// {"devices": [{"index", "vendor", "model", "serial_number", "tl_type", "display_name"}],
//  "available": whether the GenTL stack answered (true also with no device),
//  "reason": null or one English line: GenICam support not installed (plugin.h's first
//  sentence), "no GenTL producer (.cti) found - install the camera vendor SDK", "producers
//  loaded but no camera detected - check power, cabling and subnet", or "device enumeration
//  failed: <text>"}. `cti_path` as discover_producers takes it. Throws only what making the
// consumer instance throws. Serialised with camera openings process-wide; it never closes what
// an open camera uses.
Json enumerate_devices(const std::optional<std::string>& cti_path = std::nullopt);

}  // namespace ostra::io::gentl
