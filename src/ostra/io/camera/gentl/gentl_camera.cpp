#include "ostra/io/camera/gentl/gentl_camera.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <typeinfo>
#include <utility>

#include "ostra/core/errors.h"
#include "ostra/core/logging.h"
#include "ostra/core/pyfmt.h"
#include "ostra/io/camera/gentl/consumer.h"
#include "ostra/io/camera/gentl/gentl_api.h"
#include "ostra/io/camera/gentl/pixel_format.h"
#include "ostra/io/camera/gentl/plugin.h"
#include "ostra/io/camera/gentl/producer_scan.h"
#include "ostra/io/camera/gentl/stderr_filter.h"
#include "ostra/io/params.h"

namespace ostra::io::gentl {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = get_logger("ostra.camera.harvester");
  return logger;
}

// Openings and listings redirect the process's stderr while producers register, and share
// the producer registry: one at a time in the process.
std::mutex& open_mutex() {
  static std::mutex m;
  return m;
}

// One piece of optional information: nullopt on any ordinary failure of the read, because a
// producer that does not offer a piece may fail only when it is read, and one unreadable piece
// must not fail a capture, an opening or a listing.
template <typename Read>
auto safe_info(Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::vector<std::string> names_of(auto&& range) {
  std::vector<std::string> out;
  for (std::string_view n : range) out.emplace_back(n);
  return out;
}

// A configuration value as a node takes it, unchanged in kind.
NodeValue to_node_value(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      throw NodeError("the value " + io::to_text(v) + " is too large for a node");
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return v.get<double>();
  if (v.is_string()) return v.get<std::string>();
  throw NodeError("a node takes a boolean, a number or a text, not " + py::repr(v));
}

// A writable node: access mode RW or WO. A node whose mode cannot be told is tried.
bool is_writable(const Node& node) {
  try {
    const AccessMode mode = node.access_mode();
    return mode == AccessMode::RW || mode == AccessMode::WO;
  } catch (const std::exception&) {
    return true;
  }
}

// The node steps of the acquirer's start and stop, on our node map.
class NodeMapControl final : public AcquisitionControl {
 public:
  explicit NodeMapControl(std::shared_ptr<NodeMap> map) : map_(std::move(map)) {}
  bool set_integer(std::string_view node, std::int64_t value) override {
    if (!map_ || !map_->kind(node)) return false;
    map_->set(node, NodeValue{value});
    return true;
  }
  bool execute(std::string_view node) override {
    if (!map_ || !map_->kind(node)) return false;
    map_->execute(node);
    return true;
  }

 private:
  std::shared_ptr<NodeMap> map_;
};

// Creates the acquirer with the strongest privilege the device grants. A refusal (an
// AccessDenied error type, or "not allowed" in the text; both case-sensitive) tries the next
// privilege; any other failure is raised at once. The consumer registers no module events, so
// a producer that refuses them as an invalid parameter cannot stop an opening here.
std::pair<std::unique_ptr<Acquirer>, std::string> open_acquirer(Consumer& consumer, std::size_t index) {
  std::string last;
  for (std::string_view privilege : detail::PRIVILEGES) {
    try {
      return {consumer.create_acquirer(index, parse_privilege(privilege)), std::string(privilege)};
    } catch (const std::exception& e) {
      const bool refused = detail::error_type_name(e).find("AccessDenied") != std::string::npos ||
                           std::string_view(e.what()).find("not allowed") != std::string_view::npos;
      if (!refused) throw;
      last = e.what();
    }
  }
  throw CameraError("카메라를 열 수 없습니다(권한 " + py::repr(names_of(detail::PRIVILEGES)) + " 모두 거부): " + last +
                    " — 벤더 뷰어나 다른 프로그램이 카메라를 잡고 있는지 확인하세요.");
}

// The PixelFormat entries as the acquirer names buffer formats; none when they cannot be read
// (the acquirer's own table then names the common formats).
std::vector<std::pair<std::uint64_t, std::string>> format_names(NodeMap& map) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  try {
    if (map.kind("PixelFormat") != NodeKind::Enumeration) return out;
    for (auto& [name, value] : map.entry_values("PixelFormat"))
      out.emplace_back(static_cast<std::uint64_t>(value), std::move(name));
  } catch (const std::exception& e) {
    log()->debug("PixelFormat entries unreadable, buffer formats named by the built-in table: {}", e.what());
    out.clear();
  }
  return out;
}

}  // namespace

namespace detail {

bool means_device_gone(std::int32_t code) {
  return code == api::GC_ERR_INVALID_HANDLE || code == api::GC_ERR_IO || code == api::GC_ERR_ABORT ||
         code == api::GC_ERR_NOT_AVAILABLE;
}

bool is_timeout(std::string_view type_name, std::string_view message) {
  const std::string name = lower(std::string(type_name));
  const std::string text = lower(std::string(message));
  return name.find("timeout") != std::string::npos || text.find("timeout") != std::string::npos ||
         text.find("timed out") != std::string::npos;
}

std::string error_type_name(const std::exception& e) {
  if (const auto* g = dynamic_cast<const GenTLError*>(&e)) return g->kind();
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && demangled != nullptr ? demangled : typeid(e).name();
  std::free(demangled);
  return out;
}

}  // namespace detail

// The port of the open acquirer as the node map reaches it. close cuts the link before the
// acquirer goes, so a node call racing a close fails instead of touching a released port.
// A read-only opening refuses writes here, before the producer: through a read-only handle
// they are an error of the consumer, and the settings are reported as not applied instead.
struct GentlCamera::PortLink {
  std::mutex mutex;
  Port* port = nullptr;  // guarded by mutex; null once cut
  const bool read_only;
  // The first register the device answered (a read of at most 8 bytes): read again to ask
  // whether the device is still there. Guarded by mutex.
  std::optional<std::pair<std::uint64_t, std::size_t>> probe;

  PortLink(Port* p, bool ro) : port(p), read_only(ro) {}
  void read(std::uint64_t address, void* data, std::size_t size) {
    std::lock_guard lock(mutex);
    if (port == nullptr) throw RuntimeError("the camera was closed");
    port->read(address, data, size);
    if (!probe && size > 0 && size <= 8) probe.emplace(address, size);
  }
  // Reads the probe register straight from the device (no node-map cache between). False when
  // there is none to read or the link was cut; throws what the port read throws.
  bool read_probe() {
    std::lock_guard lock(mutex);
    if (port == nullptr || !probe) return false;
    std::uint64_t buf = 0;
    port->read(probe->first, &buf, probe->second);
    return true;
  }
  void write(std::uint64_t address, const void* data, std::size_t size) {
    std::lock_guard lock(mutex);
    if (port == nullptr) throw RuntimeError("the camera was closed");
    if (read_only) throw RuntimeError("the camera is opened read-only (another program holds it): nothing can be written");
    port->write(address, data, size);
  }
  void cut() {
    std::lock_guard lock(mutex);
    port = nullptr;
  }
};

GentlCamera::GentlCamera(Json params) : TriggerCoupledCamera(std::move(params)) {}

GentlCamera::~GentlCamera() { close(); }

std::optional<std::string> GentlCamera::privilege() const {
  std::lock_guard lock(info_mutex_);
  return privilege_;
}

Json GentlCamera::device_info() const {
  std::lock_guard lock(info_mutex_);
  return device_info_;
}

std::shared_ptr<NodeMap> GentlCamera::node_map() const {
  std::lock_guard lock(handles_mutex_);
  if (!node_map_) throw CameraError("GentlCamera: call open() first");
  return node_map_;
}

std::optional<std::string> GentlCamera::node_pixel_format() const {
  std::shared_ptr<NodeMap> map;
  {
    std::lock_guard lock(handles_mutex_);
    map = node_map_;
  }
  if (!map) return std::nullopt;
  try {
    if (!map->kind("PixelFormat")) return std::nullopt;
    return to_text(map->get("PixelFormat"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int GentlCamera::select_device(const std::vector<DeviceInfo>& devices) {
  const auto filter = [&](std::string_view key) -> std::optional<std::string> {
    const std::optional<Json> v = params.get(key);
    if (!v || !truthy(*v)) return std::nullopt;  // absent, none, empty text or zero
    return io::to_text(*v);
  };
  const std::optional<std::string> serial = filter("serial");
  const std::optional<std::string> model = filter("model");
  const std::optional<std::string> vendor = filter("vendor");
  // These reads are not safe_info: a read that fails for another reason than absence ends the
  // selection with that failure.
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const DeviceInfo& d = devices[i];
    if (serial && d.serial_number().value_or("") != *serial) continue;
    if (model && lower(d.model().value_or("")).find(lower(*model)) == std::string::npos) continue;
    if (vendor && lower(d.vendor().value_or("")).find(lower(*vendor)) == std::string::npos) continue;
    kept.push_back(i);
  }
  if (kept.empty()) {
    std::vector<std::string> shown;
    for (const DeviceInfo& d : devices)
      shown.push_back(d.vendor().value_or("?") + "/" + d.model().value_or("?") + "(sn=" +
                      d.serial_number().value_or("?") + ")");
    throw CameraError("no camera matched. devices found: " + py::repr(shown));
  }
  const long long index = params.contains("index") ? to_int(*params.get("index"), "index") : 0;
  const auto n = static_cast<long long>(kept.size());
  if (index >= n)
    throw CameraError("index=" + std::to_string(index) + " was requested but only " + std::to_string(n) +
                      " device(s) matched");
  if (index < -n) throw std::out_of_range("index=" + std::to_string(index) + " is out of range");
  const std::size_t chosen = kept[static_cast<std::size_t>(index < 0 ? index + n : index)];
  const DeviceInfo& d = devices[chosen];
  Json info = Json::object();
  info["vendor"] = text_or_null(safe_info([&] { return d.vendor(); }));
  info["model"] = text_or_null(safe_info([&] { return d.model(); }));
  info["serial_number"] = text_or_null(safe_info([&] { return d.serial_number(); }));
  info["tl_type"] = text_or_null(safe_info([&] { return d.tl_type(); }));
  {
    std::lock_guard lock(info_mutex_);
    device_info_ = std::move(info);
  }
  return static_cast<int>(chosen);
}

void GentlCamera::open() {
  // An open camera opens afresh rather than leaking what it holds.
  if (acquirer_ || consumer_) close();
  const GenicamPluginApi& plugin = genicam_plugin();
  std::optional<std::string> cti_path;
  if (const auto v = params.get("cti_path"); v && !v->is_null()) cti_path = io::to_text(*v);
  const std::vector<Producer> producers = discover_producers(cti_path);
  if (producers.empty())
    throw CameraError(
        "no GenTL producer (.cti) found. Install the camera vendor SDK (runtime), or point "
        "camera.params.cti_path at it. Diagnose: GET /io/cameras");

  std::lock_guard serial(open_mutex());
  auto consumer = std::make_unique<Consumer>();
  std::size_t loaded = 0;
  quiet_gentl_chatter([&] {
    for (const Producer& p : producers) {
      try {
        consumer->add_producer(p.path);
        ++loaded;
      } catch (const std::exception& e) {
        log()->warn("producer registration failed (skipped) {}: {}", p.path, describe(e));
      }
    }
    if (loaded > 0) consumer->update_device_list();
  });
  if (loaded == 0) {
    consumer->reset();
    throw CameraError("none of the " + std::to_string(producers.size()) +
                      " producers could be opened (32/64-bit mismatch?)");
  }
  if (consumer->devices().empty()) {
    consumer->reset();
    throw CameraError(std::to_string(loaded) +
                      " producer(s) loaded but no device was found. Check camera power and cabling; for GigE "
                      "check that it is on the same subnet.");
  }

  std::unique_ptr<Acquirer> acquirer;
  std::shared_ptr<PortLink> link;
  std::shared_ptr<NodeMap> map;
  const auto undo = [&] {
    map.reset();
    if (link) link->cut();
    acquirer.reset();
    consumer->reset();
  };
  try {
    const int index = select_device(consumer->devices());
    std::string privilege;
    std::tie(acquirer, privilege) = open_acquirer(*consumer, static_cast<std::size_t>(index));
    link = std::make_shared<PortLink>(&acquirer->port(), privilege == "read_only");
    PortAccess access;
    access.read = [link](std::uint64_t a, void* d, std::size_t n) { link->read(a, d, n); };
    access.write = [link](std::uint64_t a, const void* d, std::size_t n) { link->write(a, d, n); };
    map = std::shared_ptr<NodeMap>(plugin.open_node_map(acquirer->port().node_map_xml(), std::move(access)));
    {
      std::lock_guard lock(info_mutex_);
      privilege_ = privilege;
    }
    if (privilege != "exclusive")
      log()->warn(
          "camera opened with '{}' access (exclusive was refused) - another program (a vendor viewer?) is "
          "holding it. Settings will not apply, so speed and results may be wrong. Close that program.",
          privilege);
  } catch (const CameraError&) {
    undo();
    throw;
  } catch (const std::exception& e) {
    undo();
    std::throw_with_nested(CameraError("failed to open the camera: " + std::string(e.what())));
  }

  {
    std::lock_guard lock(handles_mutex_);
    node_map_ = map;
    port_link_ = link;
  }
  acquirer_ = std::move(acquirer);
  consumer_ = std::move(consumer);

  try {
    const long long buffers = params.get_int("num_buffers", 4);
    if (buffers < 1 || buffers > INT_MAX)
      throw ValueError("num_buffers must be a whole number of at least 1, got " + std::to_string(buffers));
    acquirer_->set_buffer_count(static_cast<int>(buffers));
    apply_features();
    apply_trigger_mode();
    acquirer_->set_format_names(format_names(*map));
    // A read-only opening cannot write the device: the program that holds it runs the
    // acquisition, and this camera only takes the stream.
    NodeMapControl control(privilege() == "read_only" ? nullptr : map);
    acquirer_->start(&control);
    map->set_acquisition_running(true);
  } catch (const CameraError&) {
    release();
    throw;
  } catch (const std::exception& e) {
    release();
    std::throw_with_nested(CameraError("failed to initialise the camera: " + std::string(e.what())));
  }
  last_answer_ = std::chrono::steady_clock::now();
  opened_ = true;
  log()->info("GentlCamera connected: {}", py::repr(device_info()));
}

void GentlCamera::close() {
  // Wake a fetch under way first, then wait for its call to leave: the acquirer is never
  // released under a fetch, and the woken fetch returns no frame.
  if (acquirer_) acquirer_->abort_fetch();
  std::lock_guard lock(fetch_mutex_);
  release();
}

void GentlCamera::release() noexcept {
  std::shared_ptr<NodeMap> map;
  std::shared_ptr<PortLink> link;
  {
    std::lock_guard lock(handles_mutex_);
    map = std::move(node_map_);
    link = std::move(port_link_);
    node_map_.reset();
    port_link_.reset();
  }
  if (acquirer_) {
    if (map) map->set_acquisition_running(false);
    NodeMapControl control(privilege() == "read_only" ? nullptr : map);
    try {
      acquirer_->stop(&control);
    } catch (const std::exception& e) {
      log()->debug("GentlCamera.close: acquirer stop 실패(무시함): {}", describe(e));
    }
    acquirer_->destroy(&control);
    map.reset();
    if (link) link->cut();
    acquirer_.reset();
  }
  if (consumer_) {
    try {
      consumer_->reset();
    } catch (const std::exception& e) {
      log()->debug("GentlCamera.close: harvester reset 실패(무시함): {}", describe(e));
    }
    consumer_.reset();
  }
  clear_pending();
  opened_ = false;
}

bool GentlCamera::set_node(std::string_view name, const Json& value, bool required) {
  const std::shared_ptr<NodeMap> map = node_map();
  const std::optional<Node> node = map->node(name);
  if (!node) {
    if (required) throw CameraError("GenICam node not found: " + std::string(name));
    return false;  // a vendor difference, not a fault
  }
  try {
    node->set_value(to_node_value(value));
  } catch (const std::exception& e) {
    if (required)
      std::throw_with_nested(
          CameraError("failed to set node " + std::string(name) + "=" + io::to_text(value) + ": " + e.what()));
    log()->warn("node setting failed (ignored) {}={}: {}", name, io::to_text(value), e.what());
    return false;
  }
  return true;
}

bool GentlCamera::execute_node(std::string_view name) {
  const std::shared_ptr<NodeMap> map = node_map();
  const std::optional<Node> node = map->node(name);
  if (!node) {
    log()->warn("no such command node: {}", name);
    return false;
  }
  // Through execute whenever the node is a command: some cameras accept true written to a
  // command node without an error and fire nothing.
  if (node->kind() != NodeKind::Command) return set_node(name, true);
  try {
    node->execute();
    return true;
  } catch (const std::exception& e) {
    log()->warn("command execution failed {}: {}", name, e.what());
    return false;
  }
}

void GentlCamera::enable_manual_control(std::string_view target) {
  const std::shared_ptr<NodeMap> map = node_map();
  for (const detail::PrerequisiteRow& row : detail::PREREQUISITES) {
    if (row.target != target) continue;
    for (const detail::PrerequisiteWrite& w : row) {
      if (!map->kind(w.node)) continue;  // a node the camera lacks is skipped silently
      set_node(w.node, w.is_entry ? Json(std::string(w.entry)) : Json(true));
    }
  }
}

void GentlCamera::apply_features() {
  for (const detail::ConvenienceRow& row : detail::CONVENIENCE_NODES) {
    const std::optional<Json> value = params.get(row.key);
    if (!value) continue;
    for (std::string_view candidate : row) enable_manual_control(candidate);
    bool written = false;
    for (std::string_view candidate : row) {
      if (set_node(candidate, *value)) {
        written = true;
        break;
      }
    }
    if (!written)
      log()->warn("'{}' 를 적용할 노드를 못 찾음(후보 {}). 이 카메라의 실제 노드명을 params.features 에 직접 지정하세요.",
                  row.key, py::repr(names_of(row)));
  }
  const std::optional<Json> features = params.get("features");
  if (!features || !truthy(*features)) return;
  if (!features->is_object())
    throw ValueError("params.features must be a map of node name to value, got " + io::to_text(*features));
  // Required writes, in the map's order: the first missing node or refused value ends here.
  for (const auto& [node, value] : features->items()) set_node(node, value, true);
}

void GentlCamera::select_trigger_selector() {
  const std::shared_ptr<NodeMap> map = node_map();
  const std::optional<Node> node = map->node("TriggerSelector");
  if (!node || !is_writable(*node)) return;
  std::vector<std::string> supported;
  try {
    supported = node->entries();
  } catch (const std::exception&) {
    supported.clear();
  }
  for (std::string_view candidate : detail::TRIGGER_SELECTORS) {
    if (!supported.empty() && std::find(supported.begin(), supported.end(), candidate) == supported.end()) continue;
    if (set_node("TriggerSelector", std::string(candidate))) return;
  }
  log()->warn("TriggerSelector 후보 {} 를 모두 적용하지 못했습니다(이 카메라 지원={}). params.features 로 직접 지정하세요.",
              py::repr(names_of(detail::TRIGGER_SELECTORS)), py::repr(supported));
}

void GentlCamera::apply_trigger_mode() {
  const TriggerMode mode = trigger_mode_.load();
  if (mode == TriggerMode::CONTINUOUS) {
    set_node("TriggerMode", "Off");
    return;
  }
  select_trigger_selector();
  set_node("TriggerMode", "On");
  if (mode == TriggerMode::SOFTWARE) {
    set_node("TriggerSource", "Software");
    return;
  }
  const std::optional<Json> line = params.get("trigger_line");
  const std::optional<Json> activation = params.get("trigger_activation");
  set_node("TriggerSource", line ? io::to_text(*line) : std::string("Line0"));
  set_node("TriggerActivation", activation ? io::to_text(*activation) : std::string("RisingEdge"));
}

void GentlCamera::set_trigger_mode(TriggerMode mode) {
  trigger_mode_.store(mode);
  if (opened_.load()) apply_trigger_mode();
}

void GentlCamera::drain_stale_buffers() {
  // Every filled buffer is held until the queue is empty and only then requeued: requeued one
  // by one, a producer could refill them as fast as they are drained. So at most the announced
  // buffers are taken, all of them filled before this call.
  std::vector<Buffer> stale;
  const auto limit = static_cast<std::size_t>(acquirer_->buffer_count());
  while (stale.size() < limit) {
    std::optional<Buffer> buffer;
    try {
      buffer = acquirer_->poll();
    } catch (const std::exception& e) {
      log()->debug("draining stale buffers stopped: {}", e.what());
      break;
    }
    if (!buffer) break;
    stale.push_back(std::move(*buffer));
  }
  if (!stale.empty()) log()->debug("dropped {} stale frame(s) before the acquisition", stale.size());
}  // each drained buffer is requeued as `stale` goes

std::optional<Frame> GentlCamera::receive(double timeout_s) {
  if (!opened_.load()) throw CameraError("GentlCamera: call open() first");
  if (std::isnan(timeout_s)) throw ValueError("the frame wait must be a number of seconds, got nan");
  std::lock_guard lock(fetch_mutex_);
  if (!acquirer_) return std::nullopt;  // closed while this call waited for the lock

  const TriggerMode mode = trigger_mode_.load();
  // Stale frames out first: in SOFTWARE mode a late frame would otherwise shift every later
  // image by one; in CONTINUOUS mode the caller wants the part in front of the camera now.
  // In HARDWARE mode every frame is a trigger of its own and is kept.
  if (mode != TriggerMode::HARDWARE) drain_stale_buffers();
  if (mode == TriggerMode::SOFTWARE) execute_node("TriggerSoftware");
  const std::optional<std::string> node_fmt = node_pixel_format();

  using Clock = std::chrono::steady_clock;
  const bool forever = !std::isfinite(timeout_s);
  const auto deadline =
      forever ? Clock::time_point::max()
              : Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(std::max(0.0, std::min(timeout_s, 1e9))));
  for (;;) {
    const double wait =
        forever ? timeout_s : std::max(0.0, std::chrono::duration<double>(deadline - Clock::now()).count());
    std::optional<Buffer> buffer;
    try {
      buffer = acquirer_->fetch(wait);
    } catch (const std::exception& e) {
      if (detail::is_timeout(detail::error_type_name(e), e.what())) {
        check_alive();
        return std::nullopt;
      }
      const auto* gentl = dynamic_cast<const GenTLError*>(&e);
      if (gentl && detail::means_device_gone(gentl->code()))
        std::throw_with_nested(CameraLost("GentlCamera: camera lost (unplugged, powered off or link down): " +
                                          std::string(e.what())));
      std::throw_with_nested(
          CameraError("frame acquisition failed (device disconnected or cabling?): " + std::string(e.what())));
    }
    if (!buffer) return std::nullopt;  // woken by close
    last_answer_ = Clock::now();

    if (safe_info([&] { return buffer->is_incomplete(); }).value_or(false)) {
      const std::uint64_t count = incomplete_.fetch_add(1) + 1;
      const auto fid = safe_info([&] { return buffer->frame_id(); });
      if (mode == TriggerMode::HARDWARE) {
        // A part passed the camera: its trigger gets an ERROR result rather than nothing.
        const std::size_t filled = safe_info([&] { return buffer->size_filled(); }).value_or(0);
        throw FrameError("the camera delivered an incomplete frame (" + std::to_string(filled) + " of " +
                         std::to_string(buffer->size()) + " bytes; frame id " +
                         (fid ? std::to_string(*fid) : std::string("?")) +
                         ") - check the link bandwidth and the cabling");
      }
      // Requeued and skipped: the wait goes on, and the trigger's time-out answers if nothing
      // complete comes.
      log()->warn("incomplete frame skipped (frame id {}; {} so far) - check the link bandwidth and the cabling",
                  fid ? std::to_string(*fid) : std::string("?"), count);
      buffer.reset();
      continue;
    }

    const Component comp = buffer->first_component();
    std::string bayer_code;
    if (const auto v = params.get("bayer_cv_code"); v && !v->is_null()) bayer_code = io::to_text(*v);
    cv::Mat image;
    try {
      image = to_bgr(comp, node_fmt.value_or(""), bayer_code);
    } catch (const CameraError& e) {
      // The camera answered; only this frame is unusable.
      std::throw_with_nested(FrameError(e.what()));
    }
    const std::string buf_fmt = comp.data_format.value_or("");
    const bool named = node_fmt && !node_fmt->empty();

    Json meta = Json::object();
    meta["pixel_format"] = named ? *node_fmt : buf_fmt;
    {
      std::lock_guard info(info_mutex_);
      meta["device_serial"] = device_info_.contains("serial_number") ? device_info_["serial_number"] : Json(nullptr);
    }
    if (named && *node_fmt != buf_fmt) meta["buffer_pixel_format"] = buf_fmt;
    std::optional<std::uint64_t> ts = safe_info([&] { return buffer->timestamp_ns(); });
    if (!ts || *ts == 0) ts = safe_info([&] { return buffer->timestamp(); });
    if (ts && *ts != 0) meta["device_timestamp_ns"] = *ts;
    if (const auto fid = safe_info([&] { return buffer->frame_id(); })) meta["device_frame_id"] = *fid;
    return Frame{std::move(image), std::move(meta)};
  }
}

void GentlCamera::check_alive() {
  // Called under fetch_mutex_ after a wait without a frame: a device that stopped sending may
  // be quiet (no parts) or gone. Read one register straight from it, at most once a second.
  const auto now = std::chrono::steady_clock::now();
  const double every = params.get_float("alive_check_s", 1.0);
  if (!(every > 0) || now - last_answer_ < std::chrono::duration<double>(every)) return;
  std::shared_ptr<PortLink> link;
  {
    std::lock_guard lock(handles_mutex_);
    link = port_link_;
  }
  if (!link) return;
  try {
    if (link->read_probe()) last_answer_ = now;
  } catch (const GenTLError& e) {
    if (detail::means_device_gone(e.code()) || e.code() == api::GC_ERR_TIMEOUT)
      std::throw_with_nested(
          CameraLost("GentlCamera: camera lost - the device no longer answers (" + std::string(e.what()) + ")"));
    log()->debug("the liveness read failed (ignored): {}", e.what());
    last_answer_ = now;
  } catch (const std::exception& e) {
    log()->debug("the liveness read failed (ignored): {}", e.what());
    last_answer_ = now;
  }
}

Json enumerate_devices(const std::optional<std::string>& cti_path) {
  Json record{{"devices", Json::array()}, {"available", false}, {"reason", nullptr}};
  if (!genicam_plugin_installed()) {
    record["reason"] = plugin_missing_reason();
    return record;
  }
  const std::vector<Producer> producers = discover_producers(cti_path);
  if (producers.empty()) {
    record["reason"] = "no GenTL producer (.cti) found - install the camera vendor SDK";
    return record;
  }
  std::lock_guard serial(open_mutex());
  Consumer consumer;
  try {
    quiet_gentl_chatter([&] {
      for (const Producer& p : producers) {
        try {
          consumer.add_producer(p.path);
        } catch (const std::exception& e) {
          log()->debug("프로듀서 등록 실패(열거): {}: {}", p.path, describe(e));
        }
      }
      consumer.update_device_list();
    });
    record["available"] = true;
    Json devices = Json::array();
    const std::vector<DeviceInfo>& list = consumer.devices();
    for (std::size_t i = 0; i < list.size(); ++i) {
      const DeviceInfo& d = list[i];
      devices.push_back(Json{{"index", i},
                             {"vendor", text_or_null(safe_info([&] { return d.vendor(); }))},
                             {"model", text_or_null(safe_info([&] { return d.model(); }))},
                             {"serial_number", text_or_null(safe_info([&] { return d.serial_number(); }))},
                             {"tl_type", text_or_null(safe_info([&] { return d.tl_type(); }))},
                             {"display_name", text_or_null(safe_info([&] { return d.display_name(); }))}});
    }
    record["devices"] = std::move(devices);
    if (record["devices"].empty())
      record["reason"] = "producers loaded but no camera detected - check power, cabling and subnet";
  } catch (const std::exception& e) {
    record["reason"] = "device enumeration failed: " + std::string(e.what());
  }
  consumer.reset();  // never throws; a shared producer stays open for the camera that uses it
  return record;
}

}  // namespace ostra::io::gentl
