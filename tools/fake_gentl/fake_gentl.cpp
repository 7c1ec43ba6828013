// A fake GenTL producer for the tests: devices, node maps, frames and faults as a scenario
// file says (OSTRA_FAKE_GENTL_SCENARIO, read at GCInitLib; schema in scenario.md beside this
// file). It enforces the interface's rules on its consumer: a breach answers the interface's
// error and is counted. Counters and the log of register writes are given by
// fake_gentl_control and written to the scenario's "counters_file".
// Every entry point takes the one lock; EventGetData waits on it, stream threads fill under it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device_model.h"
#include "ostra/io/camera/gentl/gentl_api.h"

// C linkage keeps the entry points' names unmangled, and default visibility keeps them exported
// even in a build with hidden visibility, so a consumer that loads the library at run time can
// look them up by name.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace fake_gentl {
namespace {

using namespace ostra::io::gentl::api;
using Clock = std::chrono::steady_clock;

// ---- objects behind the handles ----

enum class Kind { TL, IF, DEV, PORT, DS, BUF, EVENT };

// Base of what a handle points to. as() reads the handle as an Obj pointer and checks kind before
// it downcasts, so Obj has to stay at the start of each handle type; a second base placed before
// it would shift the address.
struct Obj {
  explicit Obj(Kind k) : kind(k) {}
  virtual ~Obj() = default;
  Kind kind;
};

struct DsObj;
struct DevObj;
struct IfObj;

struct Pending {
  std::uint64_t id;
};

// One scenario device: lives from GCInitLib to GCCloseLib, like a powered camera.
struct Device {
  Json cfg;
  std::string id;
  // Register state belongs to the device, not to a handle, so what one open wrote is still there
  // for the next open until GCCloseLib destroys the device.
  std::unique_ptr<DeviceModel> model;
  // Open handles on this device, in the order they were opened. The pointers are not owned:
  // IFOpenDevice adds them and DevClose removes them before the DevObj is deleted.
  std::vector<DevObj*> holders;
  bool acquisition_on = false;
  // Set once the scenario's "pulse_train" has been scheduled, so a second acquisition start on the
  // same device does not schedule it again.
  bool train_done = false;
  // Taken when a frame is produced or triggered, not when it reaches a buffer, so a frame lost to
  // an underrun leaves a gap in the ids the consumer sees.
  std::uint64_t next_frame_id = 1;
  // Ordered by due time, not by id. If frame 3 is late by 500 ms and frame 4 is due at once, 4
  // comes out before 3.
  std::multimap<Clock::time_point, std::uint64_t> pending;  // frames due, by time
  std::multiset<Clock::time_point> pulses;                  // line pulses due
};

struct Interface {
  std::string id;
  std::vector<std::unique_ptr<Device>> devices;
};

struct TlObj : Obj {
  TlObj() : Obj(Kind::TL) {}
  // False until TLUpdateInterfaceList succeeds on this handle. Until then the count is 0 and no
  // index or id is accepted, which catches a consumer that enumerates without updating first.
  bool listed = false;
  // Open interfaces by id. It refuses a second open of the same interface and keeps TLClose from
  // succeeding while one is still open.
  std::map<std::string, IfObj*> open;
};

struct IfObj : Obj {
  IfObj() : Obj(Kind::IF) {}
  Interface* iface = nullptr;
  bool listed = false;
  // Counts DevObj handles made through this interface. IFClose refuses while it is above zero,
  // because each of those handles keeps a pointer back to this object.
  int open_devices = 0;
};

struct PortObj : Obj {
  PortObj() : Obj(Kind::PORT) {}
  DevObj* dev = nullptr;
};

struct DevObj : Obj {
  DevObj() : Obj(Kind::DEV) {}
  IfObj* parent = nullptr;
  Device* device = nullptr;
  // The value of g_plug.generation when the handle was opened; stale() compares the two to tell
  // handles from before an unplug from later ones.
  std::uint64_t generation = 0;
  DEVICE_ACCESS_FLAGS flags = 0;
  // Embedded, so it shares the handle's lifetime. It is entered into and taken out of g_live by
  // hand and must not go through forget(), which would delete memory that was not allocated on its
  // own.
  PortObj port;
  DsObj* ds = nullptr;
};

struct EventObj;

struct BufObj : Obj {
  BufObj() : Obj(Kind::BUF) {}
  // Who holds the buffer. It goes from announced to input when queued, to output when filled and
  // to delivered when EventGetData hands it out; delivered buffers can be queued again. The states
  // input and output match membership of the stream's two deques, so both must change together.
  enum class State { announced, input, output, delivered } state = State::announced;
  DsObj* ds = nullptr;
  std::byte* mem = nullptr;
  std::size_t size = 0;
  void* user = nullptr;
  // True when DSAllocAndAnnounceBuffer allocated mem, which DSRevokeBuffer or DSClose then frees.
  // Otherwise the memory stays the consumer's.
  bool own = false;
  // The last frame's description.
  std::size_t width = 0, height = 0, filled = 0, x_padding = 0;
  std::uint64_t pixel_format = 0, frame_id = 0;
  // Empty means the scenario withholds the value, and DSGetBufferInfo then answers
  // GC_ERR_NOT_AVAILABLE instead of a number.
  std::optional<std::uint64_t> timestamp_ns, timestamp;
  bool incomplete = false;
};

struct EventObj : Obj {
  EventObj() : Obj(Kind::EVENT) {}
  DsObj* ds = nullptr;
  // A pending abort. It stays set until one wait consumes it or EventFlush clears it, so a kill
  // that arrives between two waits is not lost.
  bool kill = false;
  // Number of threads inside EventGetData. While it is above zero the event must not be deleted,
  // since those threads sleep on cv and use the object again after waking; GCUnregisterEvent and
  // DSClose both check it.
  int waiters = 0;
  std::condition_variable cv;
};

struct DsObj : Obj {
  DsObj() : Obj(Kind::DS) {}
  DevObj* dev = nullptr;
  // Owns the announced buffers, in announce order. The deques below only refer to them, so a
  // buffer has to be out of both before it is deleted.
  std::vector<BufObj*> buffers;
  std::deque<BufObj*> input, output;
  EventObj* event = nullptr;
  bool acquiring = false;
  bool stop = false;
  // Runs between DSStartAcquisition and stop_engine(). It must be joined before the stream is
  // deleted or started again, because destroying or assigning over a joinable std::thread ends the
  // process.
  std::thread engine;
  std::condition_variable engine_cv;
  std::uint64_t delivered = 0, underruns = 0;
  // The pattern of the current frame geometry, copied into each buffer.
  std::vector<std::byte> pattern;
  // Geometry and pixel code that pattern was built for; make_pattern() rebuilds only when this
  // text changes.
  std::string pattern_key;
};

// ---- process state, all guarded by g_mutex ----

std::mutex g_mutex;
bool g_initialised = false;
// Kept after GCCloseLib, so the last flush there still finds "counters_file".
Json g_scenario = Json::object();
std::vector<std::unique_ptr<Interface>> g_interfaces;
TlObj* g_tl = nullptr;
// Addresses of the live handle objects. A handle is looked up here before it is dereferenced, so a
// closed or invented one is answered with an error instead of being read.
std::set<Obj*> g_live;
Json g_counters;
Json g_writes = Json::array();
Json g_breach_log = Json::array();
// Frames filled since the counters file was last written. deliver() uses it to write the file once
// per 20 frames instead of once per frame.
std::uint64_t g_unflushed_frames = 0;

// The control's "unplug" takes every device away (it survives GCCloseLib, like the counters):
// none is listed, and every handle opened before answers `code` (or, `silent`, lets waits time
// out and port reads answer TIMEOUT) until it is closed. "replug" lists them again; handles
// opened before the unplug stay dead.
struct Plug {
  bool unplugged = false;
  std::uint64_t generation = 0;  // bumped at each unplug
  GC_ERROR code = GC_ERR_IO;
  bool silent = false;
} g_plug;

// Kept per thread, so GCGetLastError describes the calling thread's own last failure. A call that
// succeeds does not clear it.
thread_local GC_ERROR t_last_code = GC_ERR_SUCCESS;
thread_local std::string t_last_text;

// Creates the keys with zeros, so a reply lists a counter even if its event has not happened. The
// breach and write logs are emptied along with them.
void reset_counters() {
  g_counters = Json::object();
  for (const char* k : {"init", "tl_opens", "interface_updates", "device_updates", "updates", "interface_opens",
                        "device_opens", "open_refusals", "module_event_registrations", "stream_opens",
                        "acquisition_starts", "software_triggers", "ignored_triggers", "line_pulses", "lost_pulses",
                        "frames_filled", "frames_delivered", "underruns", "port_reads", "port_writes",
                        "refused_writes", "breaches", "unplugs", "replugs"})
    g_counters[k] = 0;
  g_writes = Json::array();
  g_breach_log = Json::array();
}

Json snapshot() {
  Json j = g_counters;
  j["breach_log"] = g_breach_log;
  j["writes"] = g_writes;
  return j;
}

// Writes the snapshot to a temporary file and renames it over the target, so a test that polls the
// file sees either the old or the new contents and not half of them. Without "counters_file" it
// only resets the unflushed frame count.
void flush_counters() {
  g_unflushed_frames = 0;
  const std::string path = g_scenario.value("counters_file", "");
  if (path.empty()) return;
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << snapshot().dump() << "\n";
  }
  std::rename(tmp.c_str(), path.c_str());
}

// Adds to a counter and writes the file at once. Code that changes several counters, or runs
// often, updates g_counters directly and leaves the write to a later flush.
void count(const char* key, std::uint64_t n = 1) {
  g_counters[key] = g_counters.value(key, std::uint64_t{0}) + n;
  flush_counters();
}

// Records the error for GCGetLastError and returns the code, so callers can write "return
// fail(...)". Pass breach only when the consumer broke a rule; errors the scenario asks for or a
// device causes are left out of the breach count.
GC_ERROR fail(GC_ERROR code, std::string text, bool breach = false) {
  t_last_code = code;
  t_last_text = std::move(text);
  if (breach) {
    // The text is logged before count(), whose flush then writes a file holding both the new entry
    // and the raised counter. It is read from t_last_text because text has been moved from.
    g_breach_log.push_back(t_last_text);
    count("breaches");
  }
  return code;
}

template <typename T>
T* as(void* h, Kind k) {
  auto* o = static_cast<Obj*>(h);
  // The order matters: the null and g_live checks come first because reading o->kind through a
  // stale pointer would touch freed memory.
  if (!h || !g_live.count(o) || o->kind != k) return nullptr;
  return static_cast<T*>(o);
}

template <typename T>
T* make() {
  // The object is owned by raw pointer from here on. It has to end in forget(), which removes it
  // from g_live and deletes it.
  auto* o = new T;
  g_live.insert(o);
  return o;
}

void forget(Obj* o) {
  g_live.erase(o);
  delete o;
}

#define FAKE_LOCK std::unique_lock<std::mutex> lock(g_mutex)
// Returns from the calling function, and must come after FAKE_LOCK since it reads g_initialised
// and may write the counters.
#define NEED_INIT \
  if (!g_initialised) return fail(GC_ERR_NOT_INITIALIZED, "GCInitLib was not called", true)

// ---- info answers ----

GC_ERROR put_text(const std::string& s, INFO_DATATYPE* type, void* buf, std::size_t* size) {
  // Follows the two-call pattern of the interface: with a null buf only the needed size is stored,
  // otherwise the text is copied. The size includes the terminating zero, so "ostra" needs 6
  // bytes.
  if (!size) return fail(GC_ERR_INVALID_PARAMETER, "size pointer is NULL", true);
  if (type) *type = INFO_DATATYPE_STRING;
  const std::size_t need = s.size() + 1;
  if (!buf) {
    *size = need;
    return GC_ERR_SUCCESS;
  }
  // Not a breach. *size keeps the caller's value here; the needed size is in the error text.
  if (*size < need) return fail(GC_ERR_BUFFER_TOO_SMALL, "text needs " + std::to_string(need) + " bytes");
  std::memcpy(buf, s.c_str(), need);
  *size = need;
  return GC_ERR_SUCCESS;
}

template <typename T>
GC_ERROR put_value(T v, INFO_DATATYPE t, INFO_DATATYPE* type, void* buf, std::size_t* size) {
  // Writes exactly sizeof(T) bytes, so the type of the argument has to agree with the data type
  // tag given in t. That is why callers build bool8(...) or std::size_t{0} rather than pass a
  // plain bool or int.
  if (!size) return fail(GC_ERR_INVALID_PARAMETER, "size pointer is NULL", true);
  if (type) *type = t;
  if (!buf) {
    *size = sizeof v;
    return GC_ERR_SUCCESS;
  }
  if (*size < sizeof v) return fail(GC_ERR_BUFFER_TOO_SMALL, "value needs " + std::to_string(sizeof v) + " bytes");
  std::memcpy(buf, &v, sizeof v);
  *size = sizeof v;
  return GC_ERR_SUCCESS;
}

GC_ERROR put_id(const std::string& s, char* buf, std::size_t* size) { return put_text(s, nullptr, buf, size); }

// ---- scenario ----

void chatter() {
  // Imitates a producer that prints to standard error, when the scenario asks for it. The whole
  // text is gathered first and sent in one write to descriptor 2, bypassing the stream buffers of
  // the process.
  if (!g_scenario.value("chatter", false)) return;
  std::string text;
  for (const char* fn : {"DSGetBufferChunkData", "IFGetParentTL", "DevGetParentIF", "DSGetParentDev", "GCWritePortStacked"})
    text += std::string("GenTL producer does not implement ") + fn + "\n";
  for (const auto& line : g_scenario.value("stderr_lines", std::vector<std::string>{})) text += line + "\n";
  [[maybe_unused]] const auto n = ::write(2, text.data(), text.size());
}

// Rebuilds the interfaces and devices from scratch. With no scenario path set, the empty object
// gives one interface with one default device. Throws on an unreadable file, bad JSON or an
// unknown node map, which GCInitLib turns into an error.
void load_scenario() {
  g_scenario = Json::object();
  if (const char* path = std::getenv("OSTRA_FAKE_GENTL_SCENARIO"); path && *path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error(std::string("cannot read the scenario ") + path);
    g_scenario = Json::parse(in);
  }
  g_interfaces.clear();
  Json ifaces = g_scenario.value("interfaces", Json::array());
  // Short form: a scenario without "interfaces" may list "devices" at the top level. Leaving that
  // out gives one default device, while an empty "devices" list gives an interface with none.
  if (ifaces.empty())
    ifaces.push_back(Json{{"id", "FakeIF0"}, {"devices", g_scenario.value("devices", Json::array({Json::object()}))}});
  int n = 0;
  for (const auto& i : ifaces) {
    auto iface = std::make_unique<Interface>();
    iface->id = i.value("id", "FakeIF" + std::to_string(g_interfaces.size()));
    for (const auto& d : i.value("devices", Json::array())) {
      auto dev = std::make_unique<Device>();
      dev->cfg = d;
      // The default argument is evaluated even when "id" is present, so n counts positions across
      // all interfaces. If the first device is named and the second is not, the second becomes
      // FakeDev1, not FakeDev0.
      dev->id = d.value("id", "FakeDev" + std::to_string(n++));
      dev->model = make_model(d);
      dev->next_frame_id = d.value("first_frame_id", std::uint64_t{1});
      iface->devices.push_back(std::move(dev));
    }
    g_interfaces.push_back(std::move(iface));
  }
}

// Tells whether a frame id is in one of the scenario's id lists, such as "late" or "incomplete". A
// missing list matches nothing.
bool listed_in(const Json& cfg, const char* key, std::uint64_t id) {
  for (const auto& v : cfg.value(key, Json::array()))
    if (v.get<std::uint64_t>() == id) return true;
  return false;
}

// ---- unplugged devices ----

bool stale(const DevObj* dev) { return g_plug.unplugged || dev->generation != g_plug.generation; }

// The answer of a call on a handle of an unplugged device (not a breach: the consumer cannot
// know before it asks).
GC_ERROR gone(const DevObj*) {
  // A silent unplug looks like a camera that stopped answering, so the call reports a timeout;
  // otherwise the code chosen by the unplug request is given.
  if (g_plug.silent) return fail(GC_ERR_TIMEOUT, "the device does not answer");
  return fail(g_plug.code, "the device was unplugged");
}

// The devices an update would list now: none while unplugged, otherwise all of the interface's
// devices in scenario order. Indices given to IFGetDeviceID refer to this list.
std::vector<Device*> plugged(Interface* iface) {
  std::vector<Device*> out;
  if (g_plug.unplugged) return out;
  for (auto& d : iface->devices) out.push_back(d.get());
  return out;
}

// ---- frames ----

void make_pattern(DsObj* ds, std::size_t row, std::size_t pad, std::size_t h, std::uint32_t code) {
  // row is the number of image bytes in a line and pad the filler bytes after it. The scenario's
  // "pattern" is not part of the key because a device's cfg does not change while its streams
  // exist.
  const std::string key = std::to_string(row) + "/" + std::to_string(pad) + "/" + std::to_string(h) + "/" + std::to_string(code);
  if (key == ds->pattern_key) return;
  ds->pattern.assign((row + pad) * h, std::byte{0});
  const Json& cfg = ds->dev->device->cfg;
  const Json p = cfg.value("pattern", Json("ramp"));
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < row; ++x)
      ds->pattern[y * (row + pad) + x] =
          std::byte(p.is_number() ? p.get<int>() : static_cast<int>((x + y) & 0xFF));
  ds->pattern_key = key;
}

// Moves one frame into the oldest queued buffer and puts that buffer on the output queue, where
// EventGetData finds it. The caller holds g_mutex. With no queued buffer the frame is dropped and
// counted as an underrun, and its id is not used again.
void deliver(DsObj* ds, std::uint64_t id) {
  Device& d = *ds->dev->device;
  if (stale(ds->dev)) return;  // the frame of a stream whose device went away
  if (ds->input.empty()) {
    ++ds->underruns;
    count("underruns");
    return;
  }
  BufObj* b = ds->input.front();
  ds->input.pop_front();
  const DeviceModel& m = *d.model;
  const std::size_t w = m.width(), h = m.height();
  const std::uint32_t code = m.pixel_format();
  // Line length in bytes, rounded up for packed formats: 5 pixels of 12 bits are 60 bits, and (60
  // + 7) / 8 gives 8 bytes.
  const std::size_t row = (w * pixel_bits(code) + 7) / 8;
  const std::size_t pad = d.cfg.value("x_padding", std::size_t{0});
  make_pattern(ds, row, pad, h, code);
  const std::size_t payload = ds->pattern.size();
  b->width = w;
  b->height = h;
  b->x_padding = pad;
  b->pixel_format = code;
  // Changes only the format the buffer reports. The bytes and the line length still follow the
  // device's own format, which lets a test make the two disagree. A name outside the table falls
  // back to the device's code.
  if (d.cfg.contains("buffer_pixel_format"))
    b->pixel_format = pfnc_code(d.cfg["buffer_pixel_format"].get<std::string>()).value_or(code);
  b->frame_id = id;
  // A buffer smaller than the frame gets the part that fits and is marked incomplete: 1000 bytes
  // of payload in a 600-byte buffer gives filled = 600.
  b->filled = std::min(payload, b->size);
  b->incomplete = payload > b->size;
  const Json& p = d.cfg.value("pattern", Json("ramp"));
  // Fills the bytes that fit, padding included, with the low byte of the frame id, so a test can
  // tell from the image which frame it got. Frame 258 is filled with 2.
  if (p == "frame_id") std::memset(b->mem, static_cast<int>(id & 0xFF), b->filled);
  else std::memcpy(b->mem, ds->pattern.data(), b->filled);
  // Only the reported size is halved; the bytes have already been written. It works on the clipped
  // size, so 600 filled bytes are reported as 300.
  if (listed_in(d.cfg, "incomplete", id)) {
    b->incomplete = true;
    b->filled /= 2;
  }
  // Reports at most one filled byte but leaves the incomplete flag as it was, so the buffer can
  // claim to be complete while holding too little data to be an image.
  if (listed_in(d.cfg, "unconvertible", id)) b->filled = std::min<std::size_t>(b->filled, 1);
  const auto now_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
  // Three cases for a scenario key: absent gives the clock value, null gives no timestamp at all,
  // and a number gives that number for each frame.
  const auto stamp = [&](const char* key, std::uint64_t dflt) -> std::optional<std::uint64_t> {
    if (!d.cfg.contains(key)) return dflt;
    if (d.cfg[key].is_null()) return std::nullopt;
    return d.cfg[key].get<std::uint64_t>();
  };
  b->timestamp_ns = stamp("timestamp_ns", now_ns);
  // Ticks of one microsecond, in step with the 1000000 Hz that device_info() answers for the
  // timestamp frequency.
  b->timestamp = stamp("timestamp", now_ns / 1000);
  b->state = BufObj::State::output;
  ds->output.push_back(b);
  // This path runs at the frame rate, so the counter is raised without a file write and the flush
  // comes once 20 frames have gathered.
  g_counters["frames_filled"] = g_counters.value("frames_filled", std::uint64_t{0}) + 1;
  if (++g_unflushed_frames >= 20) flush_counters();
  if (ds->event) ds->event->cv.notify_all();
}

// A frame for a trigger (software or line): due now, or late when the scenario says so.
void trigger_frame(Device& d) {
  // The id is taken at the trigger, before any delay, so a late frame keeps its place in the
  // numbering. The caller wakes the engine or is the engine itself; this function only adds to
  // pending.
  const std::uint64_t id = d.next_frame_id++;
  auto due = Clock::now();
  if (listed_in(d.cfg, "late", id)) due += std::chrono::milliseconds(d.cfg.value("late_ms", 500));
  d.pending.emplace(due, id);
}

// True when the source name starts with "Line", whatever follows, so "Line0" and "Line1" both
// react to the same scheduled pulses.
bool line_source(const DeviceModel& m) { return m.trigger_source().rfind("Line", 0) == 0; }

// The stream's thread. Each round turns due pulses into trigger frames, delivers due pending
// frames, adds a free-running frame if one is due, then sleeps until the earliest next due time.
// It holds g_mutex except while waiting, so whoever changes the device or stream state must notify
// engine_cv for the change to be seen.
void run_engine(DsObj* ds) {
  std::unique_lock<std::mutex> lock(g_mutex);
  Device& d = *ds->dev->device;
  const double fps = d.cfg.value("fps", 100.0);
  // A free-running camera delivers its first frame one period after acquisition starts, not at
  // once: a slow rate then really means no frame within a short wait, whatever the scheduling.
  const auto period = std::chrono::nanoseconds(fps > 0 ? static_cast<std::int64_t>(1e9 / fps) : 0);
  auto next_free = Clock::now() + period;
  while (!ds->stop) {
    const auto now = Clock::now();
    // Pulses come before pending frames, so a pulse due now puts its frame in pending in time for
    // delivery in this same round. A pulse that finds acquisition off, the trigger off or a source
    // other than a line is counted as lost.
    while (!d.pulses.empty() && *d.pulses.begin() <= now) {
      d.pulses.erase(d.pulses.begin());
      g_counters["line_pulses"] = g_counters.value("line_pulses", 0) + 1;
      if (d.acquisition_on && d.model->trigger_on() && line_source(*d.model)) trigger_frame(d);
      else count("lost_pulses");
      flush_counters();
    }
    while (!d.pending.empty() && d.pending.begin()->first <= now) {
      const std::uint64_t id = d.pending.begin()->second;
      d.pending.erase(d.pending.begin());
      deliver(ds, id);
    }
    const bool free_run = d.acquisition_on && !d.model->trigger_on();
    std::optional<Clock::time_point> wake;
    if (free_run) {
      // Unpaced mode makes one frame per queued buffer and so causes no underruns. Once the input
      // queue is empty no wake time is set, and the thread sleeps until DSQueueBuffer or another
      // change notifies it.
      if (fps <= 0) {
        if (!ds->input.empty()) {
          deliver(ds, d.next_frame_id++);
          continue;
        }
      } else {
        if (now >= next_free) {
          deliver(ds, d.next_frame_id++);
          next_free += period;
          // Drops the backlog after a delay. With a 10 ms period, a frame due at 100 and served at
          // 135 moves next_free to 110, then up to 135, so one more frame follows at once and the
          // next is due at 145, instead of a burst of all the missed ones.
          if (next_free < now) next_free = now;
        }
        wake = next_free;
      }
    } else {
      // While not free-running, the next frame is kept a full period ahead, so switching to free
      // run starts with a whole period and not with a frame that was due long ago.
      next_free = now + period;
    }
    // The sleep ends at the earliest of the next free-running frame, the next pulse and the next
    // pending frame. With none of them set, only a notification ends it.
    if (!d.pulses.empty() && (!wake || *d.pulses.begin() < *wake)) wake = *d.pulses.begin();
    if (!d.pending.empty() && (!wake || d.pending.begin()->first < *wake)) wake = d.pending.begin()->first;
    if (wake) ds->engine_cv.wait_until(lock, *wake);
    else ds->engine_cv.wait(lock);
  }
}

// Stops and joins the engine; does nothing when no thread runs. The caller passes its own lock,
// which is released during the join and held again on return, so state read before the call may
// have changed.
void stop_engine(DsObj* ds, std::unique_lock<std::mutex>& lock) {
  if (!ds->engine.joinable()) return;
  ds->stop = true;
  ds->engine_cv.notify_all();
  // The engine needs g_mutex to wake from its wait and see stop, so joining with the lock held
  // would never finish.
  lock.unlock();
  ds->engine.join();
  lock.lock();
  // Cleared for the next start; otherwise a new engine would leave its loop at once.
  ds->stop = false;
  flush_counters();
}

// Makes the engines recompute their wake time after a device change. An engine sleeping without a
// deadline would otherwise miss a new pulse, a trigger or an acquisition start.
void wake_engines(Device& d) {
  for (DevObj* h : d.holders)
    if (h->ds) h->ds->engine_cv.notify_all();
}

}  // namespace
}  // namespace fake_gentl

using namespace fake_gentl;

// ---- library ----

FAKE_EXPORT GC_ERROR GCInitLib() {
  FAKE_LOCK;
  if (g_initialised) return fail(GC_ERR_RESOURCE_IN_USE, "GCInitLib called twice", true);
  try {
    load_scenario();
  } catch (const std::exception& e) {
    return fail(GC_ERR_ERROR, e.what());
  }
  // Only the first initialisation creates the counters. They add up over later GCInitLib and
  // GCCloseLib cycles until the control's "reset".
  if (g_counters.is_null()) reset_counters();
  g_initialised = true;
  count("init");
  chatter();
  return GC_ERR_SUCCESS;
}

FAKE_EXPORT GC_ERROR GCCloseLib() {
  FAKE_LOCK;
  NEED_INIT;
  // The modules close from the inside out: DevClose refuses with a stream open, IFClose with
  // devices open and TLClose with interfaces open. Once the system module is gone, no handle
  // points into the devices destroyed below.
  if (g_tl) return fail(GC_ERR_RESOURCE_IN_USE, "GCCloseLib with the system module open", true);
  g_interfaces.clear();
  g_initialised = false;
  flush_counters();
  return GC_ERR_SUCCESS;
}

FAKE_EXPORT GC_ERROR GCGetInfo(TL_INFO_CMD cmd, INFO_DATATYPE* type, void* buf, std::size_t* size) {
  FAKE_LOCK;
  switch (cmd) {
    case TL_INFO_VENDOR: return put_text("ostra", type, buf, size);
    case TL_INFO_MODEL: return put_text("fake_gentl", type, buf, size);
    case TL_INFO_TLTYPE: return put_text("Custom", type, buf, size);
    default: return fail(GC_ERR_NOT_IMPLEMENTED, "info " + std::to_string(cmd));
  }
}

FAKE_EXPORT GC_ERROR GCGetLastError(GC_ERROR* code, char* text, std::size_t* size) {
  // Works only on the thread's own error state, so it needs no lock. Its own errors are returned
  // without fail(), which would overwrite the message the caller is trying to read.
  if (!size) return GC_ERR_INVALID_PARAMETER;
  if (code) *code = t_last_code;
  const std::size_t need = t_last_text.size() + 1;
  if (!text) {
    *size = need;
    return GC_ERR_SUCCESS;
  }
  if (*size < need) {
    *size = need;
    return GC_ERR_BUFFER_TOO_SMALL;
  }
  std::memcpy(text, t_last_text.c_str(), need);
  *size = need;
  return GC_ERR_SUCCESS;
}

// ---- system module ----

FAKE_EXPORT GC_ERROR TLOpen(TL_HANDLE* out) {
  FAKE_LOCK;
  NEED_INIT;
  if (!out) return fail(GC_ERR_INVALID_PARAMETER, "TLOpen: NULL", true);
  if (g_tl) return fail(GC_ERR_RESOURCE_IN_USE, "TLOpen called twice", true);
  g_tl = make<TlObj>();
  *out = g_tl;
  count("tl_opens");
  return GC_ERR_SUCCESS;
}

FAKE_EXPORT GC_ERROR TLClose(TL_HANDLE h) {
  FAKE_LOCK;
  NEED_INIT;
  auto* tl = as<TlObj>(h, Kind::TL);
  if (!tl) return fail(GC_ERR_INVALID_HANDLE, "TLClose: not a system handle", true);
  if (!tl->open.empty()) return fail(GC_ERR_RESOURCE_IN_USE, "TLClose with interfaces open", true);
  forget(tl);
  g_tl = nullptr;
  return GC_ERR_SUCCESS;
}

FAKE_EXPORT GC_ERROR TLGetInfo(TL_HANDLE h, TL_INFO_CMD cmd, INFO_DATATYPE* type, void* buf, std::size_t* size) {
  {
    // The lock is held only for the handle check. GCGetInfo takes g_mutex itself, and the mutex is
    // not recursive, so calling it inside this block would deadlock.
    FAKE_LOCK;
    NEED_INIT;
    if (!as<TlObj>(h, Kind::TL)) return fail(GC_ERR_INVALID_HANDLE, "TLGetInfo: not a system handle", true);
  }
  return GCGetInfo(cmd, type, buf, size);
}

FAKE_EXPORT GC_ERROR TLUpdateInterfaceList(TL_HANDLE h, bool8* changed, std::uint64_t) {
  FAKE_LOCK;
  NEED_INIT;
  auto* tl = as<TlObj>(h, Kind::TL);
  if (!tl) return fail(GC_ERR_INVALID_HANDLE, "TLUpdateInterfaceList: not a system handle", true);
  chatter();
  // Raised without a flush because the count() that follows writes both changes in one go.
  g_counters["interface_updates"] = g_counters.value("interface_updates", 0) + 1;
  count("updates");
  // A failed update leaves listed untouched: a handle that never updated stays unlisted, and one
  // that did keeps its list.
  if (g_scenario.contains("update_error")) {
    const Json& e = g_scenario["update_error"];
    return fail(e.value("code", GC_ERR_TIMEOUT), e.value("text", "timed out"));
  }
  // The interface list is fixed from GCInitLib on, so only the first successful update of a handle
  // reports a change.
  if (changed) *changed = tl->listed ? 0 : 1;
  tl->listed = true;
  return GC_ERR_SUCCESS;
}

FAKE_EXPORT GC_ERROR TLGetNumInterfaces(TL_HANDLE h, std::uint32_t* n) {
  FAKE_LOCK;
  NEED_INIT;
  auto* tl = as<TlObj>(h, Kind::TL);
  if (!tl || !n) return fail(GC_ERR_INVALID_HANDLE, "TLGetNumInterfaces: bad argument", true);
  *n = tl->listed ? static_cast<std::uint32_t>(g_interfaces.size()) : 0;
  return GC_ERR_SUCCESS;
}

FAKE_EXPORT GC_ERROR TLGetInterfaceID(TL_HANDLE h, std::uint32_t i, char* id, std::size_t* size) {
  FAKE_LOCK;
  NEED_INIT;
  auto* tl = as<TlObj>(h, Kind::TL);
  if (!tl) return fail(GC_ERR_INVALID_HANDLE, "TLGetInterfaceID: not a system handle", true);
  if (!tl->listed || i >= g_interfaces.size()) return fail(GC_ERR_INVALID_INDEX, "no interface " + std::to_string(i), true);
  return put_id(g_interfaces[i]->id, id, size);
}

FAKE_EXPORT GC_ERROR TLOpenInterface(TL_HANDLE h, const char* id, IF_HANDLE* out) {
  FAKE_LOCK;
  NEED_INIT;
  auto* tl = as<TlObj>(h, Kind::TL);
  if (!tl || !id || !out) return fail(GC_ERR_INVALID_HANDLE, "TLOpenInterface: bad argument", true);
  Interface* found = nullptr;
  for (auto& i : g_interfaces)
    if (tl->listed && i->id == id) found = i.get();
  if (!found) return fail(GC_ERR_INVALID_ID, std::string("no listed interface ") + id, true);
  // An interface has at most one open handle, and its id is the key that IFClose uses to remove
  // the entry again.
  if (tl->open.count(id)) return fail(GC_ERR_RESOURCE_IN_USE, std::string("interface opened twice: ") + id, true);
  auto* o = make<IfObj>();
  o->iface = found;
  tl->open[id] = o;
  *out = o;
  count("interface_opens");
  return GC_ERR_SUCCESS;
}

// ---- interface module ----

FAKE_EXPORT GC_ERROR IFClose(IF_HANDLE h) {
  FAKE_LOCK;
  NEED_INIT;
  auto* o = as<IfObj>(h, Kind::IF);
  if (!o) return fail(GC_ERR_INVALID_HANDLE, "IFClose: not an interface handle", true);
  if (o->open_devices > 0) return fail(GC_ERR_RESOURCE_IN_USE, "IFClose with devices open", true);
  // g_tl is valid here because TLClose refuses while any interface is in its open map. The entry
  // goes first, since the id is read through the object that forget() deletes.
  g_tl->open.erase(o->iface->id);
  forget(o);
  return GC_ERR_SUCCESS;
}

FAKE_EXPORT GC_ERROR IFGetInfo(IF_HANDLE h, INTERFACE_INFO_CMD cmd, INFO_DATATYPE* type, void* buf, std::size_t* size) {
  FAKE_LOCK;
  NEED_INIT;
  auto* o = as<IfObj>(h, Kind::IF);
  if (!o) return fail(GC_ERR_INVALID_HANDLE, "IFGetInfo: not an interface handle", true);
  if (cmd == INTERFACE_INFO_ID || cmd == INTERFACE_INFO_DISPLAYNAME) return put_text(o->iface->id, type, buf, size);
  if (cmd == INTERFACE_INFO_TLTYPE) return put_text("Custom", type, buf, size);
  return fail(GC_ERR_NOT_IMPLEMENTED, "interface info " + std::to_string(cmd));
}

FAKE_EXPORT GC_ERROR IFUpdateDeviceList(IF_HANDLE h, bool8* changed, std::uint64_t) {
  FAKE_LOCK;
  NEED_INIT;
  auto* o = as<IfObj>(h, Kind::IF);
  if (!o) return fail(GC_ERR_INVALID_HANDLE, "IFUpdateDeviceList: not an interface handle", true);
  g_counters["device_updates"] = g_counters.value("device_updates", 0) + 1;
  count("updates");
  // Reports a change only on the first update of this handle. Plugging devices out or in later
  // shows in the count and the ids, not in this flag.
  if (changed) *changed = o->listed ? 0 : 1;
  o->listed = true;
  return GC_ERR_SUCCESS;
}

FAKE_EXPORT GC_ERROR IFGetNumDevices(IF_HANDLE h, std::uint32_t* n) {
  FAKE_LOCK;
  NEED_INIT;
  auto* o = as<IfObj>(h, Kind::IF);
  if (!o || !n) return fail(GC_ERR_INVALID_HANDLE, "IFGetNumDevices: bad argument", true);
  *n = o->listed ? static_cast<std::uint32_t>(plugged(o->iface).size()) : 0;
  return GC_ERR_SUCCESS;
}

FAKE_EXPORT GC_ERROR IFGetDeviceID(IF_HANDLE h, std::uint32_t i, char* id, std::size_t* size) {
  FAKE_LOCK;
  NEED_INIT;
  auto* o = as<IfObj>(h, Kind::IF);
  if (!o) return fail(GC_ERR_INVALID_HANDLE, "IFGetDeviceID: not an interface handle", true);
  // Built anew at each call, so after an unplug an index that was good before is out of range and
  // is answered as a breach.
  const std::vector<Device*> list = plugged(o->iface);
  if (!o->listed || i >= list.size()) return fail(GC_ERR_INVALID_INDEX, "no device " + std::to_string(i), true);
  return put_id(list[i]->id, id, size);
}

namespace fake_gentl {
namespace {

// Finds a device by id only if this handle has updated its list and the device is plugged in. Null
// means the id is not acceptable now, whatever the reason.
Device* find_device(IfObj* o, const char* id) {
  if (!o->listed || !id) return nullptr;
  for (Device* d : plugged(o->iface))
    if (d->id == id) return d;
  return nullptr;
}

// Shared by IFGetDeviceInfo and DevGetInfo. For the text items the order decides: a code in
// "failing_info" wins, then "absent_info", then the device's own value, then a default.
// "user_name" has no default and is not available unless the scenario gives it.
GC_ERROR device_info(Device& d, DEVICE_INFO_CMD cmd, INFO_DATATYPE* type, void* buf, std::size_t* size) {
  static const std::map<DEVICE_INFO_CMD, std::string> keys = {
      {DEVICE_INFO_VENDOR, "vendor"},      {DEVICE_INFO_MODEL, "model"},
      {DEVICE_INFO_TLTYPE, "tl_type"},     {DEVICE_INFO_DISPLAYNAME, "display_name"},
      {DEVICE_INFO_SERIAL_NUMBER, "serial"}, {DEVICE_INFO_USER_DEFINED_NAME, "user_name"},
      {DEVICE_INFO_VERSION, "version"}};
  if (cmd == DEVICE_INFO_ID) return put_text(d.id, type, buf, size);
  if (cmd == DEVICE_INFO_ACCESS_STATUS) {
    std::int32_t status = DEVICE_ACCESS_STATUS_READWRITE;
    // The status reflects the handle opened first among those still open; later ones do not change
    // it.
    if (!d.holders.empty()) status = d.holders.front()->flags == DEVICE_ACCESS_READONLY ? DEVICE_ACCESS_STATUS_OPEN_READONLY : DEVICE_ACCESS_STATUS_OPEN_READWRITE;
    return put_value(status, INFO_DATATYPE_INT32, type, buf, size);
  }
  if (cmd == DEVICE_INFO_TIMESTAMP_FREQUENCY) return put_value(std::uint64_t{1000000}, INFO_DATATYPE_UINT64, type, buf, size);
  const auto k = keys.find(cmd);
  if (k == keys.end()) return fail(GC_ERR_NOT_IMPLEMENTED, "device info " + std::to_string(cmd));
  const Json failing = d.cfg.value("failing_info", Json::object());
  if (failing.contains(k->second))
    return fail(failing[k->second].get<GC_ERROR>(), k->second + " cannot be read");
  for (const auto& a : d.cfg.value("absent_info", std::vector<std::string>{}))
    if (a == k->second) return fail(GC_ERR_NOT_AVAILABLE, k->second + " not available");
  static const std::map<std::string, std::string> defaults = {
      {"vendor", "ostra"}, {"model", "FakeCam"}, {"serial", "FAKE0001"}, {"tl_type", "Custom"}, {"version", "1.0"}};
  std::string value;
  if (d.cfg.contains(k->second)) value = d.cfg[k->second].get<std::string>();
  else if (k->second == "display_name")
    value = d.cfg.value("vendor", "ostra") + " " + d.cfg.value("model", "FakeCam") + " (" + d.cfg.value("serial", "FAKE0001") + ")";
  else if (defaults.count(k->second)) value = defaults.at(k->second);
  else return fail(GC_ERR_NOT_AVAILABLE, k->second + " not available");
  return put_text(value, type, buf, size);
}

std::string privilege_name(DEVICE_ACCESS_FLAGS f) {
  // Any value that is neither exclusive nor control is named read_only, so the flags must have
  // been checked first, as IFOpenDevice does.
  return f == DEVICE_ACCESS_EXCLUSIVE ? "exclusive" : f == DEVICE_ACCESS_CONTROL ? "control" : "read_only";
}

}  // namespace
}  // namespace fake_gentl

FAKE_EXPORT GC_ERROR IFGetDeviceInfo(IF_HANDLE h, const char* id, DEVICE_INFO_CMD cmd, INFO_DATATYPE* type, void* buf,
                                     std::size_t* size) {
  FAKE_LOCK;
  NEED_INIT;
  auto* o = as<IfObj>(h, Kind::IF);
  if (!o) return fail(GC_ERR_INVALID_HANDLE, "IFGetDeviceInfo: not an interface handle", true);
  Device* d = find_device(o, id);
  if (!d) return fail(GC_ERR_INVALID_ID, std::string("no listed device ") + (id ? id : "(null)"), true);
  return device_info(*d, cmd, type, buf, size);
}

FAKE_EXPORT GC_ERROR IFOpenDevice(IF_HANDLE h, const char* id, DEVICE_ACCESS_FLAGS flags, DEV_HANDLE* out) {
  FAKE_LOCK;
  NEED_INIT;
  auto* o = as<IfObj>(h, Kind::IF);
  if (!o || !out) return fail(GC_ERR_INVALID_HANDLE, "IFOpenDevice: bad argument", true);
  Device* d = find_device(o, id);
  if (!d) return fail(GC_ERR_INVALID_ID, std::string("no listed device ") + (id ? id : "(null)"), true);
  if (flags != DEVICE_ACCESS_READONLY && flags != DEVICE_ACCESS_CONTROL && flags != DEVICE_ACCESS_EXCLUSIVE)
    return fail(GC_ERR_INVALID_PARAMETER, "access flags " + std::to_string(flags), true);
  // Keyed by access level, so a scenario can refuse "exclusive" yet let the same consumer fall
  // back to "control". Each refusal can carry its own code and text.
  const Json refuse = d->cfg.value("refuse", Json::object());
  const std::string name = privilege_name(flags);
  if (refuse.contains(name)) {
    count("open_refusals");
    return fail(refuse[name].value("code", GC_ERR_ACCESS_DENIED), refuse[name].value("text", "access denied"));
  }
  // Another program holding the device, as the scenario says, then the holders in this process.
  std::vector<DEVICE_ACCESS_FLAGS> held;
  const std::string other = d->cfg.value("held_by", "");
  if (other == "control") held.push_back(DEVICE_ACCESS_CONTROL);
  if (other == "exclusive") held.push_back(DEVICE_ACCESS_EXCLUSIVE);
  for (DevObj* x : d->holders) held.push_back(x->flags);
  // Exclusive access shares with nobody, and two control holders clash. A control holder still
  // admits a read-only one and the reverse, and read-only holders do not clash with each other. A
  // refusal here is counted but is not a breach, as the consumer may have to try.
  for (DEVICE_ACCESS_FLAGS f : held) {
    if (f == DEVICE_ACCESS_EXCLUSIVE || flags == DEVICE_ACCESS_EXCLUSIVE ||
        (f == DEVICE_ACCESS_CONTROL && flags != DEVICE_ACCESS_READONLY)) {
      count("open_refusals");
      return fail(GC_ERR_ACCESS_DENIED, "device held with " + privilege_name(f) + " access");
    }
  }
  auto* dev = make<DevObj>();
  dev->parent = o;
  dev->device = d;
  dev->generation = g_plug.generation;
  dev->flags = flags;
  dev->port.dev = dev;
  // Makes the embedded port acceptable to as<PortObj>(); DevClose has to take this entry out
  // again.
  g_live.insert(&dev->port);
  d->holders.push_back(dev);
  ++o->open_devices;
  *out = dev;
  count("device_opens");
  return GC_ERR_SUCCESS;
}

// ---- device module ----

FAKE_EXPORT GC_ERROR DevClose(DEV_HANDLE h) {
  FAKE_LOCK;
  NEED_INIT;
  auto* dev = as<DevObj>(h, Kind::DEV);
  if (!dev) return fail(GC_ERR_INVALID_HANDLE, "DevClose: not a device handle", true);
  // The stream's engine and events reach the device through this handle, so the stream must be
  // closed first.
  if (dev->ds) return fail(GC_ERR_RESOURCE_IN_USE, "DevClose with the stream open", true);
  auto& holders = dev->device->holders;
  holders.erase(std::remove(holders.begin(), holders.end(), dev), holders.end());
  // Frames stop once the last handle is gone. While another handle remains, acquisition goes on.
  if (holders.empty()) dev->device->acquisition_on = false;
  --dev->parent->open_devices;
  // The port dies with dev, so its address must leave g_live before forget() frees the memory;
  // otherwise a kept port handle would still pass the check.
  g_live.erase(&dev->port);
  forget(dev);
  return GC_ERR_SUCCESS;
}

FAKE_EXPORT GC_ERROR DevGetInfo(DEV_HANDLE h, DEVICE_INFO_CMD cmd, INFO_DATATYPE* type, void* buf, std::size_t* size) {
  FAKE_LOCK;
  NEED_INIT;
  auto* dev = as<DevObj>(h, Kind::DEV);
  if (!dev) return fail(GC_ERR_INVALID_HANDLE, "DevGetInfo: not a device handle", true);
  if (stale(dev)) return gone(dev);
  return device_info(*dev->device, cmd, type, buf, size);
}

FAKE_EXPORT GC_ERROR DevGetPort(DEV_HANDLE h, PORT_HANDLE* out) {
  FAKE_LOCK;
  NEED_INIT;
  auto* dev = as<DevObj>(h, Kind::DEV);
  if (!dev || !out) return fail(GC_ERR_INVALID_HANDLE, "DevGetPort: bad argument", true);
  *out = &dev->port;
  return GC_ERR_SUCCESS;
}

FAKE_EXPORT GC_ERROR DevGetNumDataStreams(DEV_HANDLE h, std::uint32_t* n) {
  FAKE_LOCK;
  NEED_INIT;
  auto* dev = as<DevObj>(h, Kind::DEV);
  if (!dev || !n) return fail(GC_ERR_INVALID_HANDLE, "DevGetNumDataStreams: bad argument", true);
  *n = 1;
  return GC_ERR_SUCCESS;
}

FAKE_EXPORT GC_ERROR DevGetDataStreamID(DEV_HANDLE h, std::uint32_t i, char* id, std::size_t* size) {
  FAKE_LOCK;
  NEED_INIT;
  auto* dev = as<DevObj>(h, Kind::DEV);
  if (!dev) return fail(GC_ERR_INVALID_HANDLE, "DevGetDataStreamID: not a device handle", true);
  if (i != 0) return fail(GC_ERR_INVALID_INDEX, "no stream " + std::to_string(i), true);
  return put_id("Stream0", id, size);
}

FAKE_EXPORT GC_ERROR DevOpenDataStream(DEV_HANDLE h, const char* id, DS_HANDLE* out) {
  FAKE_LOCK;
  NEED_INIT;
  auto* dev = as<DevObj>(h, Kind::DEV);
  if (!dev || !id || !out) return fail(GC_ERR_INVALID_HANDLE, "DevOpenDataStream: bad argument", true);
  if (std::string(id) != "Stream0") return fail(GC_ERR_INVALID_ID, std::string("no stream ") + id, true);
  // The first check catches a consumer opening twice through its own handle, a breach. The one
  // below covers another handle on the same device, which this consumer may not know of, so it is
  // a plain error.
  if (dev->ds) return fail(GC_ERR_RESOURCE_IN_USE, "stream opened twice", true);
  for (DevObj* other : dev->device->holders)
    if (other->ds) return fail(GC_ERR_RESOURCE_IN_USE, "the stream is open through another handle");
  auto* ds = make<DsObj>();
  ds->dev = dev;
  dev->ds = ds;
  *out = ds;
  count("stream_opens");
  return GC_ERR_SUCCESS;
}

// ---- ports ----

FAKE_EXPORT GC_ERROR GCReadPort(PORT_HANDLE h, std::uint64_t address, void* buf, std::size_t* size) {
  FAKE_LOCK;
  NEED_INIT;
  auto* p = as<PortObj>(h, Kind::PORT);
  if (!p || !buf || !size) return fail(GC_ERR_INVALID_HANDLE, "GCReadPort: bad argument", true);
  // Counted before the unplug check, so reads on a dead handle are included. There is no flush: a
  // node map can read very often, and the number reaches the file with the next flush.
  g_counters["port_reads"] = g_counters.value("port_reads", 0) + 1;
  if (stale(p->dev)) return gone(p->dev);
  if (auto e = p->dev->device->model->read(address, buf, *size)) return fail(e->code, e->text, e->breach);
  return GC_ERR_SUCCESS;
}

FAKE_EXPORT GC_ERROR GCWritePort(PORT_HANDLE h, std::uint64_t address, const void* buf, std::size_t* size) {
  FAKE_LOCK;
  NEED_INIT;
  auto* p = as<PortObj>(h, Kind::PORT);
  if (!p || !buf || !size) return fail(GC_ERR_INVALID_HANDLE, "GCWritePort: bad argument", true);
  g_counters["port_writes"] = g_counters.value("port_writes", 0) + 1;
  if (stale(p->dev)) return gone(p->dev);
  // Checked before the model sees the write, so a write through a read-only handle changes no
  // register and is not logged.
  if (p->dev->flags == DEVICE_ACCESS_READONLY)
    return fail(GC_ERR_ACCESS_DENIED, "write through a read-only device handle", true);
  Device& d = *p->dev->device;
  WriteEffects fx;
  Json log;
  if (auto e = d.model->write(address, buf, *size, fx, log)) {
    count("refused_writes");
    return fail(e->code, e->text, e->breach);
  }
  // Only writes the model accepted get this far. The entry made by the model gains the device id,
  // so writes to several cameras can be told apart in one log.
  log["device"] = d.id;
  g_writes.push_back(log);
  if (fx.acquisition_start) {
    d.acquisition_on = true;
    g_counters["acquisition_starts"] = g_counters.value("acquisition_starts", 0) + 1;
    // Runs on the first acquisition start only. With delay 200, count 3 and interval 50, the
    // pulses fall 200, 250 and 300 ms after this write.
    if (d.cfg.contains("pulse_train") && !d.train_done) {
      const Json& t = d.cfg["pulse_train"];
      const auto start = Clock::now() + std::chrono::milliseconds(t.value("delay_ms", 200));
      for (int i = 0; i < t.value("count", 0); ++i)
        d.pulses.insert(start + std::chrono::milliseconds(i * t.value("interval_ms", 50)));
      d.train_done = true;
    }
  }
  if (fx.acquisition_stop) d.acquisition_on = false;
  if (fx.software_trigger) {
    g_counters["software_triggers"] = g_counters.value("software_triggers", 0) + 1;
    // A software trigger makes a frame only if acquisition is on, the trigger is on and its source
    // is "Software". Otherwise the write still succeeds and the trigger is counted as ignored.
    if (d.acquisition_on && d.model->trigger_on() && d.model->trigger_source() == "Software") trigger_frame(d);
    else g_counters["ignored_triggers"] = g_counters.value("ignored_triggers", 0) + 1;
  }
  flush_counters();
  // A start, a stop, a trigger or a new trigger mode changes what is due next, so sleeping engines
  // have to look again.
  wake_engines(d);
  return GC_ERR_SUCCESS;
}

FAKE_EXPORT GC_ERROR GCGetNumPortURLs(PORT_HANDLE h, std::uint32_t* n) {
  FAKE_LOCK;
  NEED_INIT;
  if (!as<PortObj>(h, Kind::PORT) || !n) return fail(GC_ERR_INVALID_HANDLE, "GCGetNumPortURLs: bad argument", true);
  *n = 1;
  return GC_ERR_SUCCESS;
}

FAKE_EXPORT GC_ERROR GCGetPortURL(PORT_HANDLE h, char* url, std::size_t* size) {
  FAKE_LOCK;
  NEED_INIT;
  auto* p = as<PortObj>(h, Kind::PORT);
  if (!p) return fail(GC_ERR_INVALID_HANDLE, "GCGetPortURL: not a port", true);
  // The scenario's "url" replaces the text only; the address and size answered by GCGetPortURLInfo
  // still come from the model.
  return put_id(p->dev->device->cfg.value("url", p->dev->device->model->url()), url, size);
}

FAKE_EXPORT GC_ERROR GCGetPortURLInfo(PORT_HANDLE h, std::uint32_t i, URL_INFO_CMD cmd, INFO_DATATYPE* type, void* buf,
                                      std::size_t* size) {
  FAKE_LOCK;
  NEED_INIT;
  auto* p = as<PortObj>(h, Kind::PORT);
  if (!p) return fail(GC_ERR_INVALID_HANDLE, "GCGetPortURLInfo: not a port", true);
  if (i != 0) return fail(GC_ERR_INVALID_INDEX, "no URL " + std::to_string(i), true);
  const DeviceModel& m = *p->dev->device->model;
  switch (cmd) {
    case URL_INFO_URL: return put_text(p->dev->device->cfg.value("url", m.url()), type, buf, size);
    case URL_INFO_SCHEME: return put_value(URL_SCHEME_LOCAL, INFO_DATATYPE_INT32, type, buf, size);
    case URL_INFO_FILE_REGISTER_ADDRESS: return put_value(m.xml_address(), INFO_DATATYPE_UINT64, type, buf, size);
    case URL_INFO_FILE_SIZE: return put_value(m.xml_size(), INFO_DATATYPE_UINT64, type, buf, size);
    default: return fail(GC_ERR_NOT_IMPLEMENTED, "URL info " + std::to_string(cmd));
  }
}

// ---- events ----

FAKE_EXPORT GC_ERROR GCRegisterEvent(void* src, EVENT_TYPE type, EVENT_HANDLE* out) {
  FAKE_LOCK;
  NEED_INIT;
  if (!out) return fail(GC_ERR_INVALID_PARAMETER, "GCRegisterEvent: NULL", true);
  if (auto* ds = as<DsObj>(src, Kind::DS)) {
    if (type != EVENT_NEW_BUFFER) return fail(GC_ERR_NOT_IMPLEMENTED, "stream event " + std::to_string(type));
    if (ds->event) return fail(GC_ERR_RESOURCE_IN_USE, "new-buffer event registered twice", true);
    auto* ev = make<EventObj>();
    ev->ds = ds;
    ds->event = ev;
    *out = ev;
    return GC_ERR_SUCCESS;
  }
  auto* o = static_cast<Obj*>(src);
  if (!src || !g_live.count(o)) return fail(GC_ERR_INVALID_HANDLE, "GCRegisterEvent: unknown module", true);
  // Reached only for live handles that are not streams. The attempt is counted and refused without
  // a breach, with the error the scenario picks, so a consumer's handling of producers without
  // module events can be tested.
  count("module_event_registrations");
  if (g_scenario.value("module_events", "") == "invalid_parameter")
    return fail(GC_ERR_INVALID_PARAMETER, "module events are not supported");
  return fail(GC_ERR_NOT_IMPLEMENTED, "module events are not implemented");
}

FAKE_EXPORT GC_ERROR GCUnregisterEvent(void* src, EVENT_TYPE type) {
  FAKE_LOCK;
  NEED_INIT;
  auto* ds = as<DsObj>(src, Kind::DS);
  if (!ds || type != EVENT_NEW_BUFFER || !ds->event) return fail(GC_ERR_INVALID_PARAMETER, "no such event registered", true);
  // A waiting thread sleeps on the event's condition variable, so deleting the event now would
  // pull it away from under that thread.
  if (ds->event->waiters > 0) return fail(GC_ERR_RESOURCE_IN_USE, "event unregistered while a wait runs", true);
  forget(ds->event);
  ds->event = nullptr;
  return GC_ERR_SUCCESS;
}

// Waits for a filled buffer and hands out the oldest. An abort is looked at first, then an unplug,
// then the queue, so a kill wins even if a frame is ready. The lock is released while waiting,
// which lets the engine fill buffers meanwhile.
FAKE_EXPORT GC_ERROR EventGetData(EVENT_HANDLE h, void* buf, std::size_t* size, std::uint64_t timeout) {
  FAKE_LOCK;
  NEED_INIT;
  auto* ev = as<EventObj>(h, Kind::EVENT);
  if (!ev) return fail(GC_ERR_INVALID_HANDLE, "EventGetData: not an event", true);
  if (!buf || !size || *size < sizeof(EVENT_NEW_BUFFER_DATA))
    return fail(GC_ERR_BUFFER_TOO_SMALL, "new-buffer data needs 16 bytes", true);
  DsObj* ds = ev->ds;
  // Raised before the first wait and lowered right after the loop, so the event and its stream
  // cannot be deleted while this thread sleeps.
  ++ev->waiters;
  // An infinite wait does not use the deadline; adding that huge number to the clock would
  // overflow, hence the 0.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout == GENTL_INFINITE ? 0 : timeout);
  // True only for an unplug that gives an error. A silent one must not end the wait early, so the
  // loop then runs on to its timeout.
  const auto dropped = [&] { return stale(ds->dev) && !g_plug.silent; };
  while (ds->output.empty() && !ev->kill && !dropped()) {
    if (timeout == GENTL_INFINITE) ev->cv.wait(lock);
    else if (ev->cv.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  --ev->waiters;
  if (ev->kill) {
    // One kill aborts one wait: the first thread to get here clears the flag, and others go back
    // to waiting.
    ev->kill = false;
    return fail(GC_ERR_ABORT, "wait aborted");
  }
  if (dropped()) return gone(ds->dev);
  if (stale(ds->dev)) return fail(GC_ERR_TIMEOUT, "timed out after " + std::to_string(timeout) + " ms");
  if (ds->output.empty()) return fail(GC_ERR_TIMEOUT, "timed out after " + std::to_string(timeout) + " ms");
  BufObj* b = ds->output.front();
  ds->output.pop_front();
  b->state = BufObj::State::delivered;
  ++ds->delivered;
  g_counters["frames_delivered"] = g_counters.value("frames_delivered", 0) + 1;
  // Gives the buffer handle and the user pointer from its announcement. The buffer stays with the
  // consumer until it is queued again or revoked.
  const EVENT_NEW_BUFFER_DATA data{b, b->user};
  std::memcpy(buf, &data, sizeof data);
  *size = sizeof data;
  return GC_ERR_SUCCESS;
}

FAKE_EXPORT GC_ERROR EventKill(EVENT_HANDLE h) {
  FAKE_LOCK;
  NEED_INIT;
  auto* ev = as<EventObj>(h, Kind::EVENT);
  if (!ev) return fail(GC_ERR_INVALID_HANDLE, "EventKill: not an event", true);
  // With nobody waiting, the next wait is aborted.
  ev->kill = true;
  ev->cv.notify_all();
  return GC_ERR_SUCCESS;
}

FAKE_EXPORT GC_ERROR EventFlush(EVENT_HANDLE h) {
  FAKE_LOCK;
  NEED_INIT;
  auto* ev = as<EventObj>(h, Kind::EVENT);
  if (!ev) return fail(GC_ERR_INVALID_HANDLE, "EventFlush: not an event", true);
  ev->kill = false;
  // The filled frames are discarded and their buffers go back to announced, not to the input
  // queue, so the consumer has to queue them again before they can take new frames.
  for (BufObj* b : ev->ds->output) b->state = BufObj::State::announced;
  ev->ds->output.clear();
  return GC_ERR_SUCCESS;
}

// ---- data stream ----

FAKE_EXPORT GC_ERROR DSClose(DS_HANDLE h) {
  FAKE_LOCK;
  NEED_INIT;
  auto* ds = as<DsObj>(h, Kind::DS);
  if (!ds) return fail(GC_ERR_INVALID_HANDLE, "DSClose: not a stream handle", true);
  if (ds->event && ds->event->waiters > 0) return fail(GC_ERR_RESOURCE_IN_USE, "DSClose while a wait runs", true);
  if (ds->acquiring) {
    // The result is dropped on purpose of the flow below: the breach is recorded, then the engine
    // is stopped and the close goes through with success.
    fail(GC_ERR_RESOURCE_IN_USE, "DSClose while acquiring", true);
    ds->acquiring = false;
    stop_engine(ds, lock);
  }
  // Done after the engine has been joined, because the engine writes into these buffers. Memory
  // the consumer announced is left alone; only memory allocated here is freed.
  for (BufObj* b : ds->buffers) {
    if (b->own) std::free(b->mem);
    forget(b);
  }
  if (ds->event) forget(ds->event);
  ds->dev->ds = nullptr;
  forget(ds);
  return GC_ERR_SUCCESS;
}

FAKE_EXPORT GC_ERROR DSGetInfo(DS_HANDLE h, STREAM_INFO_CMD cmd, INFO_DATATYPE* type, void* buf, std::size_t* size) {
  FAKE_LOCK;
  NEED_INIT;
  auto* ds = as<DsObj>(h, Kind::DS);
  if (!ds) return fail(GC_ERR_INVALID_HANDLE, "DSGetInfo: not a stream handle", true);
  const DeviceModel& m = *ds->dev->device->model;
  const std::size_t pad = ds->dev->device->cfg.value("x_padding", std::size_t{0});
  // Same arithmetic as deliver(), so a buffer of this size holds a whole frame. 640 by 480 at 8
  // bits with no padding gives 640 * 480 = 307200 bytes. It follows the registers as they are now,
  // so a later change of width makes it out of date.
  const std::size_t payload = ((std::size_t(m.width()) * pixel_bits(m.pixel_format()) + 7) / 8 + pad) * m.height();
  switch (cmd) {
    case STREAM_INFO_ID: return put_text("Stream0", type, buf, size);
    case STREAM_INFO_NUM_DELIVERED: return put_value(ds->delivered, INFO_DATATYPE_UINT64, type, buf, size);
    case STREAM_INFO_NUM_UNDERRUN: return put_value(ds->underruns, INFO_DATATYPE_UINT64, type, buf, size);
    case STREAM_INFO_NUM_ANNOUNCED: return put_value(ds->buffers.size(), INFO_DATATYPE_SIZET, type, buf, size);
    case STREAM_INFO_NUM_QUEUED: return put_value(ds->input.size(), INFO_DATATYPE_SIZET, type, buf, size);
    case STREAM_INFO_NUM_AWAIT_DELIVERY: return put_value(ds->output.size(), INFO_DATATYPE_SIZET, type, buf, size);
    case STREAM_INFO_PAYLOAD_SIZE: return put_value(payload, INFO_DATATYPE_SIZET, type, buf, size);
    case STREAM_INFO_IS_GRABBING: return put_value(bool8(ds->acquiring), INFO_DATATYPE_BOOL8, type, buf, size);
    case STREAM_INFO_DEFINES_PAYLOADSIZE: return put_value(bool8(1), INFO_DATATYPE_BOOL8, type, buf, size);
    case STREAM_INFO_BUF_ANNOUNCE_MIN: return put_value(std::size_t{1}, INFO_DATATYPE_SIZET, type, buf, size);
    default: return fail(GC_ERR_NOT_IMPLEMENTED, "stream info " + std::to_string(cmd));
  }
}

namespace fake_gentl {
namespace {

// Registers a buffer for both announce calls. It starts as announced, not queued, so it takes no
// frames until it is queued. Arguments have been checked by the caller.
GC_ERROR announce(DsObj* ds, std::byte* mem, std::size_t size, void* user, bool own, BUFFER_HANDLE* out) {
  auto* b = make<BufObj>();
  b->ds = ds;
  b->mem = mem;
  b->size = size;
  b->user = user;
  b->own = own;
  ds->buffers.push_back(b);
  *out = b;
  return GC_ERR_SUCCESS;
}

BufObj* buffer_of(DsObj* ds, void* h) {
  auto* b = as<BufObj>(h, Kind::BUF);
  // A live buffer of another stream is rejected too; accepting it would put one buffer in two
  // streams' queues.
  return b && b->ds == ds ? b : nullptr;
}

}  // namespace
}  // namespace fake_gentl

FAKE_EXPORT GC_ERROR DSAnnounceBuffer(DS_HANDLE h, void* mem, std::size_t size, void* user, BUFFER_HANDLE* out) {
  FAKE_LOCK;
  NEED_INIT;
  auto* ds = as<DsObj>(h, Kind::DS);
  if (!ds || !mem || !size || !out) return fail(GC_ERR_INVALID_PARAMETER, "DSAnnounceBuffer: bad argument", true);
  return announce(ds, static_cast<std::byte*>(mem), size, user, false, out);
}

FAKE_EXPORT GC_ERROR DSAllocAndAnnounceBuffer(DS_HANDLE h, std::size_t size, void* user, BUFFER_HANDLE* out) {
  FAKE_LOCK;
  NEED_INIT;
  auto* ds = as<DsObj>(h, Kind::DS);
  if (!ds || !size || !out) return fail(GC_ERR_INVALID_PARAMETER, "DSAllocAndAnnounceBuffer: bad argument", true);
  auto* mem = static_cast<std::byte*>(std::malloc(size));
  if (!mem) return fail(GC_ERR_OUT_OF_MEMORY, "no memory");
  return announce(ds, mem, size, user, true, out);
}

FAKE_EXPORT GC_ERROR DSQueueBuffer(DS_HANDLE h, BUFFER_HANDLE bh) {
  FAKE_LOCK;
  NEED_INIT;
  auto* ds = as<DsObj>(h, Kind::DS);
  if (!ds) return fail(GC_ERR_INVALID_HANDLE, "DSQueueBuffer: not a stream handle", true);
  BufObj* b = buffer_of(ds, bh);
  if (!b) return fail(GC_ERR_INVALID_BUFFER, "DSQueueBuffer: not a buffer of this stream", true);
  // Checked after the handles, so a wrong buffer is still a breach on an unplugged device.
  if (stale(ds->dev)) return gone(ds->dev);
  // Only announced or delivered buffers may be queued. A buffer in the deque twice would be filled
  // again while the consumer is reading it.
  if (b->state == BufObj::State::input || b->state == BufObj::State::output)
    return fail(GC_ERR_INVALID_BUFFER, "buffer queued while the producer holds it", true);
  b->state = BufObj::State::input;
  ds->input.push_back(b);
  // An engine without a frame rate sleeps until a buffer arrives, so this is what makes it go on.
  ds->engine_cv.notify_all();
  return GC_ERR_SUCCESS;
}

FAKE_EXPORT GC_ERROR DSRevokeBuffer(DS_HANDLE h, BUFFER_HANDLE bh, void** mem, void** user) {
  FAKE_LOCK;
  NEED_INIT;
  auto* ds = as<DsObj>(h, Kind::DS);
  if (!ds) return fail(GC_ERR_INVALID_HANDLE, "DSRevokeBuffer: not a stream handle", true);
  BufObj* b = buffer_of(ds, bh);
  if (!b) return fail(GC_ERR_INVALID_BUFFER, "DSRevokeBuffer: not a buffer of this stream", true);
  // Refusing these states keeps the input and output deques free of pointers to deleted buffers.
  if (b->state == BufObj::State::input || b->state == BufObj::State::output)
    return fail(GC_ERR_BUSY, "revoke of a queued buffer", true);
  // Announced memory is given back to its owner. Memory allocated here is freed just below, so the
  // caller gets null instead of a pointer it must not use.
  if (mem) *mem = b->own ? nullptr : b->mem;
  if (user) *user = b->user;
  if (b->own) std::free(b->mem);
  ds->buffers.erase(std::remove(ds->buffers.begin(), ds->buffers.end(), b), ds->buffers.end());
  forget(b);
  return GC_ERR_SUCCESS;
}

FAKE_EXPORT GC_ERROR DSFlushQueue(DS_HANDLE h, ACQ_QUEUE_TYPE op) {
  FAKE_LOCK;
  NEED_INIT;
  auto* ds = as<DsObj>(h, Kind::DS);
  if (!ds) return fail(GC_ERR_INVALID_HANDLE, "DSFlushQueue: not a stream handle", true);
  using S = BufObj::State;
  // Empties a queue, setting each buffer's state and, when a target is given, appending it there
  // in the same order. State and queue change together, which the checks in DSQueueBuffer and
  // DSRevokeBuffer rely on.
  const auto drain = [](std::deque<BufObj*>& q, S to, std::deque<BufObj*>* into) {
    for (BufObj* b : q) {
      b->state = to;
      if (into) into->push_back(b);
    }
    q.clear();
  };
  switch (op) {
    // Nothing is written on the way, so these buffers come out of EventGetData still describing
    // the last frame they held.
    case ACQ_QUEUE_INPUT_TO_OUTPUT: drain(ds->input, S::output, &ds->output); break;
    case ACQ_QUEUE_OUTPUT_DISCARD: drain(ds->output, S::announced, nullptr); break;
    case ACQ_QUEUE_ALL_TO_INPUT:
      // Filled buffers go back first, then the fall-through adds the announced ones behind them.
      // Buffers the consumer has been given and not returned are in neither group and stay with
      // it.
      drain(ds->output, S::input, &ds->input);
      [[fallthrough]];
    case ACQ_QUEUE_UNQUEUED_TO_INPUT:
      for (BufObj* b : ds->buffers)
        if (b->state == S::announced) {
          b->state = S::input;
          ds->input.push_back(b);
        }
      break;
    case ACQ_QUEUE_ALL_DISCARD:
      drain(ds->input, S::announced, nullptr);
      drain(ds->output, S::announced, nullptr);
      break;
    default: return fail(GC_ERR_INVALID_PARAMETER, "flush operation " + std::to_string(op), true);
  }
  // Buffers may have moved to the output queue for a waiting EventGetData, or to the input queue
  // for an idle engine, so both are woken.
  if (ds->event) ds->event->cv.notify_all();
  ds->engine_cv.notify_all();
  return GC_ERR_SUCCESS;
}

FAKE_EXPORT GC_ERROR DSStartAcquisition(DS_HANDLE h, ACQ_START_FLAGS, std::uint64_t) {
  FAKE_LOCK;
  NEED_INIT;
  auto* ds = as<DsObj>(h, Kind::DS);
  if (!ds) return fail(GC_ERR_INVALID_HANDLE, "DSStartAcquisition: not a stream handle", true);
  if (stale(ds->dev)) return gone(ds->dev);
  if (ds->acquiring) return fail(GC_ERR_RESOURCE_IN_USE, "acquisition started twice", true);
  // Starts the host side only. Frames also need the device's acquisition start, a register write
  // through GCWritePort; until then the engine just waits.
  ds->acquiring = true;
  // The new thread blocks on g_mutex until this call returns. The assignment needs an engine that
  // is not joinable, which stop_engine() ensures by joining before acquiring can be set again.
  ds->engine = std::thread(run_engine, ds);
  return GC_ERR_SUCCESS;
}

FAKE_EXPORT GC_ERROR DSStopAcquisition(DS_HANDLE h, ACQ_STOP_FLAGS) {
  FAKE_LOCK;
  NEED_INIT;
  auto* ds = as<DsObj>(h, Kind::DS);
  if (!ds) return fail(GC_ERR_INVALID_HANDLE, "DSStopAcquisition: not a stream handle", true);
  if (!ds->acquiring) return fail(GC_ERR_RESOURCE_IN_USE, "acquisition was not started", true);
  ds->acquiring = false;
  stop_engine(ds, lock);
  return GC_ERR_SUCCESS;
}

FAKE_EXPORT GC_ERROR DSGetBufferID(DS_HANDLE h, std::uint32_t i, BUFFER_HANDLE* out) {
  FAKE_LOCK;
  NEED_INIT;
  auto* ds = as<DsObj>(h, Kind::DS);
  if (!ds || !out) return fail(GC_ERR_INVALID_HANDLE, "DSGetBufferID: bad argument", true);
  // The index follows the announce order of the buffers still present, so revoking buffer 0 of
  // three turns the old buffer 1 into buffer 0.
  if (i >= ds->buffers.size()) return fail(GC_ERR_INVALID_INDEX, "no buffer " + std::to_string(i), true);
  *out = ds->buffers[i];
  return GC_ERR_SUCCESS;
}

FAKE_EXPORT GC_ERROR DSGetBufferInfo(DS_HANDLE h, BUFFER_HANDLE bh, BUFFER_INFO_CMD cmd, INFO_DATATYPE* type, void* buf,
                                     std::size_t* size) {
  FAKE_LOCK;
  NEED_INIT;
  auto* ds = as<DsObj>(h, Kind::DS);
  if (!ds) return fail(GC_ERR_INVALID_HANDLE, "DSGetBufferInfo: not a stream handle", true);
  BufObj* b = buffer_of(ds, bh);
  if (!b) return fail(GC_ERR_INVALID_BUFFER, "DSGetBufferInfo: not a buffer of this stream", true);
  // After an unplug even buffers already handed out can no longer be described through their
  // stream.
  if (stale(ds->dev)) return gone(ds->dev);
  const auto opt_u64 = [&](const std::optional<std::uint64_t>& v, const char* what) {
    if (!v) return fail(GC_ERR_NOT_AVAILABLE, std::string(what) + " not available");
    return put_value(*v, INFO_DATATYPE_UINT64, type, buf, size);
  };
  switch (cmd) {
    case BUFFER_INFO_BASE: return put_value(static_cast<void*>(b->mem), INFO_DATATYPE_PTR, type, buf, size);
    case BUFFER_INFO_SIZE: return put_value(b->size, INFO_DATATYPE_SIZET, type, buf, size);
    case BUFFER_INFO_USER_PTR: return put_value(b->user, INFO_DATATYPE_PTR, type, buf, size);
    case BUFFER_INFO_TIMESTAMP: return opt_u64(b->timestamp, "timestamp");
    case BUFFER_INFO_TIMESTAMP_NS: return opt_u64(b->timestamp_ns, "timestamp_ns");
    // True only between delivery and the next queueing or revoke, since queueing sets the state
    // back to input.
    case BUFFER_INFO_NEW_DATA: return put_value(bool8(b->state == BufObj::State::delivered), INFO_DATATYPE_BOOL8, type, buf, size);
    case BUFFER_INFO_IS_QUEUED: return put_value(bool8(b->state == BufObj::State::input), INFO_DATATYPE_BOOL8, type, buf, size);
    case BUFFER_INFO_IS_INCOMPLETE: return put_value(bool8(b->incomplete), INFO_DATATYPE_BOOL8, type, buf, size);
    case BUFFER_INFO_SIZE_FILLED: return put_value(b->filled, INFO_DATATYPE_SIZET, type, buf, size);
    case BUFFER_INFO_WIDTH: return put_value(b->width, INFO_DATATYPE_SIZET, type, buf, size);
    case BUFFER_INFO_HEIGHT: return put_value(b->height, INFO_DATATYPE_SIZET, type, buf, size);
    case BUFFER_INFO_XOFFSET:
    case BUFFER_INFO_YOFFSET:
    case BUFFER_INFO_YPADDING:
    case BUFFER_INFO_IMAGEOFFSET: return put_value(std::size_t{0}, INFO_DATATYPE_SIZET, type, buf, size);
    case BUFFER_INFO_XPADDING: return put_value(b->x_padding, INFO_DATATYPE_SIZET, type, buf, size);
    case BUFFER_INFO_FRAMEID: return put_value(b->frame_id, INFO_DATATYPE_UINT64, type, buf, size);
    case BUFFER_INFO_IMAGEPRESENT: return put_value(bool8(1), INFO_DATATYPE_BOOL8, type, buf, size);
    case BUFFER_INFO_PAYLOADTYPE: return put_value(PAYLOAD_TYPE_IMAGE, INFO_DATATYPE_SIZET, type, buf, size);
    case BUFFER_INFO_PIXELFORMAT: return put_value(b->pixel_format, INFO_DATATYPE_UINT64, type, buf, size);
    case BUFFER_INFO_PIXELFORMAT_NAMESPACE:
      return put_value(PIXELFORMAT_NAMESPACE_PFNC_32BIT, INFO_DATATYPE_UINT64, type, buf, size);
    case BUFFER_INFO_DELIVERED_IMAGEHEIGHT: return put_value(b->height, INFO_DATATYPE_SIZET, type, buf, size);
    default: return fail(GC_ERR_NOT_IMPLEMENTED, "buffer info " + std::to_string(cmd));
  }
}

FAKE_EXPORT GC_ERROR DSGetNumBufferParts(DS_HANDLE h, BUFFER_HANDLE bh, std::uint32_t* n) {
  FAKE_LOCK;
  NEED_INIT;
  auto* ds = as<DsObj>(h, Kind::DS);
  if (!ds || !buffer_of(ds, bh) || !n) return fail(GC_ERR_INVALID_HANDLE, "DSGetNumBufferParts: bad argument", true);
  *n = 0;  // not a multi-part buffer
  return GC_ERR_SUCCESS;
}

FAKE_EXPORT GC_ERROR DSGetBufferPartInfo(DS_HANDLE h, BUFFER_HANDLE bh, std::uint32_t, BUFFER_PART_INFO_CMD,
                                         INFO_DATATYPE*, void*, std::size_t*) {
  FAKE_LOCK;
  NEED_INIT;
  auto* ds = as<DsObj>(h, Kind::DS);
  if (!ds || !buffer_of(ds, bh)) return fail(GC_ERR_INVALID_HANDLE, "DSGetBufferPartInfo: bad argument", true);
  // Agrees with DSGetNumBufferParts, which answers 0: no index can be valid, so asking for a part
  // is a breach.
  return fail(GC_ERR_INVALID_INDEX, "the buffer has no parts", true);
}

// ---- control, for the tests ----

// `request`: {"op": "counters"} (this reply), {"op": "reset"} (counters and write log back to
// zero), {"op": "pulse", "count": n, "interval_ms": m} (line pulses on every device). Replies
// with the counters as JSON text. Returns 0, -1 for a bad request, -2 when `reply` is too small
// (`*size` then holds the size needed).
FAKE_EXPORT int fake_gentl_control(const char* request, char* reply, std::size_t* size) {
  std::unique_lock<std::mutex> lock(g_mutex);
  // Works without GCInitLib, so a test can prepare state or read counters before the library is
  // opened or after it is closed. With no interfaces loaded, the loops over devices do nothing.
  if (g_counters.is_null()) reset_counters();
  try {
    const Json req = Json::parse(request ? request : "{}");
    const std::string op = req.value("op", "counters");
    if (op == "reset") {
      reset_counters();
      // A reset also ends an unplug and puts its error code back to the default.
      g_plug = Plug{};
    } else if (op == "pulse") {
      const auto now = Clock::now();
      for (auto& i : g_interfaces)
        for (auto& d : i->devices) {
          // By default one pulse due now. With count 3 and interval_ms 10 they are due at 0, 10
          // and 20 ms. They wait in the device until a running engine takes them.
          for (int k = 0; k < req.value("count", 1); ++k)
            d->pulses.insert(now + std::chrono::milliseconds(k * req.value("interval_ms", 0)));
          wake_engines(*d);
        }
    } else if (op == "unplug" || op == "replug") {
      if (op == "unplug") {
        // Raised once per real unplug, so repeating the request changes only the code and the
        // silence. A handle opened at generation 0 sees 1 after the unplug and stays dead after
        // "replug", while one opened then is stamped 1 and works.
        if (!g_plug.unplugged) ++g_plug.generation;
        g_plug.unplugged = true;
        g_plug.code = req.value("code", GC_ERR_IO);
        g_plug.silent = req.value("silent", false);
      } else {
        g_plug.unplugged = false;
      }
      for (auto& i : g_interfaces)
        for (auto& d : i->devices) {
          if (op == "unplug") {
            // The camera loses its acquisition state and the frames already due, so a replugged
            // device sends nothing until it is started again.
            d->acquisition_on = false;
            d->pending.clear();
          }
          for (DevObj* h : d->holders)
            if (h->ds && h->ds->event) h->ds->event->cv.notify_all();
          wake_engines(*d);
        }
      count(op == "unplug" ? "unplugs" : "replugs");
    } else if (op != "counters") {
      return -1;
    }
    flush_counters();
    const std::string text = snapshot().dump();
    if (!size) return -1;
    // Comes after the operation has taken effect, so a -2 reply to "pulse" still means the pulses
    // were scheduled, and sending the request again schedules more.
    if (!reply || *size < text.size() + 1) {
      *size = text.size() + 1;
      return -2;
    }
    std::memcpy(reply, text.c_str(), text.size() + 1);
    *size = text.size() + 1;
    return 0;
  } catch (const std::exception&) {
    return -1;
  }
}
