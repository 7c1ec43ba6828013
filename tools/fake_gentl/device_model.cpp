/*
 * Simulates a camera's register space, so that reads and writes by address behave like those of a
 * real device with a GenICam node map. make_model() picks one of two models from the scenario
 * JSON: SmallMap, which builds its XML and memory from a feature table, or ArvMap, which wraps the
 * fake camera that Aravis provides. In both, write() finds the node behind an address, consults
 * the shared WriteRules, stores the bytes, then reports side effects through WriteEffects and a
 * log entry. read() serves registers and the XML text from one address range, and url() says where
 * the XML sits. The getters decode the current registers, so they reflect earlier writes.
 */
#include "device_model.h"

#include <arv.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

namespace fake_gentl {
namespace {

// These are the GenTL error numbers. Access denied covers read-only and locked nodes, invalid
// address covers accesses that match no register or fall outside the space, and invalid value
// covers bad enum values, limits and the default for a scenario refusal.
constexpr std::int32_t ERR_ACCESS_DENIED = -1005;
constexpr std::int32_t ERR_INVALID_ADDRESS = -1015;
constexpr std::int32_t ERR_INVALID_VALUE = -1019;

// Built once, on the first call, and searched in order by pfnc_code(). A name missing here cannot
// be used in a small map, because all_features() throws for it.
const std::vector<std::pair<std::string, std::uint32_t>>& formats() {
  static const std::vector<std::pair<std::string, std::uint32_t>> table = {
      {"Mono8", 0x01080001},    {"Mono10", 0x01100003},  {"Mono12", 0x01100005},
      {"Mono16", 0x01100007},   {"Mono10p", 0x010A0046}, {"Mono12p", 0x010C0047},
      {"BayerGR8", 0x01080008}, {"BayerRG8", 0x01080009}, {"BayerGB8", 0x0108000A},
      {"BayerBG8", 0x0108000B}, {"RGB8", 0x02180014},    {"BGR8", 0x02180015},
      {"RGBa8", 0x02200016},    {"BGRa8", 0x02200017},
  };
  return table;
}

// Gives lowercase digits without a prefix, so 0x10000 becomes "10000". The URLs use that form as
// it is, while reg_xml() puts 0x in front itself.
std::string hex(std::uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
  return b;
}

// Refusals and device-side limits the scenario names per node; shared by both maps.
struct WriteRules {
  Json refuse;  // node -> {"code", "text"}
  Json limits;  // node -> [min, max]

  // A missing key becomes an empty object, so a scenario without rules lets every node through
  // check().
  explicit WriteRules(const Json& device)
      : refuse(device.value("refuse_writes", Json::object())), limits(device.value("limits", Json::object())) {}

  // Returns an error to hand back to the caller, or nullopt when the write may go on. The value is
  // the raw register number, so a limit on an enum node is compared with the entry's numeric value
  // and not its name.
  std::optional<PortError> check(const std::string& node, double value) const {
    // The contains() test must come first, since operator[] on a const Json needs an existing key.
    // A node listed under both rules gets the refusal, and its limits are not looked at.
    if (refuse.contains(node)) {
      const Json& r = refuse[node];
      return PortError{r.value("code", ERR_INVALID_VALUE), r.value("text", "refused by the device"), false};
    }
    // Both ends are allowed: with [10, 100], the values 10 and 100 pass and 101 is refused. at()
    // throws if the scenario gives fewer than two numbers.
    if (limits.contains(node)) {
      const double lo = limits[node].at(0).get<double>();
      const double hi = limits[node].at(1).get<double>();
      if (value < lo || value > hi)
        return PortError{ERR_INVALID_VALUE, node + " out of range", false};
    }
    return std::nullopt;
  }
};

// ---- the small map ----

enum class Kind { Int, Float, Enum, Bool, Command, String };

// One row of the small map, used twice: small_xml() turns it into nodes and SmallMap::write()
// enforces it. The table in all_features() fills the fields by position, so their order here must
// match the rows there.
struct Feature {
  std::string name;
  Kind kind;
  // Byte offset into SmallMap::mem_, and also the address published in the XML.
  std::uint64_t address;
  // write() accepts exactly this many bytes. Float rows override it with 8 because they hold a
  // double.
  unsigned length = 4;
  std::string access = "RW";
  bool locked = false;  // locked while TLParamsLocked is 1
  // Name and register value of each choice, for Enum rows.
  std::vector<std::pair<std::string, std::int64_t>> entries;
  // Written into the XML for Int and Float rows. write() does not consult them; the limits it
  // applies come from the scenario through WriteRules.
  double min = 0, max = 0;
};

// Lies above the last register, GainRaw, which ends at 0x434, so registers and XML share one
// buffer without overlapping. A new feature must stay below this address.
constexpr std::uint64_t XML_ADDRESS = 0x10000;

// Builds the feature list from the scenario: option lists fill the enum entries, then optional,
// omitted and read-only names are applied to a fixed table. Throws if a pixel format has no known
// code.
std::vector<Feature> all_features(const Json& opts, const Json& device) {
  std::vector<std::pair<std::string, std::int64_t>> pixel_entries;
  std::vector<std::string> names = opts.value("pixel_formats", std::vector<std::string>{"Mono8", "Mono12p", "BayerRG8", "RGB8"});
  const std::string initial = device.value("pixel_format", "Mono8");
  // The starting format must be among the entries, or the register would begin with a value the
  // enumeration does not know.
  if (std::find(names.begin(), names.end(), initial) == names.end()) names.push_back(initial);
  for (const auto& n : names) {
    const auto code = pfnc_code(n);
    if (!code) throw std::runtime_error("fake_gentl: unknown pixel format " + n);
    pixel_entries.emplace_back(n, *code);
  }
  std::vector<std::pair<std::string, std::int64_t>> selectors;
  // Selector values follow list order: with the default list, FrameStart is 0 and AcquisitionStart
  // is 1.
  std::int64_t v = 0;
  for (const auto& n : opts.value("trigger_selectors", std::vector<std::string>{"FrameStart", "AcquisitionStart"}))
    selectors.emplace_back(n, v++);
  // SmallMap uses many of these addresses as literals, for example 0x114 for the payload size and
  // 0x118 for the lock, so moving a row means changing those uses too. Rows that stop early take
  // the defaults of Feature, namely 4 bytes, RW and unlocked.
  std::vector<Feature> f = {
      {"DeviceVendorName", Kind::String, 0x0000, 32, "RO"},
      {"DeviceModelName", Kind::String, 0x0020, 32, "RO"},
      {"DeviceSerialNumber", Kind::String, 0x0040, 32, "RO"},
      {"Width", Kind::Int, 0x100, 4, "RW", true, {}, 1, 8192},
      {"Height", Kind::Int, 0x104, 4, "RW", true, {}, 1, 8192},
      {"OffsetX", Kind::Int, 0x108, 4, "RW", true, {}, 0, 8192},
      {"OffsetY", Kind::Int, 0x10C, 4, "RW", true, {}, 0, 8192},
      {"PixelFormat", Kind::Enum, 0x110, 4, "RW", true, pixel_entries},
      {"PayloadSize", Kind::Int, 0x114, 4, "RO", false, {}, 0, 1e9},
      {"TLParamsLocked", Kind::Int, 0x118, 4, "RW", false, {}, 0, 1},
      {"AcquisitionStart", Kind::Command, 0x200, 4, "WO"},
      {"AcquisitionStop", Kind::Command, 0x204, 4, "WO"},
      {"AcquisitionFrameRateEnable", Kind::Bool, 0x208},
      {"AcquisitionFrameRate", Kind::Float, 0x210, 8, "RW", false, {}, 1, 100000},
      {"TriggerSelector", Kind::Enum, 0x300, 4, "RW", false, selectors},
      {"TriggerMode", Kind::Enum, 0x304, 4, "RW", false, {{"Off", 0}, {"On", 1}}},
      {"TriggerSource", Kind::Enum, 0x308, 4, "RW", false, {{"Line0", 0}, {"Line1", 1}, {"Line2", 2}, {"Software", 7}}},
      {"TriggerActivation", Kind::Enum, 0x30C, 4, "RW", false, {{"RisingEdge", 0}, {"FallingEdge", 1}, {"AnyEdge", 2}}},
      {"TriggerSoftware", Kind::Command, 0x310, 4, "WO"},
      {"ExposureAuto", Kind::Enum, 0x400, 4, "RW", false, {{"Off", 0}, {"Once", 1}, {"Continuous", 2}}},
      {"ExposureTime", Kind::Float, 0x408, 8, "RW", false, {}, 10, 1e6},
      {"ExposureTimeAbs", Kind::Float, 0x410, 8, "RW", false, {}, 10, 1e6},
      {"GainAuto", Kind::Enum, 0x420, 4, "RW", false, {{"Off", 0}, {"Once", 1}, {"Continuous", 2}}},
      {"Gain", Kind::Float, 0x428, 8, "RW", false, {}, 0, 24},
      {"GainRaw", Kind::Int, 0x430, 4, "RW", false, {}, 0, 1000},
  };
  // ExposureTimeAbs and GainRaw only when asked for ("add"); anything listed in "omit" goes.
  const auto add = opts.value("add", std::vector<std::string>{});
  // An optional feature that was not asked for simply joins the omit list. A name in both "add"
  // and "omit" is therefore left out.
  auto omit = opts.value("omit", std::vector<std::string>{});
  for (const char* optional : {"ExposureTimeAbs", "GainRaw"})
    if (std::find(add.begin(), add.end(), optional) == add.end()) omit.push_back(optional);
  const auto read_only = opts.value("read_only", std::vector<std::string>{});
  std::vector<Feature> out;
  for (auto& feat : f) {
    // An omitted feature loses its nodes and can no longer be written, but its bytes remain in the
    // register space and still read back.
    if (std::find(omit.begin(), omit.end(), feat.name) != omit.end()) continue;
    if (std::find(read_only.begin(), read_only.end(), feat.name) != read_only.end()) feat.access = "RO";
    out.push_back(std::move(feat));
  }
  return out;
}

// Emits the register node that holds a feature's address, length and access mode. Strings have no
// byte order, so StringReg gets no Endianess element.
std::string reg_xml(const Feature& f, const std::string& name, const char* element, bool with_sign) {
  std::string x = "  <" + std::string(element) + " Name=\"" + name + "\" NameSpace=\"Custom\">\n";
  x += "    <Address>0x" + hex(f.address) + "</Address>\n    <Length>" + std::to_string(f.length) + "</Length>\n";
  x += "    <AccessMode>" + f.access + "</AccessMode>\n    <pPort>Device</pPort>\n";
  if (with_sign) x += "    <Sign>Unsigned</Sign>\n";
  if (std::string(element) != "StringReg") x += "    <Endianess>LittleEndian</Endianess>\n";
  return x + "  </" + element + ">\n";
}

// Most kinds become a pair of nodes: Width, for instance, is an Integer whose pValue names
// WidthReg, an IntReg at 0x100. A String needs no pair, as its StringReg carries the feature name
// directly.
std::string small_xml(const std::vector<Feature>& features) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<RegisterDescription ModelName=\"FakeGenTL\" VendorName=\"ostra\" StandardNameSpace=\"None\"\n"
      "  SchemaMajorVersion=\"1\" SchemaMinorVersion=\"1\" SchemaSubMinorVersion=\"0\"\n"
      "  MajorVersion=\"1\" MinorVersion=\"0\" SubMinorVersion=\"0\" ToolTip=\"fake camera\"\n"
      "  ProductGuid=\"0A6A3A8E-6F4B-4C84-9B0C-2B1C5F0E0001\" VersionGuid=\"0A6A3A8E-6F4B-4C84-9B0C-2B1C5F0E0002\"\n"
      "  xmlns=\"http://www.genicam.org/GenApi/Version_1_1\">\n"
      "  <Category Name=\"Root\" NameSpace=\"Standard\">\n";
  for (const auto& f : features) x += "    <pFeature>" + f.name + "</pFeature>\n";
  x += "  </Category>\n";
  // If TLParamsLocked was omitted, a pIsLocked element would point at a node that does not exist,
  // so none is written.
  const bool has_lock = std::any_of(features.begin(), features.end(), [](const Feature& f) { return f.name == "TLParamsLocked"; });
  for (const auto& f : features) {
    const std::string reg = f.name + "Reg";
    const std::string lock = f.locked && has_lock ? "    <pIsLocked>TLParamsLocked</pIsLocked>\n" : "";
    switch (f.kind) {
      case Kind::String:
        x += reg_xml(f, f.name, "StringReg", false);
        break;
      case Kind::Int:
        // The bounds are stored as double; the cast keeps to_string() from printing 1 as 1.000000
        // in an Integer node.
        x += "  <Integer Name=\"" + f.name + "\" NameSpace=\"Standard\">\n" + lock + "    <pValue>" + reg +
             "</pValue>\n    <Min>" + std::to_string(static_cast<long long>(f.min)) + "</Min>\n    <Max>" +
             std::to_string(static_cast<long long>(f.max)) + "</Max>\n  </Integer>\n";
        x += reg_xml(f, reg, "IntReg", true);
        break;
      case Kind::Float:
        x += "  <Float Name=\"" + f.name + "\" NameSpace=\"Standard\">\n" + lock + "    <pValue>" + reg +
             "</pValue>\n    <Min>" + std::to_string(f.min) + "</Min>\n    <Max>" + std::to_string(f.max) +
             "</Max>\n  </Float>\n";
        x += reg_xml(f, reg, "FloatReg", false);
        break;
      case Kind::Enum:
        x += "  <Enumeration Name=\"" + f.name + "\" NameSpace=\"Standard\">\n" + lock;
        for (const auto& [n, v] : f.entries)
          x += "    <EnumEntry Name=\"" + n + "\" NameSpace=\"Standard\">\n      <Value>" + std::to_string(v) +
               "</Value>\n    </EnumEntry>\n";
        x += "    <pValue>" + reg + "</pValue>\n  </Enumeration>\n";
        x += reg_xml(f, reg, "IntReg", true);
        break;
      case Kind::Bool:
        x += "  <Boolean Name=\"" + f.name + "\" NameSpace=\"Standard\">\n    <pValue>" + reg +
             "</pValue>\n    <OnValue>1</OnValue>\n    <OffValue>0</OffValue>\n  </Boolean>\n";
        x += reg_xml(f, reg, "IntReg", true);
        break;
      case Kind::Command:
        // Executing the command writes 1 to the register. SmallMap::write() reacts to the write
        // itself, whatever the value.
        x += "  <Command Name=\"" + f.name + "\" NameSpace=\"Standard\">\n    <pValue>" + reg +
             "</pValue>\n    <CommandValue>1</CommandValue>\n  </Command>\n";
        x += reg_xml(f, reg, "IntReg", true);
        break;
    }
  }
  x += "  <Port Name=\"Device\" NameSpace=\"Standard\">\n  </Port>\n</RegisterDescription>\n";
  return x;
}

class SmallMap : public DeviceModel {
 public:
  explicit SmallMap(const Json& device)
      : opts_(device.value("small_map", Json::object())), features_(all_features(opts_, device)), rules_(device) {
    // The order matters from here: the dump shows readable XML before any zipping, and the size is
    // taken afterwards, so xml_size() and url() describe the bytes actually stored.
    std::string xml = small_xml(features_);
    if (opts_.value("dump_xml", false)) std::fputs(xml.c_str(), stdout);
    name_ = "fake.xml";
    if (opts_.value("zipped", false)) {
      xml = zip_one("fake.xml", xml);
      name_ = "fake.zip";
    }
    xml_size_ = xml.size();
    // Zero filling sets every register not assigned below, so offsets start at 0, TriggerMode at
    // Off and TLParamsLocked at unlocked. The XML ends exactly at the end of the buffer.
    mem_.assign(XML_ADDRESS + xml.size(), 0);
    std::memcpy(mem_.data() + XML_ADDRESS, xml.data(), xml.size());
    put_string(0x0000, device.value("vendor", "ostra"));
    put_string(0x0020, device.value("model", "FakeCam"));
    put_string(0x0040, device.value("serial", "FAKE0001"));
    // Starting values go straight into memory, so refuse_writes and limits do not apply to them.
    put32(0x100, device.value("width", 64));
    put32(0x104, device.value("height", 48));
    // all_features() has already thrown for an unknown name by the time this runs.
    put32(0x110, pfnc_code(device.value("pixel_format", "Mono8")).value_or(0x01080001));
    put32(0x308, 0);  // Line0
    putf(0x210, 30.0);
    putf(0x408, 5000.0);
    putf(0x410, 5000.0);
    put32(0x400, 2);  // ExposureAuto Continuous: a manual value needs it Off first
    put32(0x420, 2);
  }

  std::string url() const override {
    // Address and length are in hex without a prefix: 5000 bytes of plain XML give
    // Local:fake.xml;10000;1388?SchemaVersion=1.1.0.
    return "Local:" + name_ + ";" + hex(XML_ADDRESS) + ";" + hex(xml_size_) + "?SchemaVersion=1.1.0";
  }
  std::uint64_t xml_address() const override { return XML_ADDRESS; }
  std::uint64_t xml_size() const override { return xml_size_; }

  std::optional<PortError> read(std::uint64_t address, void* data, std::size_t size) override {
    // Comparing size with the space left after address avoids a sum that could wrap around. The
    // first test keeps the subtraction from going below zero.
    if (address > mem_.size() || size > mem_.size() - address)
      return PortError{ERR_INVALID_ADDRESS, "read outside the register space at 0x" + hex(address), true};
    // PayloadSize is derived, so it is refreshed before the copy, and a read right after a change
    // of width, height or format sees the new size.
    put32(0x114, payload());
    std::memcpy(data, mem_.data() + address, size);
    return std::nullopt;
  }

  // Checks run from address to access, lock, enum entry and scenario rules, and the copy comes
  // last. A refused write thus leaves memory, fx and log untouched.
  std::optional<PortError> write(std::uint64_t address, const void* data, std::size_t size, WriteEffects& fx,
                                 Json& log) override {
    const Feature* f = nullptr;
    // A write must start at a feature's address and have its full length, so partial writes and
    // writes spanning two registers are refused. String registers are skipped and report an
    // invalid address.
    for (const auto& feat : features_)
      if (feat.address == address && feat.kind != Kind::String) f = &feat;
    if (!f || size != f->length)
      return PortError{ERR_INVALID_ADDRESS, "no writable register of " + std::to_string(size) + " bytes at 0x" + hex(address), true};
    if (f->access == "RO") return PortError{ERR_ACCESS_DENIED, f->name + " is read-only", true};
    // Any nonzero lock value counts. TLParamsLocked is not itself a locked row, so a client can
    // write 0 to it to release the others.
    if (f->locked && get32(0x118) != 0)
      return PortError{ERR_ACCESS_DENIED, f->name + " is locked while TLParamsLocked is 1", true};
    Json value;
    double number = 0;
    if (f->kind == Kind::Float) {
      double d;
      std::memcpy(&d, data, 8);
      value = d;
      number = d;
    } else {
      // The bytes are taken in host order while the XML declares LittleEndian, so the two agree on
      // a little-endian host.
      std::uint32_t u;
      std::memcpy(&u, data, 4);
      value = u;
      number = u;
      if (f->kind == Kind::Enum) {
        const auto it = std::find_if(f->entries.begin(), f->entries.end(), [&](const auto& e) { return e.second == u; });
        if (it == f->entries.end()) return PortError{ERR_INVALID_VALUE, f->name + ": no entry of value " + std::to_string(u), false};
        // The log shows the entry name while the rules still see the number: writing 7 to
        // TriggerSource logs "Software" but checks 7.
        value = it->first;
      }
    }
    if (auto refused = rules_.check(f->name, number)) return refused;
    std::memcpy(mem_.data() + address, data, size);
    // Effects are only ever set to true here; the caller supplies the struct and acts on it.
    if (f->name == "AcquisitionStart") fx.acquisition_start = true;
    if (f->name == "AcquisitionStop") fx.acquisition_stop = true;
    if (f->name == "TriggerSoftware") fx.software_trigger = true;
    log = Json{{"node", f->name}, {"address", address}, {"value", value}};
    return std::nullopt;
  }

  std::uint32_t width() const override { return get32(0x100); }
  std::uint32_t height() const override { return get32(0x104); }
  std::uint32_t pixel_format() const override { return get32(0x110); }
  bool trigger_on() const override { return has("TriggerMode") && get32(0x304) == 1; }
  // The numbers must match the TriggerSource entries in all_features().
  std::string trigger_source() const override {
    switch (get32(0x308)) {
      case 7: return "Software";
      case 1: return "Line1";
      case 2: return "Line2";
      default: return "Line0";
    }
  }

 private:
  static std::string zip_one(const std::string& member, const std::string& text);

  bool has(const std::string& name) const {
    return std::any_of(features_.begin(), features_.end(), [&](const Feature& f) { return f.name == name; });
  }
  std::uint32_t payload() const {
    // Each row is rounded up to whole bytes: 65 pixels at 12 bits are 780 bits, and (780 + 7) / 8
    // gives 98 bytes. The product is formed in 64 bits so that a large width does not overflow it.
    const std::uint64_t row = (std::uint64_t(width()) * pixel_bits(pixel_format()) + 7) / 8;
    return static_cast<std::uint32_t>(row * height());
  }
  void put32(std::uint64_t a, std::uint32_t v) { std::memcpy(mem_.data() + a, &v, 4); }
  void putf(std::uint64_t a, double v) { std::memcpy(mem_.data() + a, &v, 8); }
  std::uint32_t get32(std::uint64_t a) const {
    std::uint32_t v;
    std::memcpy(&v, mem_.data() + a, 4);
    return v;
  }
  void put_string(std::uint64_t a, const std::string& s) {
    // Copies at most 31 bytes, so the last byte of the 32-byte register stays zero from the
    // initial fill and ends the string.
    std::memcpy(mem_.data() + a, s.data(), std::min<std::size_t>(s.size(), 31));
  }

  // Must stay declared before features_: members are initialised in declaration order, and
  // all_features() reads opts_.
  Json opts_;
  std::vector<Feature> features_;
  WriteRules rules_;
  std::vector<std::uint8_t> mem_;
  std::string name_;
  std::size_t xml_size_ = 0;
};

// ---- Aravis's fake camera ----

class ArvMap : public DeviceModel {
 public:
  // Takes the registers from Aravis and applies only the scenario's serial, width and height,
  // leaving the size at the library's default when a key is absent. The object holds one reference
  // to the camera, which the destructor releases.
  explicit ArvMap(const Json& device) : rules_(device) {
    cam_ = arv_fake_camera_new(device.value("serial", "FAKE0001").c_str());
    if (!cam_) throw std::runtime_error("fake_gentl: cannot make Aravis's fake camera");
    std::size_t size = 0;
    arv_fake_camera_get_genicam_xml(cam_, &size);
    xml_size_ = size;
    if (device.contains("width")) be_put(ARV_FAKE_CAMERA_REGISTER_WIDTH, device["width"].get<std::uint32_t>());
    if (device.contains("height")) be_put(ARV_FAKE_CAMERA_REGISTER_HEIGHT, device["height"].get<std::uint32_t>());
  }
  ~ArvMap() override { g_object_unref(cam_); }

  std::string url() const override {
    // The XML starts directly after the register memory, so its address equals the memory size.
    return "Local:arv-fake-camera.xml;" + hex(ARV_FAKE_CAMERA_MEMORY_SIZE) + ";" + hex(xml_size_);
  }
  std::uint64_t xml_address() const override { return ARV_FAKE_CAMERA_MEMORY_SIZE; }
  std::uint64_t xml_size() const override { return xml_size_; }

  std::optional<PortError> read(std::uint64_t address, void* data, std::size_t size) override {
    // The upper bound includes the XML, because clients fetch it through this same call.
    if (address + size > ARV_FAKE_CAMERA_MEMORY_SIZE + xml_size_ ||
        !arv_fake_camera_read_memory(cam_, static_cast<guint32>(address), static_cast<guint32>(size), data))
      return PortError{ERR_INVALID_ADDRESS, "read outside the register space at 0x" + hex(address), true};
    return std::nullopt;
  }

  // Addresses unknown to names() are still passed to the camera, without a rule check, and logged
  // with a null node unless they are the acquisition register. Aravis does the range check.
  std::optional<PortError> write(std::uint64_t address, const void* data, std::size_t size, WriteEffects& fx,
                                 Json& log) override {
    const auto it = names().find(address);
    const std::string node = it == names().end() ? "" : it->second;
    std::uint32_t value = 0;
    // Raw bytes arrive in big-endian order, so they are converted before the rules and the log see
    // them: 00 00 00 40 becomes 64. For any other size the value stays 0.
    if (size == 4) {
      std::uint32_t be;
      std::memcpy(&be, data, 4);
      value = GUINT32_FROM_BE(be);
    }
    if (!node.empty())
      if (auto refused = rules_.check(node, value)) return refused;
    if (!arv_fake_camera_write_memory(cam_, static_cast<guint32>(address), static_cast<guint32>(size), data))
      return PortError{ERR_INVALID_ADDRESS, "write outside the register space at 0x" + hex(address), true};
    std::string name = node;
    // One register serves both commands, so the logged name comes from the value: nonzero starts
    // and zero stops.
    if (address == ARV_FAKE_CAMERA_REGISTER_ACQUISITION) {
      name = value ? "AcquisitionStart" : "AcquisitionStop";
      (value ? fx.acquisition_start : fx.acquisition_stop) = true;
    }
    if (address == ARV_FAKE_CAMERA_REGISTER_TRIGGER_SOFTWARE) fx.software_trigger = true;
    log = Json{{"node", name.empty() ? Json() : Json(name)}, {"address", address}, {"value", value}};
    return std::nullopt;
  }

  std::uint32_t width() const override { return be_get(ARV_FAKE_CAMERA_REGISTER_WIDTH); }
  std::uint32_t height() const override { return be_get(ARV_FAKE_CAMERA_REGISTER_HEIGHT); }
  std::uint32_t pixel_format() const override { return be_get(ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT); }
  bool trigger_on() const override { return be_get(ARV_FAKE_CAMERA_REGISTER_TRIGGER_MODE) == 1; }
  std::string trigger_source() const override {
    // 1 is the software source; any other value is reported as Line0.
    return be_get(ARV_FAKE_CAMERA_REGISTER_TRIGGER_SOURCE) == 1 ? "Software" : "Line0";
  }

 private:
  // Links register addresses to the node names used in scenario rules and the log. TriggerMode
  // covers two registers 0x20 apart, and trigger_on() reads the first. AcquisitionFrameRate is
  // backed by a period in microseconds, so its limits apply to that number: 20000 means 50 frames
  // per second.
  static const std::map<std::uint64_t, std::string>& names() {
    static const std::map<std::uint64_t, std::string> table = {
        {ARV_FAKE_CAMERA_REGISTER_WIDTH, "Width"},
        {ARV_FAKE_CAMERA_REGISTER_HEIGHT, "Height"},
        {ARV_FAKE_CAMERA_REGISTER_X_OFFSET, "OffsetX"},
        {ARV_FAKE_CAMERA_REGISTER_Y_OFFSET, "OffsetY"},
        {ARV_FAKE_CAMERA_REGISTER_BINNING_HORIZONTAL, "BinningHorizontal"},
        {ARV_FAKE_CAMERA_REGISTER_BINNING_VERTICAL, "BinningVertical"},
        {ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT, "PixelFormat"},
        {ARV_FAKE_CAMERA_REGISTER_ACQUISITION_MODE, "AcquisitionMode"},
        {ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, "AcquisitionFrameRate"},
        {ARV_FAKE_CAMERA_REGISTER_TRIGGER_MODE, "TriggerMode"},
        {ARV_FAKE_CAMERA_REGISTER_TRIGGER_MODE + 0x20, "TriggerMode"},
        {ARV_FAKE_CAMERA_REGISTER_TRIGGER_SOURCE, "TriggerSource"},
        {ARV_FAKE_CAMERA_REGISTER_TRIGGER_ACTIVATION, "TriggerActivation"},
        {ARV_FAKE_CAMERA_REGISTER_TRIGGER_SOFTWARE, "TriggerSoftware"},
        {ARV_FAKE_CAMERA_REGISTER_EXPOSURE_TIME_US, "ExposureTimeAbs"},
        {ARV_FAKE_CAMERA_REGISTER_GAIN_RAW, "GainRaw"},
        {ARV_FAKE_CAMERA_REGISTER_GAIN_MODE, "GainAuto"},
    };
    return table;
  }
  // The register calls of Aravis take and return host-order values, so no conversion is needed
  // here, unlike for the raw bytes in write().
  std::uint32_t be_get(guint32 a) const {
    guint32 v = 0;
    arv_fake_camera_read_register(cam_, a, &v);
    return v;
  }
  void be_put(guint32 a, std::uint32_t v) { arv_fake_camera_write_register(cam_, a, v); }

  ArvFakeCamera* cam_ = nullptr;
  WriteRules rules_;
  std::size_t xml_size_ = 0;
};

// A zip holding `text` as `member`, made through a temporary file (libzip writes files).
std::string SmallMap::zip_one(const std::string& member, const std::string& text) {
  char path[] = "/tmp/fake_gentl_zipXXXXXX";
  // mkstemp() creates the file under a unique name. The descriptor is closed at once because
  // libzip opens the file by its path.
  const int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("fake_gentl: no temporary file for the zip");
  ::close(fd);
  int err = 0;
  zip_t* z = zip_open(path, ZIP_CREATE | ZIP_TRUNCATE, &err);
  // The final 0 tells libzip not to free the buffer. It reads the text only when the archive is
  // closed, so text must live until then.
  zip_source_t* src = z ? zip_source_buffer(z, text.data(), text.size(), 0) : nullptr;
  // The steps stop at the first failure. The archive reaches the disk in zip_close(), so the file
  // may be read back only after that succeeds.
  const bool ok = src && zip_file_add(z, member.c_str(), src, 0) >= 0 && zip_close(z) == 0;
  if (!ok) {
    if (src) zip_source_free(src);
    if (z) zip_discard(z);
    ::unlink(path);
    throw std::runtime_error("fake_gentl: cannot zip the node map");
  }
  std::string bytes;
  // Binary mode and append() with a length keep the zero bytes found in zip data.
  if (FILE* f = std::fopen(path, "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
  }
  ::unlink(path);
  return bytes;
}

}  // namespace

// Matches the whole name, including case, and returns nullopt for an unknown one, leaving the
// caller to decide whether that is an error.
std::optional<std::uint32_t> pfnc_code(const std::string& name) {
  for (const auto& [n, c] : formats())
    if (n == name) return c;
  return std::nullopt;
}

// Without a "node_map" key the small map is used. An unknown kind throws, as can the constructors,
// so the caller gets either a usable model or an exception.
std::unique_ptr<DeviceModel> make_model(const Json& device) {
  const std::string kind = device.value("node_map", "small");
  if (kind == "small") return std::make_unique<SmallMap>(device);
  if (kind == "arv_fake") return std::make_unique<ArvMap>(device);
  throw std::runtime_error("fake_gentl: unknown node_map " + kind);
}

}  // namespace fake_gentl
