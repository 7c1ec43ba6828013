#include "ostra/io/camera/gentl/consumer.h"

#include <array>
#include <utility>

#include "ostra/io/camera/gentl/gentl_api.h"

namespace ostra::io::gentl {

namespace {

struct CodeRow {
  std::int32_t code;
  const char* name;
  const char* kind;
};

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

const CodeRow* find_code(std::int32_t code) {
  for (const auto& row : CODES)
    if (row.code == code) return &row;
  return nullptr;
}

std::string error_message(std::int32_t code, const std::string& function, const std::string& text) {
  std::string m = function + ": ";
  if (!text.empty()) m += text + " ";
  return m + "(" + error_name(code) + ")";
}

[[noreturn]] void not_yet() { throw RuntimeError("GenTL consumer: not implemented yet"); }

}  // namespace

std::string_view error_kind(std::int32_t code) {
  const CodeRow* row = find_code(code);
  return row ? row->kind : "GenTLException";
}

std::string error_name(std::int32_t code) {
  const CodeRow* row = find_code(code);
  return row ? std::string(row->name) : "GC_ERR_" + std::to_string(code);
}

GenTLError::GenTLError(std::int32_t code, std::string function, std::string text)
    : RuntimeError(error_message(code, function, text)),
      code_(code),
      kind_(error_kind(code)),
      function_(std::move(function)),
      text_(std::move(text)) {}

std::string_view to_string(Privilege p) {
  switch (p) {
    case Privilege::exclusive: return "exclusive";
    case Privilege::control: return "control";
    case Privilege::read_only: return "read_only";
  }
  return "exclusive";
}

Privilege parse_privilege(std::string_view name) {
  for (Privilege p : {Privilege::exclusive, Privilege::control, Privilege::read_only})
    if (to_string(p) == name) return p;
  throw ValueError("unknown privilege: " + std::string(name));
}

// Stubs: the implementation follows.
DeviceInfo::DeviceInfo(std::shared_ptr<detail::InterfaceEntry> iface, std::string id)
    : iface_(std::move(iface)), id_(std::move(id)) {}
std::optional<std::string> DeviceInfo::vendor() const { not_yet(); }
std::optional<std::string> DeviceInfo::model() const { not_yet(); }
std::optional<std::string> DeviceInfo::serial_number() const { not_yet(); }
std::optional<std::string> DeviceInfo::tl_type() const { not_yet(); }
std::optional<std::string> DeviceInfo::display_name() const { not_yet(); }
std::optional<std::string> DeviceInfo::text(std::int32_t) const { not_yet(); }
void Port::read(std::uint64_t, void*, std::size_t) const { not_yet(); }
void Port::write(std::uint64_t, const void*, std::size_t) const { not_yet(); }
std::string Port::node_map_xml() const { not_yet(); }
Buffer::Buffer(Buffer&& other) noexcept
    : core_(other.core_), handle_(std::exchange(other.handle_, nullptr)), base_(other.base_),
      size_(other.size_) {}
Buffer& Buffer::operator=(Buffer&& other) noexcept {
  core_ = other.core_;
  handle_ = std::exchange(other.handle_, nullptr);
  base_ = other.base_;
  size_ = other.size_;
  return *this;
}
Buffer::~Buffer() = default;
void Buffer::requeue() { not_yet(); }
std::optional<std::uint64_t> Buffer::timestamp_ns() const { not_yet(); }
std::optional<std::uint64_t> Buffer::timestamp() const { not_yet(); }
std::optional<std::uint64_t> Buffer::frame_id() const { not_yet(); }
std::optional<std::uint64_t> Buffer::pixel_format() const { not_yet(); }
std::optional<std::size_t> Buffer::x_padding() const { not_yet(); }
std::optional<bool> Buffer::is_incomplete() const { not_yet(); }
std::optional<std::size_t> Buffer::size_filled() const { not_yet(); }
Component Buffer::first_component() const { not_yet(); }
Acquirer::Acquirer(std::shared_ptr<detail::AcquirerCore> core) : core_(std::move(core)) {}
Acquirer::~Acquirer() = default;
Privilege Acquirer::privilege() const { not_yet(); }
Port& Acquirer::port() { not_yet(); }
void Acquirer::set_buffer_count(int) { not_yet(); }
int Acquirer::buffer_count() const { not_yet(); }
void Acquirer::set_format_names(std::vector<std::pair<std::uint64_t, std::string>>) { not_yet(); }
void Acquirer::start(AcquisitionControl*) { not_yet(); }
void Acquirer::stop(AcquisitionControl*) { not_yet(); }
void Acquirer::destroy(AcquisitionControl*) noexcept {}
bool Acquirer::is_started() const { return false; }
std::optional<Buffer> Acquirer::fetch(double) { not_yet(); }
std::optional<Buffer> Acquirer::poll() { not_yet(); }
void Acquirer::abort_fetch() noexcept {}
Consumer::Consumer() = default;
Consumer::~Consumer() = default;
void Consumer::add_producer(const std::string&) { not_yet(); }
std::size_t Consumer::producer_count() const { return producers_.size(); }
void Consumer::update_device_list() { not_yet(); }
std::unique_ptr<Acquirer> Consumer::create_acquirer(std::size_t, Privilege) { not_yet(); }
void Consumer::reset() noexcept {}

}  // namespace ostra::io::gentl
