// The GenApi node map of one GenICam device, behind our own small interface: look-up of a node
// by name, value read and write (enumerations by entry name), command execution, access mode
// and enumeration entries. The implementation (on Aravis) lives in the plug-in
// libostra_genicam.so, loaded by plugin.h; nothing here needs Aravis or GLib.
// Thread-safe: a map serialises every call with one mutex of its own, held for the whole call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ostra::io::gentl {

// A node operation that failed: the node refused the value (out of range, no such entry, wrong
// kind), it is locked, not available, not implemented or read-only, or the port failed. The
// message names the node and carries the device's or the port's own text.
// Header-only, so that the plug-in can throw it without linking the rest of the system.
class NodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Register access of the remote device: `read` fills `size` bytes at `address`, `write` stores
// them. Each throws (any std::exception) when the port fails; its message is kept in the
// NodeError of the node operation that needed it.
struct PortAccess {
  std::function<void(std::uint64_t address, void* data, std::size_t size)> read;
  std::function<void(std::uint64_t address, const void* data, std::size_t size)> write;
};

// The interface kind of a node. An enumeration is tested before anything else (it is also an
// integer and a text in GenApi); any other kind (a category, a register) is Other.
enum class NodeKind { Enumeration, Boolean, Command, Float, Integer, String, Other };

// GenApi's EAccessMode of a node as it stands now: NI not implemented, NA not available,
// WO write-only, RO read-only (also a writable node while it is locked), RW read-write.
enum class AccessMode { NI, NA, WO, RO, RW };

// "NI", "NA", "WO", "RO" or "RW".
constexpr std::string_view to_string(AccessMode mode) {
  switch (mode) {
    case AccessMode::NI: return "NI";
    case AccessMode::NA: return "NA";
    case AccessMode::WO: return "WO";
    case AccessMode::RO: return "RO";
    case AccessMode::RW: return "RW";
  }
  return "NI";
}

// A node value as it goes to or comes from a node: Boolean nodes take and give bool, Integer
// int64, Float double, String and Enumeration text (the entry's symbolic name; an
// Enumeration also takes an int64, the entry's value).
using NodeValue = std::variant<bool, std::int64_t, double, std::string>;

class Node;

class NodeMap {
 public:
  virtual ~NodeMap() = default;

  // The kind of the node `name`, or nullopt when the map has no such node (an enumeration
  // entry is not a node here). Never throws for a missing node.
  virtual std::optional<NodeKind> kind(std::string_view name) = 0;

  // The node's value (see NodeValue). Throws NodeError for a missing node, a node without a
  // value (a command, a category), an unreadable one or a port failure.
  virtual NodeValue get(std::string_view name) = 0;

  // Writes `value` to the node unchanged: no conversion beyond what the node's kind takes
  // (an Integer takes a whole double or a bool, a Float an integer or a bool, a Boolean an
  // integer 0 or 1). Refused with NodeError, before anything reaches the device, when the node
  // is missing, not implemented, not available, locked or read-only, when the value is of a
  // kind the node does not take, out of the node's range or not one of its entries; a port
  // failure is a NodeError too. A Command takes true, which executes it.
  virtual void set(std::string_view name, const NodeValue& value) = 0;

  // Executes a Command node. Throws NodeError for a missing node, a node that is no command,
  // a command that cannot be executed now (locked, not available) or a port failure.
  virtual void execute(std::string_view name) = 0;

  // The node's access mode now. Throws NodeError for a missing node or a port failure while
  // the mode is worked out (its availability may depend on other registers).
  virtual AccessMode access_mode(std::string_view name) = 0;

  // The symbolic names of the Enumeration's entries that are implemented and available now,
  // in the map's order. Throws NodeError for a missing node or one that is no enumeration.
  virtual std::vector<std::string> entries(std::string_view name) = 0;

  // Every implemented entry of the Enumeration as (symbolic name, value), in the map's order,
  // available now or not (the camera names buffer formats by them). Throws like entries().
  virtual std::vector<std::pair<std::string, std::int64_t>> entry_values(std::string_view name) = 0;

  // While acquisition runs, the value of "PixelFormat" is read from the device once and then
  // served from a copy, so a frame costs no port read; any write or command execution through
  // this map drops the copy (the next read goes to the device again), as does switching this
  // off. The camera switches it on after the acquisition start and off before the stop.
  virtual void set_acquisition_running(bool running) = 0;

  // The node `name`, or nullopt when the map has none. The Node refers to this map and is
  // valid as long as the map lives.
  std::optional<Node> node(std::string_view name);
};

// A node of one map: its name and kind, and the map's operations on it. A small value, valid
// as long as its map lives; calls on it are the map's calls (same errors, same lock).
class Node {
 public:
  Node(NodeMap& map, std::string name, NodeKind kind) : map_(&map), name_(std::move(name)), kind_(kind) {}

  const std::string& name() const { return name_; }
  NodeKind kind() const { return kind_; }
  NodeValue value() const { return map_->get(name_); }
  void set_value(const NodeValue& value) const { map_->set(name_, value); }
  void execute() const { map_->execute(name_); }
  AccessMode access_mode() const { return map_->access_mode(name_); }
  std::vector<std::string> entries() const { return map_->entries(name_); }

 private:
  NodeMap* map_;
  std::string name_;
  NodeKind kind_;
};

inline std::optional<Node> NodeMap::node(std::string_view name) {
  const std::optional<NodeKind> k = kind(name);
  if (!k) return std::nullopt;
  return Node(*this, std::string(name), *k);
}

// The text form of a node value: texts as they are, true/false "True"/"False", integers in
// decimal, floats in their shortest form ("1.5", "10000.0").
std::string to_text(const NodeValue& value);

}  // namespace ostra::io::gentl
