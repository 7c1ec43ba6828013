// The GenICam plug-in: our NodeMap on Aravis's GenApi, over a GenTL port (port_device.h).
// Every Aravis and GLib call of the system is in this plug-in.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "ostra/io/camera/gentl/plugin/port_device.h"
#include "ostra/io/camera/gentl/plugin_api.h"

namespace ostra::io::gentl::aravis {
namespace {

// Owns one GError; the first failure of a call is turned into NodeError here.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ~ErrorSlot() {
    if (error_ != nullptr) g_error_free(error_);
  }
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  GError** out() { return &error_; }
  // Throws NodeError "<name>: <Aravis's text>" when the call set an error.
  void check(const std::string& name) {
    if (error_ == nullptr) return;
    std::string text = name + ": " + error_->message;
    g_clear_error(&error_);
    throw NodeError(text);
  }

 private:
  GError* error_ = nullptr;
};

const char* kind_word(NodeKind kind) {
  switch (kind) {
    case NodeKind::Enumeration: return "an entry name or an entry value";
    case NodeKind::Boolean: return "a boolean";
    case NodeKind::Command: return "true (which executes it)";
    case NodeKind::Float: return "a number";
    case NodeKind::Integer: return "a whole number";
    case NodeKind::String: return "a text";
    case NodeKind::Other: return "no value";
  }
  return "no value";
}

std::string describe_value(const NodeValue& value) {
  struct Visitor {
    std::string operator()(bool v) const { return v ? "the boolean true" : "the boolean false"; }
    std::string operator()(std::int64_t v) const { return "the integer " + std::to_string(v); }
    std::string operator()(double v) const { return "the number " + std::to_string(v); }
    std::string operator()(const std::string& v) const { return "the text '" + v + "'"; }
  };
  return std::visit(Visitor{}, value);
}

[[noreturn]] void wrong_kind(const std::string& name, NodeKind kind, const NodeValue& value) {
  throw NodeError(name + " takes " + kind_word(kind) + ", not " + describe_value(value));
}

// The kind by GenApi interface, enumeration first: an enumeration is also an integer and a
// text, and calling the wrong getter gives a GLib critical and 0.
NodeKind kind_of(ArvGcFeatureNode* node) {
  if (ARV_IS_GC_ENUMERATION(node)) return NodeKind::Enumeration;
  if (ARV_IS_GC_BOOLEAN(node)) return NodeKind::Boolean;
  if (ARV_IS_GC_COMMAND(node)) return NodeKind::Command;
  if (ARV_IS_GC_FLOAT(node)) return NodeKind::Float;
  if (ARV_IS_GC_INTEGER(node)) return NodeKind::Integer;
  if (ARV_IS_GC_STRING(node)) return NodeKind::String;
  return NodeKind::Other;
}

// The symbolic name of an entry of the enumeration `enumeration` (`entry` not null). Many cameras name their
// entries "EnumEntry_<enumeration>_<symbolic>"; Aravis takes the name as it stands, so the
// prefix is dropped here and put back when an entry is written by its symbolic name.
std::string symbolic(const std::string& enumeration, const char* entry) {
  const std::string prefix = "EnumEntry_" + enumeration + "_";
  const std::string_view name(entry);
  if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix) return std::string(name.substr(prefix.size()));
  return std::string(name);
}

// The entry name Aravis knows for `wanted`: the name itself when an entry has it, else the
// entry whose symbolic name it is; unknown names go through unchanged for Aravis to refuse.
std::string entry_name(ArvGcFeatureNode* node, const std::string& enumeration, const std::string& wanted) {
  const GSList* entries = arv_gc_enumeration_get_entries(ARV_GC_ENUMERATION(node));
  // An entry the XML gave no Name has a null name in Aravis: it can never be chosen.
  for (const GSList* it = entries; it != nullptr; it = it->next) {
    const char* name = arv_gc_feature_node_get_name(ARV_GC_FEATURE_NODE(it->data));
    if (name != nullptr && wanted == name) return wanted;
  }
  for (const GSList* it = entries; it != nullptr; it = it->next) {
    const char* name = arv_gc_feature_node_get_name(ARV_GC_FEATURE_NODE(it->data));
    if (name != nullptr && symbolic(enumeration, name) == wanted) return name;
  }
  return wanted;
}

class AravisNodeMap final : public NodeMap {
 public:
  explicit AravisNodeMap(OstraPortDevice* device) : device_(device) {}
  ~AravisNodeMap() override { g_object_unref(device_); }
  AravisNodeMap(const AravisNodeMap&) = delete;
  AravisNodeMap& operator=(const AravisNodeMap&) = delete;

  std::optional<NodeKind> kind(std::string_view name) override {
    std::lock_guard lock(mutex_);
    ArvGcFeatureNode* node = find(std::string(name));
    if (node == nullptr) return std::nullopt;
    return kind_of(node);
  }

  NodeValue get(std::string_view name_view) override {
    const std::string name(name_view);
    std::lock_guard lock(mutex_);
    const bool cached = running_ && name == PIXEL_FORMAT;
    if (cached && pixel_format_) return *pixel_format_;
    ArvGcFeatureNode* node = require(name);
    NodeValue value = read(node, name);
    if (cached) pixel_format_ = value;
    return value;
  }

  void set(std::string_view name_view, const NodeValue& value) override {
    const std::string name(name_view);
    std::lock_guard lock(mutex_);
    ArvGcFeatureNode* node = require(name);
    const NodeKind k = kind_of(node);
    if (k == NodeKind::Other) throw NodeError(name + " is not a value node and cannot be written");
    refuse_unless_writable(node, name);
    pixel_format_.reset();
    ErrorSlot error;
    switch (k) {
      case NodeKind::Enumeration:
        if (const auto* text = std::get_if<std::string>(&value))
          arv_gc_enumeration_set_string_value(ARV_GC_ENUMERATION(node), entry_name(node, name, *text).c_str(),
                                              error.out());
        else if (const auto* number = std::get_if<std::int64_t>(&value))
          arv_gc_enumeration_set_int_value(ARV_GC_ENUMERATION(node), *number, error.out());
        else
          wrong_kind(name, k, value);
        break;
      case NodeKind::Boolean: {
        bool flag = false;
        if (const auto* b = std::get_if<bool>(&value))
          flag = *b;
        else if (const auto* i = std::get_if<std::int64_t>(&value); i && (*i == 0 || *i == 1))
          flag = *i == 1;
        else
          wrong_kind(name, k, value);
        arv_gc_boolean_set_value(ARV_GC_BOOLEAN(node), flag, error.out());
        break;
      }
      case NodeKind::Command: {
        const auto* b = std::get_if<bool>(&value);
        if (b == nullptr || !*b) wrong_kind(name, k, value);
        arv_gc_command_execute(ARV_GC_COMMAND(node), error.out());
        break;
      }
      case NodeKind::Float: {
        double number = 0.0;
        if (const auto* d = std::get_if<double>(&value))
          number = *d;
        else if (const auto* i = std::get_if<std::int64_t>(&value))
          number = static_cast<double>(*i);
        else if (const auto* b = std::get_if<bool>(&value))
          number = *b ? 1.0 : 0.0;
        else
          wrong_kind(name, k, value);
        arv_gc_float_set_value(ARV_GC_FLOAT(node), number, error.out());
        break;
      }
      case NodeKind::Integer: {
        std::int64_t number = 0;
        if (const auto* i = std::get_if<std::int64_t>(&value))
          number = *i;
        else if (const auto* b = std::get_if<bool>(&value))
          number = *b ? 1 : 0;
        else if (const auto* d = std::get_if<double>(&value);
                 d && std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18)
          number = static_cast<std::int64_t>(*d);  // a whole number written as 5000.0
        else
          wrong_kind(name, k, value);
        arv_gc_integer_set_value(ARV_GC_INTEGER(node), number, error.out());
        break;
      }
      case NodeKind::String: {
        const auto* text = std::get_if<std::string>(&value);
        if (text == nullptr) wrong_kind(name, k, value);
        arv_gc_string_set_value(ARV_GC_STRING(node), text->c_str(), error.out());
        break;
      }
      case NodeKind::Other: break;
    }
    error.check(name);
  }

  void execute(std::string_view name_view) override {
    const std::string name(name_view);
    std::lock_guard lock(mutex_);
    ArvGcFeatureNode* node = require(name);
    if (kind_of(node) != NodeKind::Command) throw NodeError(name + " is not a command");
    refuse_unless_writable(node, name);
    pixel_format_.reset();
    ErrorSlot error;
    arv_gc_command_execute(ARV_GC_COMMAND(node), error.out());
    error.check(name);
  }

  AccessMode access_mode(std::string_view name_view) override {
    const std::string name(name_view);
    std::lock_guard lock(mutex_);
    return mode_of(require(name), name);
  }

  std::vector<std::string> entries(std::string_view name_view) override {
    const std::string name(name_view);
    std::lock_guard lock(mutex_);
    ArvGcFeatureNode* node = require(name);
    if (kind_of(node) != NodeKind::Enumeration) throw NodeError(name + " is not an enumeration");
    ErrorSlot error;
    guint n = 0;
    const char** names = arv_gc_enumeration_dup_available_string_values(ARV_GC_ENUMERATION(node), &n, error.out());
    std::vector<std::string> out;
    if (names != nullptr) {
      for (guint i = 0; i < n; ++i)
        if (names[i] != nullptr) out.push_back(symbolic(name, names[i]));
      g_free(names);  // the array only: the texts belong to the entries
    }
    error.check(name);
    return out;
  }

  std::vector<std::pair<std::string, std::int64_t>> entry_values(std::string_view name_view) override {
    const std::string name(name_view);
    std::lock_guard lock(mutex_);
    ArvGcFeatureNode* node = require(name);
    if (kind_of(node) != NodeKind::Enumeration) throw NodeError(name + " is not an enumeration");
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const GSList* it = arv_gc_enumeration_get_entries(ARV_GC_ENUMERATION(node)); it != nullptr; it = it->next) {
      auto* entry = ARV_GC_FEATURE_NODE(it->data);
      ErrorSlot error;
      const bool implemented = arv_gc_feature_node_is_implemented(entry, error.out());
      error.check(name);
      // An entry without a Name cannot be chosen, so it is not listed (entries() skips it too).
      const char* entry_name = arv_gc_feature_node_get_name(entry);
      if (!implemented || entry_name == nullptr) continue;
      const gint64 value = arv_gc_enum_entry_get_value(ARV_GC_ENUM_ENTRY(entry), error.out());
      error.check(name);
      out.emplace_back(symbolic(name, entry_name), value);
    }
    std::reverse(out.begin(), out.end());  // Aravis keeps the entries last first
    return out;
  }

  void set_acquisition_running(bool running) override {
    std::lock_guard lock(mutex_);
    running_ = running;
    pixel_format_.reset();
  }

 private:
  static constexpr const char* PIXEL_FORMAT = "PixelFormat";

  // A feature node by name, or null. Enumeration entries are not nodes for our callers.
  ArvGcFeatureNode* find(const std::string& name) {
    ArvGcNode* node = arv_gc_get_node(aravis::genicam_of(device_), name.c_str());
    if (node == nullptr || !ARV_IS_GC_FEATURE_NODE(node) || ARV_IS_GC_ENUM_ENTRY(node)) return nullptr;
    return ARV_GC_FEATURE_NODE(node);
  }

  ArvGcFeatureNode* require(const std::string& name) {
    ArvGcFeatureNode* node = find(name);
    if (node == nullptr) throw NodeError(name + ": no such node in the camera's node map");
    return node;
  }

  AccessMode mode_of(ArvGcFeatureNode* node, const std::string& name) {
    ErrorSlot error;
    const bool implemented = arv_gc_feature_node_is_implemented(node, error.out());
    error.check(name);
    if (!implemented) return AccessMode::NI;
    const bool available = arv_gc_feature_node_is_available(node, error.out());
    error.check(name);
    if (!available) return AccessMode::NA;
    switch (arv_gc_feature_node_get_actual_access_mode(node)) {
      case ARV_GC_ACCESS_MODE_WO: return AccessMode::WO;
      case ARV_GC_ACCESS_MODE_RW: {
        const bool locked = arv_gc_feature_node_is_locked(node, error.out());
        error.check(name);
        return locked ? AccessMode::RO : AccessMode::RW;
      }
      default: return AccessMode::RO;
    }
  }

  // Aravis never refuses a write for pIsLocked or pIsAvailable: we do, before the device sees it.
  void refuse_unless_writable(ArvGcFeatureNode* node, const std::string& name) {
    ErrorSlot error;
    if (!arv_gc_feature_node_is_implemented(node, error.out())) {
      error.check(name);
      throw NodeError(name + " is not implemented by this camera");
    }
    if (!arv_gc_feature_node_is_available(node, error.out())) {
      error.check(name);
      throw NodeError(name + " is not available now");
    }
    if (arv_gc_feature_node_is_locked(node, error.out())) {
      error.check(name);
      throw NodeError(name + " is locked (acquisition running or another setting holds it)");
    }
    error.check(name);
    const ArvGcAccessMode mode = arv_gc_feature_node_get_actual_access_mode(node);
    if (mode != ARV_GC_ACCESS_MODE_RW && mode != ARV_GC_ACCESS_MODE_WO) throw NodeError(name + " is read-only");
  }

  NodeValue read(ArvGcFeatureNode* node, const std::string& name) {
    ErrorSlot error;
    NodeValue out;
    switch (kind_of(node)) {
      case NodeKind::Enumeration: {
        const gint64 number = arv_gc_enumeration_get_int_value(ARV_GC_ENUMERATION(node), error.out());
        error.check(name);
        const char* text = arv_gc_enumeration_get_string_value(ARV_GC_ENUMERATION(node), error.out());
        error.check(name);
        // Aravis gives NULL without an error for a value outside the entry list.
        if (text == nullptr)
          throw NodeError(name + ": the camera reports the value " + std::to_string(number) +
                          ", which is none of its entries");
        out = symbolic(name, text);
        break;
      }
      case NodeKind::Boolean: out = arv_gc_boolean_get_value(ARV_GC_BOOLEAN(node), error.out()) != FALSE; break;
      case NodeKind::Float: out = arv_gc_float_get_value(ARV_GC_FLOAT(node), error.out()); break;
      case NodeKind::Integer:
        out = static_cast<std::int64_t>(arv_gc_integer_get_value(ARV_GC_INTEGER(node), error.out()));
        break;
      case NodeKind::String: {
        const char* text = arv_gc_string_get_value(ARV_GC_STRING(node), error.out());
        // After a failed register read Aravis still hands back its buffer, unterminated.
        error.check(name);
        out = std::string(text != nullptr ? text : "");
        break;
      }
      case NodeKind::Command: throw NodeError(name + " is a command and has no value");
      case NodeKind::Other: throw NodeError(name + " is not a value node");
    }
    error.check(name);
    return out;
  }

  std::mutex mutex_;  // ArvGc has no locks of its own: every call holds this whole
  OstraPortDevice* const device_;  // owned (one reference); guarded by mutex_
  bool running_ = false;                   // guarded by mutex_
  std::optional<NodeValue> pixel_format_;  // guarded by mutex_; only while running_
};

// The largest register a node map may declare. Aravis allocates a register's whole stated
// <Length> at its first access (GLib aborts the process when that fails); real registers hold a
// few KiB at most (lookup tables, file-access buffers).
constexpr long long MAX_REGISTER_BYTES = 1 << 20;

// The first <Length> below `node` that Aravis would read as a negative number or one above
// MAX_REGISTER_BYTES (it reads them as g_ascii_strtoll with base 0 does), or null.
const xmlNode* oversized_length(const xmlNode* node) {
  for (const xmlNode* n = node; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>("Length")) == 0) {
      xmlChar* text = xmlNodeGetContent(n);
      errno = 0;
      const long long v = text != nullptr ? g_ascii_strtoll(reinterpret_cast<const char*>(text), nullptr, 0) : 0;
      const bool bad = errno == ERANGE || v < 0 || v > MAX_REGISTER_BYTES;
      xmlFree(text);
      if (bad) return n;
    }
    if (const xmlNode* found = oversized_length(n->children)) return found;
  }
  return nullptr;
}

// Aravis accepts truncated XML and reports its parser errors as GLib criticals, which abort a
// run with fatal criticals: the XML is checked with libxml2 first.
void check_register_description(std::string_view xml) {
  if (xml.size() > static_cast<std::size_t>(INT_MAX)) throw NodeError("the camera's GenICam XML is too large");
  xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "genicam.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE);
  if (doc == nullptr) {
    const xmlError* e = xmlGetLastError();
    std::string why = e != nullptr && e->message != nullptr ? e->message : "unknown parser error";
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    if (e != nullptr) why += " (line " + std::to_string(e->line) + ")";
    throw NodeError("the camera's GenICam XML is not well-formed: " + why);
  }
  const xmlNode* root = xmlDocGetRootElement(doc);
  const bool ok = root != nullptr && xmlStrcmp(root->name, reinterpret_cast<const xmlChar*>("RegisterDescription")) == 0;
  const xmlNode* huge = ok ? oversized_length(root) : nullptr;
  const long line = huge != nullptr ? xmlGetLineNo(huge) : 0;
  xmlFreeDoc(doc);
  if (!ok) throw NodeError("the camera's GenICam XML is not a register description (its root is not RegisterDescription)");
  if (huge != nullptr)
    throw NodeError("the camera's GenICam XML declares a register length outside 0-" +
                    std::to_string(MAX_REGISTER_BYTES) + " bytes (line " + std::to_string(line) + ")");
}

std::unique_ptr<NodeMap> open_node_map(std::string_view xml, PortAccess port) {
  check_register_description(xml);
  OstraPortDevice* device = make_port_device(std::string(xml), std::move(port));
  return std::make_unique<AravisNodeMap>(device);
}

}  // namespace
}  // namespace ostra::io::gentl::aravis

extern "C" __attribute__((visibility("default"))) const ostra::io::gentl::GenicamPluginApi* ostra_genicam_plugin() {
  static const ostra::io::gentl::GenicamPluginApi api{ostra::io::gentl::GENICAM_PLUGIN_ABI,
                                                      &ostra::io::gentl::aravis::open_node_map};
  return &api;
}
