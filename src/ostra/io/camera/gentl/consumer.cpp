/*
 * Runs GenTL cameras through producer libraries: a Consumer loads producers, lists their devices
 * and opens one as an Acquirer, whose fetch or poll lends out image memory as a Buffer. Giving the
 * Buffer back, by requeue or by its destructor, queues that memory for the next image. Ownership
 * runs from AcquirerCore to its interface entry to the producer entry, and the deleters of these
 * shared entries close the handles in that order, innermost first. Producers and interfaces are
 * opened once and shared through tables of weak pointers. A fetch holds the acquirer's op_mutex
 * for its whole wait, so start, stop and destroy queue behind it, while port access, abort and
 * requeue use other locks and can run meanwhile.
 */
#include "ostra/io/camera/gentl/consumer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "ostra/core/logging.h"
#include "ostra/core/utf8.h"
#include "ostra/io/camera/base.h"
#include "ostra/io/camera/gentl/gentl_api.h"
#include "ostra/io/camera/gentl/port_url.h"
#include "ostra/io/camera/gentl/tl_library.h"

namespace ostra::io::gentl {

namespace {

// One row of the error table: the code's symbolic name, used in messages, and the kind that
// error_kind reports to callers.
struct CodeRow {
  std::int32_t code;
  const char* name;
  const char* kind;
};

// The array size must match the number of rows. One row too many does not compile, but one too few
// compiles and leaves a last row with null names.
constexpr std::array<CodeRow, 22> CODES{{
    {api::GC_ERR_SUCCESS, "GC_ERR_SUCCESS", "GenTLException"},
    {api::GC_ERR_ERROR, "GC_ERR_ERROR", "GenericException"},
    {api::GC_ERR_NOT_INITIALIZED, "GC_ERR_NOT_INITIALIZED", "NotInitializedException"},
    {api::GC_ERR_NOT_IMPLEMENTED, "GC_ERR_NOT_IMPLEMENTED", "NotImplementedException"},
    {api::GC_ERR_RESOURCE_IN_USE, "GC_ERR_RESOURCE_IN_USE", "ResourceInUseException"},
    {api::GC_ERR_ACCESS_DENIED, "GC_ERR_ACCESS_DENIED", "AccessDeniedException"},
    {api::GC_ERR_INVALID_HANDLE, "GC_ERR_INVALID_HANDLE", "InvalidHandleException"},
    {api::GC_ERR_INVALID_ID, "GC_ERR_INVALID_ID", "InvalidIdException"},
    {api::GC_ERR_NO_DATA, "GC_ERR_NO_DATA", "NoDataException"},
    {api::GC_ERR_INVALID_PARAMETER, "GC_ERR_INVALID_PARAMETER", "InvalidParameterException"},
    {api::GC_ERR_IO, "GC_ERR_IO", "IoException"},
    {api::GC_ERR_TIMEOUT, "GC_ERR_TIMEOUT", "TimeoutException"},
    {api::GC_ERR_ABORT, "GC_ERR_ABORT", "AbortException"},
    {api::GC_ERR_INVALID_BUFFER, "GC_ERR_INVALID_BUFFER", "InvalidBufferException"},
    {api::GC_ERR_NOT_AVAILABLE, "GC_ERR_NOT_AVAILABLE", "NotAvailableException"},
    {api::GC_ERR_INVALID_ADDRESS, "GC_ERR_INVALID_ADDRESS", "InvalidAddressException"},
    {api::GC_ERR_BUFFER_TOO_SMALL, "GC_ERR_BUFFER_TOO_SMALL", "BufferTooSmallException"},
    {api::GC_ERR_INVALID_INDEX, "GC_ERR_INVALID_INDEX", "InvalidIndexException"},
    {api::GC_ERR_INVALID_VALUE, "GC_ERR_INVALID_VALUE", "InvalidValueException"},
    {api::GC_ERR_RESOURCE_EXHAUSTED, "GC_ERR_RESOURCE_EXHAUSTED", "ResourceExhaustedException"},
    {api::GC_ERR_OUT_OF_MEMORY, "GC_ERR_OUT_OF_MEMORY", "OutOfMemoryException"},
    {api::GC_ERR_BUSY, "GC_ERR_BUSY", "BusyException"},
}};

// Returns null for a code outside the table. The pointer otherwise refers to the constant table
// and stays valid for the life of the process.
const CodeRow* find_code(std::int32_t code) {
  for (const auto& row : CODES)
    if (row.code == code) return &row;
  return nullptr;
}

// Puts function, producer text and code name together: "TLOpenInterface: no handle
// (GC_ERR_INVALID_HANDLE)". With an empty text the middle part drops out and leaves "TLOpen:
// (GC_ERR_IO)".
std::string error_message(std::int32_t code, const std::string& function, const std::string& text) {
  std::string m = function + ": ";
  if (!text.empty()) m += text + " ";
  return m + "(" + error_name(code) + ")";
}

}  // namespace

// The view points at a string literal, so it may be kept. A code outside the table gets the same
// general kind as the first row.
std::string_view error_kind(std::int32_t code) {
  const CodeRow* row = find_code(code);
  return row ? row->kind : "GenTLException";
}

// A code without a row still gives a distinct name, for example GC_ERR_-12345 for -12345, so the
// number is not lost from messages and logs.
std::string error_name(std::int32_t code) {
  const CodeRow* row = find_code(code);
  return row ? std::string(row->name) : "GC_ERR_" + std::to_string(code);
}

// The base class is initialised first, so error_message reads function and text while they still
// hold their values; the moves into the members come after it.
GenTLError::GenTLError(std::int32_t code, std::string function, std::string text)
    : RuntimeError(error_message(code, function, text)),
      code_(code),
      kind_(error_kind(code)),
      function_(std::move(function)),
      text_(std::move(text)) {}

// The return after the switch is reached only by a value that is none of the three enumerators,
// which then reads as exclusive.
std::string_view to_string(Privilege p) {
  switch (p) {
    case Privilege::exclusive: return "exclusive";
    case Privilege::control: return "control";
    case Privilege::read_only: return "read_only";
  }
  return "exclusive";
}

// Compares with the words of to_string, so both directions use one spelling. The match is exact,
// including case, and a new enumerator must also be added to this list before its name is
// accepted.
Privilege parse_privilege(std::string_view name) {
  for (Privilege p : {Privilege::exclusive, Privilege::control, Privilege::read_only})
    if (to_string(p) == name) return p;
  throw ValueError("unknown privilege: " + std::string(name));
}

namespace detail {
namespace {

namespace fs = std::filesystem;

// The logger is looked up at the first call and kept; initialisation of a local static is
// thread-safe, so the first call may come from any thread.
std::shared_ptr<spdlog::logger> log() {
  static const auto logger = get_logger("ostra.camera.gentl");
  return logger;
}

// The producer's text for the last failed call of this thread; "" when it has none.
std::string last_error_text(const TlFunctions& fn) {
  // Must run on the thread of the failed call and before another producer call there, because a
  // further call can replace the stored error.
  std::string text(1024, '\0');
  api::GC_ERROR code = 0;
  std::size_t size = text.size();
  api::GC_ERROR rc = fn.GCGetLastError(&code, text.data(), &size);
  // One retry with the size the producer asked for: a text of 3000 bytes fails the first read,
  // then fits the second. A request above 65536 bytes is not followed, and the result is an empty
  // text.
  if (rc == api::GC_ERR_BUFFER_TOO_SMALL && size > text.size() && size <= 65536) {
    text.assign(size, '\0');
    rc = fn.GCGetLastError(&code, text.data(), &size);
  }
  if (rc != api::GC_ERR_SUCCESS) return "";
  text.resize(std::min(size, text.size()));
  // Cuts at the first NUL, which drops the terminator and any padding the producer counted in the
  // size.
  text.resize(std::strlen(text.c_str()));
  return decode_utf8_replace(text);
}

// Fetches the producer's text before anything else can overwrite it, then throws. Call it directly
// after the failed call.
[[noreturn]] void fail(const TlFunctions& fn, api::GC_ERROR rc, const char* function) {
  throw GenTLError(rc, function, last_error_text(fn));
}

// Anything other than GC_ERR_SUCCESS throws, so a caller that accepts absent values must test
// absent() before calling this.
void check(const TlFunctions& fn, api::GC_ERROR rc, const char* function) {
  if (rc != api::GC_ERR_SUCCESS) fail(fn, rc, function);
}

// A value the producer does not have: not an error for optional information.
bool absent(api::GC_ERROR rc) {
  return rc == api::GC_ERR_NOT_IMPLEMENTED || rc == api::GC_ERR_NOT_AVAILABLE;
}

// A text info item read the GenTL way: the size first, then the text. `call(type*, buf, size*)`.
template <typename Call>
std::optional<std::string> info_text(const TlFunctions& fn, const char* function, Call call) {
  // The first call passes no buffer and only learns the size. The data type is judged after the
  // second call, when the text itself has been delivered.
  api::INFO_DATATYPE type = api::INFO_DATATYPE_UNKNOWN;
  std::size_t size = 0;
  api::GC_ERROR rc = call(&type, nullptr, &size);
  if (absent(rc)) return std::nullopt;
  check(fn, rc, function);
  // An empty text is a real answer and differs from nullopt, which means that the producer does
  // not have the item.
  if (size == 0) return std::string();
  // Limits what a wrong size answer can make us allocate. Exactly 1048576 bytes still pass; one
  // more is an error.
  if (size > (1u << 20)) throw GenTLError(api::GC_ERR_ERROR, function, "text of " + std::to_string(size) + " bytes");
  std::string text(size, '\0');
  rc = call(&type, text.data(), &size);
  if (absent(rc)) return std::nullopt;
  check(fn, rc, function);
  if (type != api::INFO_DATATYPE_STRING)
    throw GenTLError(api::GC_ERR_ERROR, function, "answered data type " + std::to_string(type) + " for a text");
  // The second call may report a different size than the first, so the text is never grown beyond
  // what was allocated. A "Mono" reported as 5 bytes with its terminator ends up as 4 characters.
  text.resize(std::min(size, text.size()));
  text.resize(std::strlen(text.c_str()));
  return decode_utf8_replace(text);
}

// A fixed-size info item: read into a zeroed value of the exact type, then the answered type
// and size are checked against what that type allows.
template <typename T, typename Call>
std::optional<T> info_value(const TlFunctions& fn, const char* function, Call call,
                            std::initializer_list<api::INFO_DATATYPE> types) {
  // The value starts at zero and size starts as its full width; the producer overwrites both,
  // which is what the check below relies on.
  T value{};
  api::INFO_DATATYPE type = api::INFO_DATATYPE_UNKNOWN;
  std::size_t size = sizeof value;
  const api::GC_ERROR rc = call(&type, &value, &size);
  if (absent(rc)) return std::nullopt;
  check(fn, rc, function);
  // A matching type alone is not enough: 4 bytes answered for an 8-byte value would leave half of
  // it untouched, so the width must match exactly as well.
  if (size != sizeof value || std::find(types.begin(), types.end(), type) == types.end())
    throw GenTLError(api::GC_ERR_ERROR, function,
                     "answered data type " + std::to_string(type) + " of " + std::to_string(size) +
                         " bytes where " + std::to_string(sizeof value) + " were expected");
  return value;
}

// Types accepted for a 64-bit number. A signed answer is taken bit for bit as unsigned, and
// info_value's width check still applies to each of them.
constexpr std::initializer_list<api::INFO_DATATYPE> U64_TYPES = {
    api::INFO_DATATYPE_UINT64, api::INFO_DATATYPE_INT64, api::INFO_DATATYPE_SIZET};
// Types accepted for a std::size_t. Producers differ in which integer type they answer for sizes,
// so all three are allowed as long as the width equals sizeof(std::size_t).
constexpr std::initializer_list<api::INFO_DATATYPE> SIZE_TYPES = {
    api::INFO_DATATYPE_SIZET, api::INFO_DATATYPE_UINT64, api::INFO_DATATYPE_INT64};

// A text id of a list, read the GenTL way: `call(char*, size*)`.
template <typename Call>
std::string list_id(const TlFunctions& fn, const char* function, Call call) {
  // Unlike info_text, a missing id is an error here, and the bytes are not converted to UTF-8: the
  // id goes back to the producer in the open calls and must match what it gave out.
  std::size_t size = 0;
  check(fn, call(nullptr, &size), function);
  std::string id(std::max<std::size_t>(size, 1), '\0');
  check(fn, call(id.data(), &size), function);
  id.resize(std::strlen(id.c_str()));
  return id;
}

}  // namespace

// One producer file, initialised once for the process (GCInitLib, TLOpen). Shared by every
// Consumer that registered it; the registry's deleter closes it when the last one lets go.
struct ProducerEntry {
  std::string key;  // canonical path: the registry key
  // Holds the loaded library and its function table. It is destroyed with the entry, after
  // release_producer has made the last calls through it.
  TlLibrary tl;
  api::TL_HANDLE handle = nullptr;

  // Guards the TL- and interface-level calls (list updates, interface and device opening,
  // device information) and `interfaces`. Recursive: an interface entry that dies while its
  // producer's lock is held by the same thread closes itself under it.
  std::recursive_mutex mutex;
  // Wakes acquire_interface when a closing interface has left the map. The _any variant is needed
  // because std::condition_variable does not work with a recursive mutex.
  std::condition_variable_any interface_closed;
  // Weak, so the map does not keep an interface open. An expired pointer that is still in the map
  // means its last user is closing it, and an id that is not in the map may be opened.
  std::map<std::string, std::weak_ptr<InterfaceEntry>> interfaces;

  const TlFunctions& fn() const { return tl.fn; }
};

// One interface of a producer, opened once per producer and shared.
struct InterfaceEntry {
  // Keeps the producer initialised for as long as the interface is open, whether or not a Consumer
  // still lists that producer.
  std::shared_ptr<ProducerEntry> producer;
  std::string id;
  api::IF_HANDLE handle = nullptr;
};

namespace {

// The process-wide table of loaded producers. Never destroyed: a Consumer in a static object
// may let go of its producers after every other static is gone.
struct Registry {
  // Recursive because release_producer may run on a thread that already holds it, as when
  // acquire_producer fails after its shared pointer exists.
  std::recursive_mutex mutex;
  std::condition_variable_any producer_closed;
  std::map<std::string, std::weak_ptr<ProducerEntry>> producers;  // guarded by mutex
};

// The initialisation is thread-safe and runs once; callers take the registry's mutex themselves
// before touching the table.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Deleter of the shared producer entry. By the time it runs the weak pointer in the table has
// expired, so acquire_producer cannot revive the entry and waits until the erase below.
void release_producer(ProducerEntry* p) noexcept {
  Registry& r = registry();
  {
    // Held from TLClose to the erase, so no other thread can call GCInitLib on the same library
    // between the two closing steps.
    std::lock_guard lock(r.mutex);
    // A failed close is only logged: a deleter cannot throw, and GCCloseLib must still follow so
    // that the library can be initialised again later.
    api::GC_ERROR rc = p->fn().TLClose(p->handle);
    if (rc != api::GC_ERR_SUCCESS) log()->debug("TLClose of {} failed: {}", p->key, error_name(rc));
    rc = p->fn().GCCloseLib();
    if (rc != api::GC_ERR_SUCCESS) log()->debug("GCCloseLib of {} failed: {}", p->key, error_name(rc));
    r.producers.erase(p->key);
  }
  r.producer_closed.notify_all();
  delete p;
}

// Returns the live entry for this file or loads and opens it. The registry's mutex is held
// throughout, so two threads asking for the same file cannot both initialise it.
std::shared_ptr<ProducerEntry> acquire_producer(const std::string& path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  // The canonical path makes different spellings of one file share an entry. If it cannot be
  // resolved, the path is used as given and loading decides whether it works.
  const std::string key = ec ? path : canonical.string();
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  for (;;) {
    // Looked up again after each wake-up, because the wait gives up the mutex and another thread
    // may already have loaded the producer anew.
    auto it = r.producers.find(key);
    if (it == r.producers.end()) break;
    if (auto alive = it->second.lock()) return alive;
    // Its last user is closing it right now: a new GCInitLib must wait for GCCloseLib.
    r.producer_closed.wait(lock);
  }
  TlLibrary tl = load_tl_library(key);
  check(tl.fn, tl.fn.GCInitLib(), "GCInitLib");
  api::TL_HANDLE handle = nullptr;
  const api::GC_ERROR rc = tl.fn.TLOpen(&handle);
  // A success without a handle counts as a failure and is reported as GC_ERR_INVALID_HANDLE. The
  // error text is read before GCCloseLib, which could replace it, and the library is closed
  // because GCInitLib had succeeded.
  if (rc != api::GC_ERR_SUCCESS || handle == nullptr) {
    const std::string text = last_error_text(tl.fn);
    tl.fn.GCCloseLib();
    throw GenTLError(rc != api::GC_ERR_SUCCESS ? rc : api::GC_ERR_INVALID_HANDLE, "TLOpen", text);
  }
  auto* entry = new ProducerEntry;
  entry->key = key;
  entry->tl = std::move(tl);
  entry->handle = handle;
  // From here the deleter owns the cleanup: if storing the entry in the table throws,
  // release_producer closes the producer again.
  std::shared_ptr<ProducerEntry> shared(entry, &release_producer);
  r.producers[key] = shared;
  return shared;
}

// Deleter of the shared interface entry. It closes and erases under the producer's mutex, so a
// thread in acquire_interface sees either the old entry or none, and does not open the id before
// IFClose has returned.
void release_interface(InterfaceEntry* e) noexcept {
  // Moved out of the entry so that the mutex and condition variable used below outlive the entry's
  // deletion.
  std::shared_ptr<ProducerEntry> producer = std::move(e->producer);
  {
    std::lock_guard lock(producer->mutex);
    const api::GC_ERROR rc = producer->fn().IFClose(e->handle);
    if (rc != api::GC_ERR_SUCCESS) log()->debug("IFClose of {} failed: {}", e->id, error_name(rc));
    producer->interfaces.erase(e->id);
  }
  producer->interface_closed.notify_all();
  delete e;
  // `producer` goes last: the interface closes before its producer can.
}

// The shared entry of interface `id`, opened when nobody holds it. `lock` holds p->mutex once.
std::shared_ptr<InterfaceEntry> acquire_interface(const std::shared_ptr<ProducerEntry>& p, const std::string& id,
                                                  std::unique_lock<std::recursive_mutex>& lock) {
  // The wait releases the mutex only one level, so a caller holding it twice would keep the
  // closing thread locked out and wait for ever. After a wake-up the map may have changed, hence
  // the new lookup.
  for (;;) {
    auto it = p->interfaces.find(id);
    if (it == p->interfaces.end()) break;
    if (auto alive = it->second.lock()) return alive;
    p->interface_closed.wait(lock);
  }
  api::IF_HANDLE handle = nullptr;
  const api::GC_ERROR rc = p->fn().TLOpenInterface(p->handle, id.c_str(), &handle);
  if (rc != api::GC_ERR_SUCCESS) fail(p->fn(), rc, "TLOpenInterface");
  if (handle == nullptr) throw GenTLError(api::GC_ERR_INVALID_HANDLE, "TLOpenInterface", "no handle");
  // The entry holds its own reference to the producer, which therefore cannot close before this
  // interface has.
  auto* entry = new InterfaceEntry{p, id, handle};
  std::shared_ptr<InterfaceEntry> shared(entry, &release_interface);
  p->interfaces[id] = shared;
  return shared;
}

// The memory comes from std::aligned_alloc and has to go back through std::free; delete would be
// undefined behaviour.
struct FreeDeleter {
  void operator()(std::byte* p) const { std::free(p); }
};
using Memory = std::unique_ptr<std::byte, FreeDeleter>;

// One announced buffer. The slot owns the memory while the producer writes into it, so the memory
// may be freed only once the producer has given the buffer up.
struct Slot {
  api::BUFFER_HANDLE handle = nullptr;
  Memory memory;
  // The payload size announced to the producer, not the rounded allocation size; bounds checks on
  // image data use this value.
  std::size_t size = 0;
  bool held = false;  // delivered to us and not yet queued again
};

// Names for common pixel-format codes, used when set_format_names supplied none for a code.
struct FormatRow {
  std::uint32_t code;
  const char* name;
};
constexpr std::array<FormatRow, 15> FORMATS{{
    {0x01080001, "Mono8"},    {0x01100003, "Mono10"},   {0x01100005, "Mono12"},
    {0x01100007, "Mono16"},   {0x010A0046, "Mono10p"},  {0x010C0047, "Mono12p"},
    {0x010C0006, "Mono12Packed"}, {0x01080008, "BayerGR8"}, {0x01080009, "BayerRG8"},
    {0x0108000A, "BayerGB8"}, {0x0108000B, "BayerBG8"}, {0x02180014, "RGB8"},
    {0x02180015, "BGR8"},     {0x02200016, "RGBa8"},    {0x02200017, "BGRa8"},
}};

// substr shortens to what is there, so a name shorter than the prefix compares unequal instead of
// reading past its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The four-component names are tested before the three-component ones because "RGBa8" also starts
// with "RGB". A name with none of these prefixes gives nullopt rather than a guess.
std::optional<std::size_t> components_of(std::string_view name) {
  if (starts_with(name, "Mono") || starts_with(name, "Bayer")) return 1;
  if (starts_with(name, "RGBa") || starts_with(name, "BGRa") || starts_with(name, "RGBA") ||
      starts_with(name, "BGRA"))
    return 4;
  if (starts_with(name, "RGB") || starts_with(name, "BGR")) return 3;
  return std::nullopt;
}

}  // namespace

struct AcquirerCore {
  // fn is copied from iface, so iface must stay declared before fn: members are initialised in
  // declaration order. The port keeps a pointer to this object, which therefore must not move.
  AcquirerCore(std::shared_ptr<InterfaceEntry> i, Privilege p)
      : iface(std::move(i)), fn(iface->producer->fn()), privilege(p), port(this) {}

  // Constant after creation (the function table is a copy: it stays usable for the last
  // failure texts even once the interface is let go).
  std::shared_ptr<InterfaceEntry> iface;  // released by destroy (guarded by op_mutex)
  const TlFunctions fn;
  const Privilege privilege;
  Port port;

  // Handles: set at creation, cleared by destroy while holding op_mutex and handle_mutex
  // exclusively. Fetch and stream calls run under op_mutex; port calls and EventKill under a
  // shared handle_mutex.
  std::shared_mutex handle_mutex;
  api::DEV_HANDLE dev = nullptr;
  api::DS_HANDLE ds = nullptr;
  api::PORT_HANDLE port_handle = nullptr;
  api::EVENT_HANDLE event = nullptr;

  // Whole start, stop, destroy, fetch and poll calls.
  std::mutex op_mutex;
  // Read by start when it announces buffers; a change takes effect at the next start.
  int buffer_count = 4;       // guarded by op_mutex
  bool destroyed = false;     // guarded by op_mutex
  // Atomic because is_started reads it without op_mutex; it is written only while op_mutex is
  // held.
  std::atomic<bool> started{false};

  // The announced buffers; requeue takes only this lock, so a Buffer can go back while
  // another thread waits in fetch.
  std::mutex buffers_mutex;
  std::vector<Slot> slots;      // guarded by buffers_mutex
  std::vector<Memory> orphans;  // memory the producer may still know (a failed revoke): freed after DSClose

  // A lock of its own, so names can be replaced while another thread waits in fetch.
  std::mutex names_mutex;
  std::map<std::uint64_t, std::string> names;  // guarded by names_mutex

  // Abort of a pending fetch.
  std::mutex fetch_state_mutex;
  // Signalled when a fetch has left its wait in the producer; abort_fetch waits on it to learn
  // whether its kill worked.
  std::condition_variable fetch_done;
  bool fetching = false;  // guarded by fetch_state_mutex
  // Stays set after an abort: later fetches return nothing at once until the next start clears it.
  bool aborted = false;   // guarded by fetch_state_mutex

  // Names given through set_format_names win over the built-in table, so a device's own name for a
  // code is the one reported.
  std::optional<std::string> format_name(std::uint64_t code) {
    {
      std::lock_guard lock(names_mutex);
      auto it = names.find(code);
      if (it != names.end()) return it->second;
    }
    for (const auto& row : FORMATS)
      if (row.code == code) return std::string(row.name);
    return std::nullopt;
  }

  // Gives every slot back to the producer (revoke). Memory of a buffer the producer will not
  // revoke, or that a Buffer scope still lends, waits for DSClose.
  void revoke_all() noexcept {
    // The callers discard the stream's queues first, so that the producer is no longer filling
    // these buffers. The returned memory pointers are ignored because the slots own the memory.
    std::lock_guard lock(buffers_mutex);
    for (Slot& s : slots) {
      void* mem = nullptr;
      void* user = nullptr;
      const api::GC_ERROR rc = fn.DSRevokeBuffer(ds, s.handle, &mem, &user);
      if (rc != api::GC_ERR_SUCCESS) log()->debug("DSRevokeBuffer failed: {}", error_name(rc));
      if (rc != api::GC_ERR_SUCCESS || s.held) orphans.push_back(std::move(s.memory));
    }
    // Frees the memory that was not moved to orphans. Once the slots are gone, a late requeue
    // finds no match and does nothing.
    slots.clear();
  }

  // Prepares the stream completely before the device is told to send. Any failure after the flush
  // undoes the steps already taken, so start can be tried again. control may be null, which leaves
  // out the device-side steps.
  void start(AcquisitionControl* control) {
    std::lock_guard op(op_mutex);
    if (destroyed) throw RuntimeError("start: the acquirer was destroyed");
    if (started) throw RuntimeError("start: acquisition already started");
    // Read now, not at open: Width and PixelFormat may have changed the payload since.
    const auto payload = info_value<std::size_t>(fn, "DSGetInfo", [&](auto* t, void* b, std::size_t* s) {
      return fn.DSGetInfo(ds, api::STREAM_INFO_PAYLOAD_SIZE, t, b, s);
    }, SIZE_TYPES);
    if (!payload || *payload == 0)
      throw GenTLError(api::GC_ERR_NOT_AVAILABLE, "DSGetInfo", "the stream reports no payload size");
    {
      // Clears an abort left from before this start; otherwise each fetch of the new run would
      // return empty.
      std::lock_guard state(fetch_state_mutex);
      aborted = false;
    }
    // Drops events and kills left from an earlier run.
    if (const api::GC_ERROR rc = fn.EventFlush(event); rc != api::GC_ERR_SUCCESS && !absent(rc))
      fail(fn, rc, "EventFlush");
    // These two record how far the start came, so that the handler undoes only what was done.
    bool locked = false;
    bool ds_started = false;
    try {
      {
        std::lock_guard lock(buffers_mutex);
        // std::aligned_alloc wants a multiple of the alignment, so 1000 bytes become 1063 / 64 *
        // 64 = 1024. The producer is still told the exact payload of 1000.
        const std::size_t bytes = (*payload + 63) / 64 * 64;
        for (int i = 0; i < buffer_count; ++i) {
          Memory memory(static_cast<std::byte*>(std::aligned_alloc(64, bytes)));
          if (!memory) throw std::bad_alloc();
          api::BUFFER_HANDLE handle = nullptr;
          // The user pointer is the slot number + 1: the event data gives it back.
          void* user = reinterpret_cast<void*>(static_cast<std::uintptr_t>(i + 1));
          check(fn, fn.DSAnnounceBuffer(ds, memory.get(), *payload, user, &handle), "DSAnnounceBuffer");
          // The slot takes over the memory only after the announcement succeeded. If that call
          // failed, the local pointer frees memory the producer did not accept.
          slots.push_back(Slot{handle, std::move(memory), *payload, false});
        }
        for (const Slot& s : slots) check(fn, fn.DSQueueBuffer(ds, s.handle), "DSQueueBuffer");
      }
      // Locked once the payload has been used for the buffers and before streaming, so that
      // settings which affect the image size do not change under them.
      if (control) locked = control->set_integer("TLParamsLocked", 1);
      // The stream starts before the device's AcquisitionStart, so the host is ready to take the
      // first image.
      check(fn, fn.DSStartAcquisition(ds, api::ACQ_START_FLAGS_DEFAULT, api::GENTL_INFINITE),
            "DSStartAcquisition");
      ds_started = true;
      if (control) control->execute("AcquisitionStart");
    } catch (...) {
      // Results are not checked here, because the exception that caused the rollback is the one to
      // report. The stream is stopped and flushed before its buffers are revoked.
      if (ds_started) fn.DSStopAcquisition(ds, api::ACQ_STOP_FLAGS_KILL);
      fn.DSFlushQueue(ds, api::ACQ_QUEUE_ALL_DISCARD);
      revoke_all();
      if (locked) {
        try {
          control->set_integer("TLParamsLocked", 0);
        } catch (const std::exception& e) {
          log()->debug("TLParamsLocked=0 after a failed start failed: {}", e.what());
        }
      }
      throw;
    }
    // Set last, so a failed start leaves the acquirer stopped and fetch keeps refusing.
    started = true;
  }

  // The caller holds op_mutex. Does nothing when acquisition is not running, so stopping twice is
  // harmless.
  void stop_locked(AcquisitionControl* control) {
    if (!started) return;
    std::exception_ptr first;
    // Runs one step and remembers only the first exception. A device that no longer answers must
    // not keep the remaining steps from releasing the buffers.
    const auto step = [&](auto&& f) {
      try {
        f();
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    };
    // Reverse of start: the device stops sending first, then the stream stops, and the queues are
    // emptied before the buffers are revoked.
    if (control) step([&] { control->execute("AcquisitionStop"); });
    step([&] { check(fn, fn.DSStopAcquisition(ds, api::ACQ_STOP_FLAGS_DEFAULT), "DSStopAcquisition"); });
    step([&] { check(fn, fn.DSFlushQueue(ds, api::ACQ_QUEUE_ALL_DISCARD), "DSFlushQueue"); });
    revoke_all();
    if (control) step([&] { control->set_integer("TLParamsLocked", 0); });
    // Cleared even when a step failed: the buffers are gone by now, so a further fetch must be
    // refused. The first failure is thrown only afterwards.
    started = false;
    if (first) std::rethrow_exception(first);
  }

  // Shared by Acquirer::fetch and poll, which differ in whether a timeout throws. Returns nullopt
  // for an abort, and for a timeout when throw_timeout is false; other failures throw.
  std::optional<Buffer> fetch(std::uint64_t timeout_ms, bool throw_timeout) {
    std::lock_guard op(op_mutex);
    if (!started) throw RuntimeError("fetch: acquisition is not started");
    {
      // Checking aborted and setting fetching under one lock leaves no gap: an abort either is
      // seen here or finds fetching set and keeps killing the wait.
      std::lock_guard state(fetch_state_mutex);
      if (aborted) return std::nullopt;
      fetching = true;
    }
    api::EVENT_NEW_BUFFER_DATA data{};
    std::size_t size = sizeof data;
    const api::GC_ERROR rc = fn.EventGetData(event, &data, &size, timeout_ms);
    // Read at once, on the same thread, before other calls can replace the producer's error text.
    const std::string text = rc == api::GC_ERR_SUCCESS ? "" : last_error_text(fn);
    bool abort_seen = false;
    {
      std::lock_guard state(fetch_state_mutex);
      fetching = false;
      abort_seen = aborted;
    }
    fetch_done.notify_all();
    // An abort nobody asked for is the producer giving up on the stream (a device that went
    // away): an error, not a quiet wake-up.
    if (rc == api::GC_ERR_ABORT && abort_seen) return std::nullopt;
    if (rc == api::GC_ERR_ABORT) throw GenTLError(rc, "EventGetData", text.empty() ? "wait aborted by the producer" : text);
    if (rc == api::GC_ERR_TIMEOUT) {
      if (!throw_timeout) return std::nullopt;
      throw GenTLError(rc, "EventGetData",
                       text.empty() ? "no buffer within " + std::to_string(timeout_ms) + " ms" : text);
    }
    if (rc != api::GC_ERR_SUCCESS) throw GenTLError(rc, "EventGetData", text);
    if (size != sizeof data)
      throw GenTLError(api::GC_ERR_ERROR, "EventGetData", "new-buffer data of " + std::to_string(size) + " bytes");
    std::optional<Buffer> out;
    {
      std::lock_guard lock(buffers_mutex);
      // Slot numbers count from 1, so a null pointer means that none was returned. A value of 3
      // selects slots[2], and only if its handle also matches the delivered one.
      const auto user = reinterpret_cast<std::uintptr_t>(data.pUserPointer);
      Slot* slot = nullptr;
      if (user >= 1 && user <= slots.size() && slots[user - 1].handle == data.BufferHandle) slot = &slots[user - 1];
      // Fallback for a producer that does not return the user pointer: the slot is then found by
      // its handle.
      for (Slot& s : slots)
        if (!slot && s.handle == data.BufferHandle) slot = &s;
      if (!slot) throw GenTLError(api::GC_ERR_INVALID_BUFFER, "EventGetData", "a buffer this stream never announced");
      // Marked before the Buffer exists, so that its later requeue is accepted and a stop
      // meanwhile keeps the memory alive.
      slot->held = true;
      // The Buffer refers to this core by plain pointer and calls it when destroyed, so it has to
      // be gone before the Acquirer that owns the core.
      out.emplace(Buffer(this, slot->handle, slot->memory.get(), slot->size));
    }
    // Aborted while the buffer came: give it back and report no frame, like the abort.
    if (abort_seen) return std::nullopt;
    return out;
  }

  // Queues a lent buffer again so the producer can refill it. A slot that is not held is left
  // alone, because queueing one buffer twice would break the stream's accounting.
  void requeue(api::BUFFER_HANDLE handle) {
    std::lock_guard lock(buffers_mutex);
    for (Slot& s : slots) {
      if (s.handle != handle) continue;
      if (!s.held) return;
      // Cleared before the producer call, so after a failed DSQueueBuffer the buffer stays out of
      // circulation until the next start announces new ones.
      s.held = false;
      check(fn, fn.DSQueueBuffer(ds, handle), "DSQueueBuffer");
      return;
    }
    // Revoked by stop meanwhile: nothing to give back.
  }

  void abort_fetch() noexcept {
    {
      // The flag is set before the first kill, so a fetch woken by that kill can tell a requested
      // abort from one by the producer.
      std::lock_guard state(fetch_state_mutex);
      aborted = true;
    }
    // A producer may drop a kill sent in the instant before its wait begins: kill again until
    // the fetch has left, for at most about two seconds.
    for (int attempt = 0; attempt < 40; ++attempt) {
      {
        // Keeps destroy from closing the event during the kill. It is released before the wait
        // below, which would otherwise hold destroy up.
        std::shared_lock handles(handle_mutex);
        if (event == nullptr) return;
        // Sent once even if no fetch is waiting; a kill that stays pending is dropped by
        // EventFlush at the next start.
        fn.EventKill(event);
      }
      std::unique_lock state(fetch_state_mutex);
      // Returns as soon as no fetch is waiting in the producer. At 50 ms a round, 40 rounds give
      // the two-second limit.
      if (fetch_done.wait_for(state, std::chrono::milliseconds(50), [&] { return !fetching; })) return;
    }
  }

  // Ends the pending fetch, stops, closes the stream and device, and lets go of the interface.
  // Both the Acquirer and Consumer::reset may call it; the second call finds destroyed set and
  // returns.
  void destroy(AcquisitionControl* control) noexcept {
    // Has to come before op_mutex is taken, because a waiting fetch holds that mutex until its
    // time limit, which may be infinite.
    abort_fetch();
    std::lock_guard op(op_mutex);
    if (destroyed) return;
    try {
      // Done before handle_mutex is taken exclusively, so a control that works through the Port
      // can still reach the device for its stop commands.
      stop_locked(control);
    } catch (const std::exception& e) {
      log()->debug("stop while destroying the acquirer failed: {}", e.what());
    }
    {
      // Waits for running port calls and kills to finish. Later ones find null handles: port calls
      // then throw and abort_fetch returns.
      std::unique_lock handles(handle_mutex);
      api::GC_ERROR rc = fn.GCUnregisterEvent(ds, api::EVENT_NEW_BUFFER);
      if (rc != api::GC_ERR_SUCCESS) log()->debug("GCUnregisterEvent failed: {}", error_name(rc));
      rc = fn.DSClose(ds);
      if (rc != api::GC_ERR_SUCCESS) log()->debug("DSClose failed: {}", error_name(rc));
      {
        std::lock_guard lock(buffers_mutex);
        // Only after DSClose is the producer done with memory it would not revoke. A Buffer still
        // lent at this point loses its data here.
        orphans.clear();
      }
      rc = fn.DevClose(dev);
      if (rc != api::GC_ERR_SUCCESS) log()->debug("DevClose failed: {}", error_name(rc));
      dev = ds = port_handle = event = nullptr;
    }
    destroyed = true;
    // Comes after DevClose, since the device must be closed before the interface it was opened
    // from.
    iface.reset();  // may close the interface and then the producer, when we were the last
  }

  // Port calls: the handle stays valid while the shared lock is held.
  template <typename F>
  void with_port(const char* what, F f) {
    // Takes no op_mutex, so registers can be read and written while another thread waits in fetch.
    // f must not call with_port again, as the shared mutex is not recursive.
    std::shared_lock handles(handle_mutex);
    if (port_handle == nullptr) throw RuntimeError(std::string(what) + ": the acquirer was destroyed");
    f(port_handle);
  }
};

}  // namespace detail

using detail::AcquirerCore;

// ---- DeviceInfo ----

DeviceInfo::DeviceInfo(std::shared_ptr<detail::InterfaceEntry> iface, std::string id)
    : iface_(std::move(iface)), id_(std::move(id)) {}

// The entry held by iface_ keeps the handle open for as long as this DeviceInfo lives. Items the
// producer does not have come back as nullopt.
std::optional<std::string> DeviceInfo::text(std::int32_t cmd) const {
  detail::ProducerEntry& p = *iface_->producer;
  std::lock_guard lock(p.mutex);
  return detail::info_text(p.fn(), "IFGetDeviceInfo", [&](auto* t, void* b, std::size_t* s) {
    return p.fn().IFGetDeviceInfo(iface_->handle, id_.c_str(), cmd, t, b, s);
  });
}

std::optional<std::string> DeviceInfo::vendor() const { return text(api::DEVICE_INFO_VENDOR); }
std::optional<std::string> DeviceInfo::model() const { return text(api::DEVICE_INFO_MODEL); }
std::optional<std::string> DeviceInfo::serial_number() const { return text(api::DEVICE_INFO_SERIAL_NUMBER); }
std::optional<std::string> DeviceInfo::tl_type() const { return text(api::DEVICE_INFO_TLTYPE); }
std::optional<std::string> DeviceInfo::display_name() const { return text(api::DEVICE_INFO_DISPLAYNAME); }

// ---- Port ----

void Port::read(std::uint64_t address, void* buffer, std::size_t size) const {
  // done goes in as the wanted size and comes back as the transferred size. A short read throws,
  // so the caller never uses a partly filled buffer as complete.
  core_->with_port("GCReadPort", [&](api::PORT_HANDLE port) {
    std::size_t done = size;
    detail::check(core_->fn, core_->fn.GCReadPort(port, address, buffer, &done), "GCReadPort");
    if (done != size)
      throw GenTLError(api::GC_ERR_IO, "GCReadPort",
                       "read " + std::to_string(done) + " of " + std::to_string(size) + " bytes");
  });
}

// Like read, a partial transfer is an error; some of the bytes may already have reached the device
// when it throws.
void Port::write(std::uint64_t address, const void* buffer, std::size_t size) const {
  core_->with_port("GCWritePort", [&](api::PORT_HANDLE port) {
    std::size_t done = size;
    detail::check(core_->fn, core_->fn.GCWritePort(port, address, buffer, &done), "GCWritePort");
    if (done != size)
      throw GenTLError(api::GC_ERR_IO, "GCWritePort",
                       "wrote " + std::to_string(done) + " of " + std::to_string(size) + " bytes");
  });
}

// Gets the device's node-map description from its first URL, either out of device memory or from a
// file, and hands the bytes to node_map_text.
std::string Port::node_map_xml() const {
  const detail::TlFunctions& fn = core_->fn;
  std::string url;
  std::optional<std::uint64_t> info_address;
  std::optional<std::uint64_t> info_size;
  // Only the URL data is collected under the port lock. The register reads come later through
  // read, which takes that lock itself.
  core_->with_port("node map", [&](api::PORT_HANDLE port) {
    std::uint32_t count = 0;
    detail::check(fn, fn.GCGetNumPortURLs(port, &count), "GCGetNumPortURLs");
    if (count == 0) throw ValueError("the device names no node-map URL");
    url = detail::info_text(fn, "GCGetPortURLInfo", [&](auto* t, void* b, std::size_t* s) {
            return fn.GCGetPortURLInfo(port, 0, api::URL_INFO_URL, t, b, s);
          }).value_or("");
    // Address and size are optional extras from the producer, used below only to cross-check the
    // numbers in the URL.
    info_address = detail::info_value<std::uint64_t>(fn, "GCGetPortURLInfo", [&](auto* t, void* b, std::size_t* s) {
      return fn.GCGetPortURLInfo(port, 0, api::URL_INFO_FILE_REGISTER_ADDRESS, t, b, s);
    }, detail::U64_TYPES);
    info_size = detail::info_value<std::uint64_t>(fn, "GCGetPortURLInfo", [&](auto* t, void* b, std::size_t* s) {
      return fn.GCGetPortURLInfo(port, 0, api::URL_INFO_FILE_SIZE, t, b, s);
    }, detail::U64_TYPES);
  });
  const detail::PortUrl where = detail::parse_port_url(url);
  std::string bytes;
  if (where.scheme == detail::PortUrl::Scheme::local) {
    // Each value is compared only if the producer reported it. A mismatch is refused, since
    // reading the wrong range would give bytes that are not the description.
    if ((info_address && *info_address != where.address) || (info_size && *info_size != where.length))
      throw ValueError("node-map URL " + url + " disagrees with the producer's URL information");
    // Checked before the resize, so a wrong length in the URL cannot cause a huge allocation.
    if (where.length > detail::MAX_XML_BYTES) throw ValueError("node-map URL " + url + ": too large");
    bytes.resize(where.length);
    // In pieces: some transports cap one port transfer.
    constexpr std::size_t PIECE = 64 * 1024;
    // A description of 150000 bytes is read as 65536, 65536 and 18928 bytes; the min keeps the
    // last piece inside the string.
    for (std::size_t done = 0; done < bytes.size(); done += PIECE)
      read(where.address + done, bytes.data() + done, std::min(PIECE, bytes.size() - done));
  } else {
    std::ifstream in(where.name, std::ios::binary);
    if (!in) throw RuntimeError("cannot read the node-map file " + where.name);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    // The file's size is known only after reading it, so the limit is applied here rather than
    // before.
    if (bytes.size() > detail::MAX_XML_BYTES) throw ValueError(where.name + ": too large for a node map");
  }
  return detail::node_map_text(std::move(bytes), where);
}

// ---- Buffer ----

Buffer::Buffer(Buffer&& other) noexcept
    : core_(other.core_), handle_(std::exchange(other.handle_, nullptr)), base_(other.base_),
      size_(other.size_) {}

// Gives back the buffer held so far before taking the new one; otherwise its slot would stay
// marked as held and drop out of circulation. A failure is logged, because a noexcept function
// cannot let it out.
Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    if (handle_) {
      try {
        requeue();
      } catch (const std::exception& e) {
        detail::log()->warn("requeue of a GenTL buffer failed: {}", e.what());
      }
    }
    core_ = other.core_;
    // The source loses its handle, so only one object returns the buffer to the stream.
    handle_ = std::exchange(other.handle_, nullptr);
    base_ = other.base_;
    size_ = other.size_;
  }
  return *this;
}

// Returns the buffer if that has not happened yet. Failures are only logged here; call requeue
// directly to receive them as exceptions.
Buffer::~Buffer() {
  if (!handle_) return;
  try {
    requeue();
  } catch (const std::exception& e) {
    detail::log()->warn("requeue of a GenTL buffer failed: {}", e.what());
  }
}

// The handle is cleared before the call, so a failed requeue is not tried again by the destructor,
// and a second call does nothing.
void Buffer::requeue() {
  if (!handle_) return;
  core_->requeue(std::exchange(handle_, nullptr));
}

namespace {

// Reads one fixed-size item of a buffer. A Buffer that was given back or moved from has no handle
// and throws, since the producer may already be refilling that memory.
template <typename T>
std::optional<T> buffer_info(AcquirerCore* core, void* handle, api::BUFFER_INFO_CMD cmd,
                             std::initializer_list<api::INFO_DATATYPE> types) {
  if (!handle) throw RuntimeError("buffer information read after the buffer was given back");
  return detail::info_value<T>(core->fn, "DSGetBufferInfo", [&](auto* t, void* b, std::size_t* s) {
    return core->fn.DSGetBufferInfo(core->ds, handle, cmd, t, b, s);
  }, types);
}

}  // namespace

std::optional<std::uint64_t> Buffer::timestamp_ns() const {
  return buffer_info<std::uint64_t>(core_, handle_, api::BUFFER_INFO_TIMESTAMP_NS, detail::U64_TYPES);
}
std::optional<std::uint64_t> Buffer::timestamp() const {
  return buffer_info<std::uint64_t>(core_, handle_, api::BUFFER_INFO_TIMESTAMP, detail::U64_TYPES);
}
std::optional<std::uint64_t> Buffer::frame_id() const {
  return buffer_info<std::uint64_t>(core_, handle_, api::BUFFER_INFO_FRAMEID, detail::U64_TYPES);
}
std::optional<std::uint64_t> Buffer::pixel_format() const {
  return buffer_info<std::uint64_t>(core_, handle_, api::BUFFER_INFO_PIXELFORMAT, detail::U64_TYPES);
}
std::optional<std::size_t> Buffer::x_padding() const {
  return buffer_info<std::size_t>(core_, handle_, api::BUFFER_INFO_XPADDING, detail::SIZE_TYPES);
}
// nullopt means that the producer does not tell, which callers should keep apart from false.
std::optional<bool> Buffer::is_incomplete() const {
  const auto v = buffer_info<api::bool8>(core_, handle_, api::BUFFER_INFO_IS_INCOMPLETE, {api::INFO_DATATYPE_BOOL8});
  if (!v) return std::nullopt;
  return *v != 0;
}
std::optional<std::size_t> Buffer::size_filled() const {
  return buffer_info<std::size_t>(core_, handle_, api::BUFFER_INFO_SIZE_FILLED, detail::SIZE_TYPES);
}

// Describes the image in the buffer, from part 0 if the producer reports parts, else from the
// buffer-level items. The result points into the buffer's memory without copying, so it is valid
// only while this Buffer is held.
Component Buffer::first_component() const {
  using detail::SIZE_TYPES;
  using detail::U64_TYPES;
  const auto sz = [&](api::BUFFER_INFO_CMD cmd) { return buffer_info<std::size_t>(core_, handle_, cmd, SIZE_TYPES); };
  const std::byte* const begin = static_cast<const std::byte*>(base_);
  const std::byte* const end = begin + size_;

  std::uint32_t parts = 0;
  // The function pointer may be null, for a producer without multi-part support; parts then stays
  // 0 and the buffer is treated as one image.
  if (core_->fn.DSGetNumBufferParts) {
    const api::GC_ERROR rc = core_->fn.DSGetNumBufferParts(core_->ds, handle_, &parts);
    if (rc != api::GC_ERR_SUCCESS) parts = 0;  // not multi-part, or not told: the buffer is the image
  }
  Component comp;
  const std::byte* data = nullptr;
  std::size_t bytes = 0;
  std::optional<std::uint64_t> code;
  if (parts > 0) {
    // zero carries only the type to read, through decltype; its value is not used.
    const auto part = [&](api::BUFFER_PART_INFO_CMD cmd, auto zero, std::initializer_list<api::INFO_DATATYPE> types) {
      return detail::info_value<decltype(zero)>(core_->fn, "DSGetBufferPartInfo", [&](auto* t, void* b, std::size_t* s) {
        return core_->fn.DSGetBufferPartInfo(core_->ds, handle_, 0, cmd, t, b, s);
      }, types);
    };
    const auto base = part(api::BUFFER_PART_INFO_BASE, static_cast<void*>(nullptr), {api::INFO_DATATYPE_PTR});
    bytes = part(api::BUFFER_PART_INFO_DATA_SIZE, std::size_t{}, SIZE_TYPES).value_or(0);
    data = static_cast<const std::byte*>(base.value_or(nullptr));
    code = part(api::BUFFER_PART_INFO_DATA_FORMAT, std::uint64_t{}, U64_TYPES);
    comp.width = part(api::BUFFER_PART_INFO_WIDTH, std::size_t{}, SIZE_TYPES).value_or(0);
    comp.height = part(api::BUFFER_PART_INFO_HEIGHT, std::size_t{}, SIZE_TYPES).value_or(0);
    // The range is tested before the subtraction, so end - data cannot be negative. In a buffer of
    // 1000 bytes, a part at offset 200 may hold 800 bytes; 801 are refused.
    if (data && (data < begin || data > end || bytes > static_cast<std::size_t>(end - data)))
      throw CameraError("the producer placed the image part outside its buffer");
  } else {
    // A producer that does not answer is taken to have delivered an image; only an explicit "no"
    // leaves the component without data.
    const bool present = buffer_info<api::bool8>(core_, handle_, api::BUFFER_INFO_IMAGEPRESENT,
                                                 {api::INFO_DATATYPE_BOOL8}).value_or(1) != 0;
    const std::size_t offset = sz(api::BUFFER_INFO_IMAGEOFFSET).value_or(0);
    const std::size_t filled = sz(api::BUFFER_INFO_SIZE_FILLED).value_or(size_);
    // With 900 bytes filled and offset 100 the image has 800 bytes. An offset beyond the filled
    // size would wrap the unsigned subtraction below to a huge number.
    if (filled > size_ || offset > filled)
      throw CameraError("the producer reports " + std::to_string(filled) + " bytes filled at offset " +
                        std::to_string(offset) + " in a buffer of " + std::to_string(size_) + " bytes");
    if (present) {
      data = begin + offset;
      bytes = filled - offset;
    }
    code = pixel_format();
    const auto ns = buffer_info<std::uint64_t>(core_, handle_, api::BUFFER_INFO_PIXELFORMAT_NAMESPACE, U64_TYPES);
    if (ns && *ns != api::PIXELFORMAT_NAMESPACE_PFNC_32BIT) code.reset();  // not a PFNC code
    comp.width = sz(api::BUFFER_INFO_WIDTH).value_or(0);
    comp.height = sz(api::BUFFER_INFO_HEIGHT).value_or(0);
  }
  comp.x_padding = sz(api::BUFFER_INFO_XPADDING).value_or(0);
  // Data and size are set together or not at all, so an empty image does not carry a pointer.
  if (bytes > 0) {
    comp.data = data;
    comp.bytes = bytes;
  }
  // A wider code would be cut to 32 bits and could then match an unrelated format, so it is left
  // unset.
  if (code && *code <= std::numeric_limits<std::uint32_t>::max()) {
    comp.pfnc_code = static_cast<std::uint32_t>(*code);
    comp.data_format = core_->format_name(*code);
  }
  if (comp.data_format) comp.num_components_per_pixel = detail::components_of(*comp.data_format);
  if (comp.pfnc_code) {
    // These bits of a PFNC code give the bits one pixel takes in memory: 0x01100003 (Mono10) gives
    // 0x10, which is 16.
    const unsigned occupied = (*comp.pfnc_code >> 16) & 0xFFu;
    const std::size_t n = comp.num_components_per_pixel.value_or(1);
    // Two-byte elements only when each component fills 16 bits. Mono10 takes 16 = 16 * 1 and gives
    // 16; RGB8 takes 24, not 48, and gives 8; packed Mono10p takes 10 and is handed on as plain
    // bytes.
    comp.elem_bits = occupied == 16 * n ? 16 : 8;
  }
  return comp;
}

// ---- Acquirer ----

Acquirer::Acquirer(std::shared_ptr<AcquirerCore> core) : core_(std::move(core)) {}
// Without a control the device gets no AcquisitionStop and TLParamsLocked is not reset. Call stop
// or destroy with a control first if the device needs them.
Acquirer::~Acquirer() { core_->destroy(nullptr); }

Privilege Acquirer::privilege() const { return core_->privilege; }
Port& Acquirer::port() { return core_->port; }

// Refused while running, because the buffers have already been announced.
void Acquirer::set_buffer_count(int count) {
  if (count < 1) throw ValueError("buffer count must be at least 1, got " + std::to_string(count));
  std::lock_guard op(core_->op_mutex);
  if (core_->started) throw RuntimeError("set_buffer_count: acquisition already started");
  core_->buffer_count = count;
}

int Acquirer::buffer_count() const {
  std::lock_guard op(core_->op_mutex);
  return core_->buffer_count;
}

// Replaces the whole earlier set. If a code occurs twice, the first name stays, because emplace
// does not overwrite.
void Acquirer::set_format_names(std::vector<std::pair<std::uint64_t, std::string>> names) {
  std::lock_guard lock(core_->names_mutex);
  core_->names.clear();
  for (auto& [code, name] : names) core_->names.emplace(code, std::move(name));
}

void Acquirer::start(AcquisitionControl* control) { core_->start(control); }

void Acquirer::stop(AcquisitionControl* control) {
  std::lock_guard op(core_->op_mutex);
  core_->stop_locked(control);
}

void Acquirer::destroy(AcquisitionControl* control) noexcept { core_->destroy(control); }

bool Acquirer::is_started() const { return core_->started; }

// Rounds up, so a short positive limit does not turn into a plain poll: 0.0005 s becomes 1 ms.
// Zero and negative limits become 0, and a timeout throws.
std::optional<Buffer> Acquirer::fetch(double timeout_s) {
  if (std::isnan(timeout_s)) throw ValueError("fetch: the time limit is not a number");
  std::uint64_t ms = 0;
  if (timeout_s > 0) {
    const double m = std::ceil(timeout_s * 1000.0);
    // 1.8e19 lies just below 2^64, about 1.845e19. Converting a larger double, or infinity, to 64
    // bits would be undefined, so such limits mean waiting without end.
    ms = m >= 1.8e19 ? api::GENTL_INFINITE : static_cast<std::uint64_t>(m);
  }
  return core_->fetch(ms, true);
}

// Takes a buffer that is already there and otherwise returns nullopt. It still throws if
// acquisition is not started or the producer fails.
std::optional<Buffer> Acquirer::poll() { return core_->fetch(0, false); }

void Acquirer::abort_fetch() noexcept { core_->abort_fetch(); }

// ---- Consumer ----

Consumer::Consumer() = default;
Consumer::~Consumer() { reset(); }

// Adding the same file twice changes nothing: acquire_producer returns the same shared entry, so
// comparing pointers is enough. If loading throws, the list is unchanged.
void Consumer::add_producer(const std::string& path) {
  auto entry = detail::acquire_producer(path);
  for (const auto& p : producers_)
    if (p == entry) return;
  producers_.push_back(std::move(entry));
}

std::size_t Consumer::producer_count() const { return producers_.size(); }

// Rebuilds the device list, which invalidates earlier indices. If a producer fails, the exception
// leaves the list empty rather than half filled, because the result is stored only at the end.
void Consumer::update_device_list() {
  devices_.clear();  // lets go of interfaces before any producer lock is taken
  // Long enough for a transport-layer discovery round; the fake answers at once.
  constexpr std::uint64_t UPDATE_MS = 2000;
  std::vector<DeviceInfo> found;
  for (const auto& p : producers_) {
    const detail::TlFunctions& fn = p->fn();
    // Held for all calls on this producer, so another Consumer sharing it cannot refresh the lists
    // between the count and the reading of the ids.
    std::unique_lock lock(p->mutex);
    api::bool8 changed = 0;
    detail::check(fn, fn.TLUpdateInterfaceList(p->handle, &changed, UPDATE_MS), "TLUpdateInterfaceList");
    std::uint32_t n_if = 0;
    detail::check(fn, fn.TLGetNumInterfaces(p->handle, &n_if), "TLGetNumInterfaces");
    for (std::uint32_t i = 0; i < n_if; ++i) {
      const std::string if_id = detail::list_id(fn, "TLGetInterfaceID", [&](char* b, std::size_t* s) {
        return fn.TLGetInterfaceID(p->handle, i, b, s);
      });
      // An interface without devices loses its last user at the end of this round and closes while
      // this thread holds the producer's mutex, one reason that mutex is recursive.
      auto iface = detail::acquire_interface(p, if_id, lock);
      detail::check(fn, fn.IFUpdateDeviceList(iface->handle, &changed, UPDATE_MS), "IFUpdateDeviceList");
      std::uint32_t n_dev = 0;
      detail::check(fn, fn.IFGetNumDevices(iface->handle, &n_dev), "IFGetNumDevices");
      for (std::uint32_t d = 0; d < n_dev; ++d) {
        std::string dev_id = detail::list_id(fn, "IFGetDeviceID", [&](char* b, std::size_t* s) {
          return fn.IFGetDeviceID(iface->handle, d, b, s);
        });
        // Each DeviceInfo shares the interface entry, which keeps the interface open for later
        // queries and for create_acquirer.
        found.emplace_back(iface, std::move(dev_id));
      }
    }
  }
  devices_ = std::move(found);
}

namespace {

api::DEVICE_ACCESS_FLAGS access_flags(Privilege p) {
  switch (p) {
    case Privilege::exclusive: return api::DEVICE_ACCESS_EXCLUSIVE;
    case Privilege::control: return api::DEVICE_ACCESS_CONTROL;
    case Privilege::read_only: return api::DEVICE_ACCESS_READONLY;
  }
  return api::DEVICE_ACCESS_EXCLUSIVE;
}

}  // namespace

// Opens the device at this index of the last update_device_list, with its first data stream, port
// and new-buffer event. Acquisition is not started yet.
std::unique_ptr<Acquirer> Consumer::create_acquirer(std::size_t index, Privilege privilege) {
  if (index >= devices_.size())
    throw RuntimeError("device index " + std::to_string(index) + " out of range (" +
                       std::to_string(devices_.size()) + " device(s) listed)");
  const DeviceInfo& device = devices_[index];
  // The core shares the interface, so a later refresh of the device list does not close it under
  // an open device.
  auto core = std::make_shared<AcquirerCore>(device.iface_, privilege);
  const detail::TlFunctions& fn = core->fn;
  detail::ProducerEntry& p = *device.iface_->producer;
  {
    std::lock_guard lock(p.mutex);
    api::DEV_HANDLE dev = nullptr;
    detail::check(fn, fn.IFOpenDevice(device.iface_->handle, device.id().c_str(), access_flags(privilege), &dev),
                  "IFOpenDevice");
    if (dev == nullptr) throw GenTLError(api::GC_ERR_INVALID_HANDLE, "IFOpenDevice", "no handle");
    // Stored only once it is known to be good. Failures before this point have no device to close;
    // the handler below covers those after it.
    core->dev = dev;
  }
  try {
    std::uint32_t streams = 0;
    detail::check(fn, fn.DevGetNumDataStreams(core->dev, &streams), "DevGetNumDataStreams");
    if (streams == 0) throw GenTLError(api::GC_ERR_NOT_AVAILABLE, "DevGetNumDataStreams", "the device has no data stream");
    // Only the first stream is used, even if the device offers more.
    const std::string ds_id = detail::list_id(fn, "DevGetDataStreamID", [&](char* b, std::size_t* s) {
      return fn.DevGetDataStreamID(core->dev, 0, b, s);
    });
    detail::check(fn, fn.DevOpenDataStream(core->dev, ds_id.c_str(), &core->ds), "DevOpenDataStream");
    detail::check(fn, fn.DevGetPort(core->dev, &core->port_handle), "DevGetPort");
    // Only the stream's new-buffer event: module events (system, interface, device) are never
    // registered, so a producer that refuses them cannot stop an open.
    detail::check(fn, fn.GCRegisterEvent(core->ds, api::EVENT_NEW_BUFFER, &core->event), "GCRegisterEvent");
  } catch (...) {
    // Closes in reverse order whatever was opened; a handle that is still null marks a step that
    // was not reached. The results are ignored so that the original exception goes on.
    if (core->event) fn.GCUnregisterEvent(core->ds, api::EVENT_NEW_BUFFER);
    if (core->ds) fn.DSClose(core->ds);
    fn.DevClose(core->dev);
    core->dev = core->ds = core->port_handle = core->event = nullptr;
    core->destroyed = true;
    throw;
  }
  // The Consumer keeps only a weak reference: the Acquirer decides how long the device stays open,
  // and reset can still reach it if it is alive.
  acquirers_.push_back(core);
  return std::unique_ptr<Acquirer>(new Acquirer(std::move(core)));
}

// Acquirers first, then the devices with their interfaces, then the producers, so nothing is
// closed under something that still uses it. An Acquirer the caller still holds remains a valid
// object, but its start, fetch and port calls throw.
void Consumer::reset() noexcept {
  for (auto& weak : acquirers_)
    if (auto core = weak.lock()) core->destroy(nullptr);
  acquirers_.clear();
  devices_.clear();
  producers_.clear();
}

}  // namespace ostra::io::gentl
