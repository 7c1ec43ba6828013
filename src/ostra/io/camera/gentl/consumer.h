// Our GenTL consumer: loads producer libraries (".cti"), lists their devices, opens one device
// with a chosen privilege and acquires its buffers. Producers and their interfaces live in one
// process-wide, reference-counted registry: a producer is initialised once per process and each
// interface opened once per producer, shared by every Consumer; a Consumer owns only the device
// and stream handles it opened, so a listing never closes what an open camera uses.
// Threads: a Consumer and each Acquirer are used by one thread at a time, except
// Acquirer::abort_fetch, which any thread may call while another fetches; different Consumers
// may be used from different threads at once (the registry is locked).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostra/core/errors.h"
#include "ostra/io/camera/gentl/pixel_format.h"

namespace ostra::io::gentl {

// A GenTL call that answered an error code. kind() names the code the way GenTL bindings name
// their exception types ("AccessDeniedException", "TimeoutException",
// "InvalidParameterException", "NotImplementedException", ...; "GenTLException" for a code
// outside the table); what() is "<function>: <text> (<code name>)", the text being the
// producer's own last-error text, or empty.
class GenTLError : public RuntimeError {
 public:
  GenTLError(std::int32_t code, std::string function, std::string text);

  std::int32_t code() const { return code_; }
  const std::string& kind() const { return kind_; }
  const std::string& function() const { return function_; }
  const std::string& text() const { return text_; }

 private:
  std::int32_t code_;
  std::string kind_;
  std::string function_;
  std::string text_;
};

// "AccessDeniedException" for GC_ERR_ACCESS_DENIED and so on; "GenTLException" when unknown.
std::string_view error_kind(std::int32_t code);
// "GC_ERR_ACCESS_DENIED" and so on; "GC_ERR_<code>" when unknown.
std::string error_name(std::int32_t code);

// Device ownership asked when opening: the GenTL access modes exclusive, control, read-only.
enum class Privilege { exclusive, control, read_only };
// "exclusive", "control" or "read_only" and back; parse_privilege throws ValueError
// "unknown privilege: <text>" for any other text.
std::string_view to_string(Privilege p);
Privilege parse_privilege(std::string_view name);

namespace detail {
struct ProducerEntry;
struct InterfaceEntry;
struct AcquirerCore;
}  // namespace detail

// The GenTL information of one listed device, read from the producer each time it is asked.
// Each read gives nullopt when the producer does not implement or offer the value
// (NOT_IMPLEMENTED, NOT_AVAILABLE) and throws GenTLError when the read fails otherwise.
// Keeps the device's interface (and so its producer) loaded while it lives.
class DeviceInfo {
 public:
  DeviceInfo(std::shared_ptr<detail::InterfaceEntry> iface, std::string id);

  const std::string& id() const { return id_; }
  std::optional<std::string> vendor() const;
  std::optional<std::string> model() const;
  std::optional<std::string> serial_number() const;
  std::optional<std::string> tl_type() const;
  std::optional<std::string> display_name() const;
  // Any text item by its DEVICE_INFO command.
  std::optional<std::string> text(std::int32_t cmd) const;

 private:
  friend class Consumer;
  std::shared_ptr<detail::InterfaceEntry> iface_;
  std::string id_;
};

// The remote device's register port, for the GenApi node map. Reads and writes go straight to
// the producer (GCReadPort / GCWritePort); a short transfer or a failed call throws GenTLError.
// Lent by its Acquirer: valid until the Acquirer is destroyed (destroy(), Consumer::reset or
// its destructor); a use after that throws RuntimeError. Callers serialise their own calls.
class Port {
 public:
  void read(std::uint64_t address, void* buffer, std::size_t size) const;
  void write(std::uint64_t address, const void* buffer, std::size_t size) const;

  // The node-map XML the device names in its first port URL: "Local:" (plain or zipped, read
  // from the port at the URL's hex address and length, cross-checked with the producer's URL
  // info), or "File:" (a file of this PC). Throws GenTLError for a failed port call,
  // ValueError for a URL it cannot read (other schemes included), a damaged zip or a zip with
  // no ".xml" member, RuntimeError for a "File:" that cannot be read.
  std::string node_map_xml() const;

 private:
  friend struct detail::AcquirerCore;
  explicit Port(detail::AcquirerCore* core) : core_(core) {}
  detail::AcquirerCore* core_;
};

// What start and stop need of the device's node map, which the caller owns: the integer node
// "TLParamsLocked" and the commands "AcquisitionStart" / "AcquisitionStop". Each returns false
// when the device has no such node (the step is skipped) and throws when the device refuses.
class AcquisitionControl {
 public:
  virtual ~AcquisitionControl() = default;
  virtual bool set_integer(std::string_view node, std::int64_t value) = 0;
  virtual bool execute(std::string_view node) = 0;
};

// One filled buffer, lent by the producer until this scope ends: the destructor (or requeue())
// gives it back to the acquisition queue. Data reached through it (first_component().data) is
// valid only until then. Move-only; must not outlive its Acquirer.
class Buffer {
 public:
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  // Requeues when still held; a failure is logged, never thrown.
  ~Buffer();

  // Gives the buffer back now. Throws GenTLError when the producer refuses; a second call
  // does nothing.
  void requeue();

  // Buffer information. Each gives nullopt when the producer does not implement or offer it
  // and throws GenTLError when the read fails otherwise.
  std::optional<std::uint64_t> timestamp_ns() const;  // device clock in ns
  std::optional<std::uint64_t> timestamp() const;     // raw device ticks
  std::optional<std::uint64_t> frame_id() const;
  std::optional<std::uint64_t> pixel_format() const;  // PFNC code
  std::optional<std::size_t> x_padding() const;
  std::optional<bool> is_incomplete() const;
  std::optional<std::size_t> size_filled() const;
  // The bytes the buffer holds: the stream's payload size announced at start.
  std::size_t size() const { return size_; }

  // The first payload part (the whole image of a non-multipart buffer) as the conversion takes
  // it. Width, height and padding from the buffer (or its first part), the data format named
  // from the acquirer's format names, else the table of common PFNC formats, else none;
  // pfnc_code the buffer's code when it is a 32-bit PFNC code; components per pixel 1 for
  // Mono/Bayer, 3 for RGB/BGR, 4 with alpha; elem_bits 16 exactly when one component occupies
  // 16 bits, else 8. `bytes` is the filled size (the buffer size when the producer does not say),
  // never more than the memory the buffer has. Throws GenTLError for a failed read and
  // CameraError when the geometry the producer reports does not fit in the buffer.
  Component first_component() const;

 private:
  friend struct detail::AcquirerCore;
  Buffer(detail::AcquirerCore* core, void* handle, void* base, std::size_t size)
      : core_(core), handle_(handle), base_(base), size_(size) {}
  detail::AcquirerCore* core_ = nullptr;
  void* handle_ = nullptr;  // null once requeued or moved from
  void* base_ = nullptr;
  std::size_t size_ = 0;
};

// The image acquirer of one opened device: its stream, its buffers, its remote port.
// States: created → started → stopped (start again allowed) → destroyed. Made by
// Consumer::create_acquirer; destroying it (or resetting its Consumer) releases the device.
class Acquirer {
 public:
  ~Acquirer();  // destroy(); never throws
  Acquirer(const Acquirer&) = delete;
  Acquirer& operator=(const Acquirer&) = delete;

  Privilege privilege() const;
  Port& port();

  // Buffers announced at the next start (default 4). Throws ValueError for fewer than 1 and
  // RuntimeError while started.
  void set_buffer_count(int count);
  int buffer_count() const;

  // PFNC code → name pairs used to name buffer formats (the PixelFormat node's entries); the
  // built-in table serves codes not given here.
  void set_format_names(std::vector<std::pair<std::uint64_t, std::string>> names);

  // Reads the stream's payload size, announces and queues the buffers, then sets
  // TLParamsLocked to 1, starts the stream and executes AcquisitionStart (the node steps only
  // with a `control`). Throws GenTLError, or the control's own error; what start made is
  // undone before it throws. RuntimeError when already started or destroyed.
  void start(AcquisitionControl* control = nullptr);

  // Reverse of start: AcquisitionStop, stream stop, flush, revoke, TLParamsLocked 0. Every
  // step runs even when an earlier one fails; the first failure is thrown at the end. Does
  // nothing when not started.
  void stop(AcquisitionControl* control = nullptr);

  // stop, then closes the stream and the device. Safe twice; never throws (failures logged).
  void destroy(AcquisitionControl* control = nullptr) noexcept;

  bool is_started() const;

  // Waits up to `timeout_s` seconds (rounded up to whole ms; infinity waits without limit) for
  // the next filled buffer. nullopt when the wait was aborted by abort_fetch; an ABORT the
  // producer answers on its own (a device gone) throws GenTLError of kind "AbortException".
  // Throws GenTLError of kind "TimeoutException" when none came in time,
  // GenTLError for any other failure, ValueError for a NaN timeout, RuntimeError when not
  // started.
  std::optional<Buffer> fetch(double timeout_s);

  // A buffer already filled, without waiting: nullopt when none is ready. For draining stale
  // frames. Throws like fetch, but never for a time-out.
  std::optional<Buffer> poll();

  // Makes a fetch in progress on another thread return nullopt (EventKill), and every later
  // fetch too, until the next start. Returns once no fetch is in progress (bounded: it re-kills
  // a few times for producers that drop a kill sent before the wait began). Never throws.
  void abort_fetch() noexcept;

 private:
  friend class Consumer;
  explicit Acquirer(std::shared_ptr<detail::AcquirerCore> core);
  std::shared_ptr<detail::AcquirerCore> core_;
};

// One consumer instance: the producers it registered and the devices it listed.
class Consumer {
 public:
  Consumer();
  ~Consumer();  // reset(); never throws
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Registers the producer file `path` (shared with other Consumers that registered the same
  // file). Throws RuntimeError when the file is missing or not a regular file, is not a 64-bit
  // ELF library ("wrong ELF class" for a 32-bit one), cannot be loaded or lacks an entry
  // point; GenTLError when GCInitLib or TLOpen fails. Registering the same file twice in one
  // Consumer counts once.
  void add_producer(const std::string& path);
  std::size_t producer_count() const;

  // Rebuilds the device list from every registered producer: updates each producer's
  // interface list, opens each interface (shared), updates its device list. Throws GenTLError
  // on a failed call; the list is then empty.
  void update_device_list();

  // The devices found by the last update, in producer, interface, device order.
  const std::vector<DeviceInfo>& devices() const { return devices_; }

  // Opens device `index` of devices() with `privilege`, its first data stream, its remote port,
  // and registers the stream's new-buffer event (module events are never registered). Throws
  // RuntimeError for an index out of range, GenTLError for a refused or failed call (kind
  // "AccessDeniedException" when the producer refuses the privilege); nothing stays open then.
  // The acquirer is released by its destroy(), its destructor or reset(), whichever is first.
  std::unique_ptr<Acquirer> create_acquirer(std::size_t index, Privilege privilege);

  // Destroys every acquirer made here, forgets the device list and releases the producers
  // (the last Consumer of a producer closes its interfaces, then the producer). Never throws.
  void reset() noexcept;

 private:
  std::vector<std::shared_ptr<detail::ProducerEntry>> producers_;
  std::vector<DeviceInfo> devices_;
  std::vector<std::weak_ptr<detail::AcquirerCore>> acquirers_;
};

}  // namespace ostra::io::gentl
