// The node map of the GenICam plug-in, loaded as the camera loads it, over two devices behind
// the port: Aravis's own fake camera (its XML and its registers) and a small hand-written map
// whose locked, unavailable and unimplemented nodes Aravis alone would write anyway.
#include "ostra/io/camera/gentl/node_map.h"

#include <arv.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostra/io/camera/base.h"
#include "ostra/io/camera/gentl/plugin.h"
#include "support/support.h"

namespace ostra::io::gentl {
namespace {

// Aravis's fake camera as the device: its registers are the port, its XML the node map.
class FakeCameraMap : public ::testing::Test {
 protected:
  // Builds the device before the map. The port callbacks capture this fixture and read camera_,
  // reads_ and fail_ on every access, so what the map sees can be changed in the middle of a test.
  void SetUp() override {
    camera_ = arv_fake_camera_new("TEST-1");
    size_t size = 0;
    const char* xml = arv_fake_camera_get_genicam_xml(camera_, &size);
    // The XML comes as a pointer with a length, so it is copied by that length and does not count
    // on a terminating null.
    xml_.assign(xml, size);
    PortAccess port;
    port.read = [this](std::uint64_t address, void* data, std::size_t n) {
      // Counted ahead of the failure check, so a read that is made to fail still counts as one
      // that reached the device.
      reads_.fetch_add(1);
      if (fail_) throw std::runtime_error("GenTL error -1010 (IO)");
      arv_fake_camera_read_memory(camera_, static_cast<guint32>(address), static_cast<guint32>(n), data);
    };
    // Writes are not counted here. They obey the same fail_ switch, so one flag cuts the device
    // off in both directions.
    port.write = [this](std::uint64_t address, const void* data, std::size_t n) {
      if (fail_) throw std::runtime_error("GenTL error -1010 (IO)");
      arv_fake_camera_write_memory(camera_, static_cast<guint32>(address), static_cast<guint32>(n), data);
    };
    // From here the map holds callbacks that point into this fixture, so it must not outlive it.
    map_ = genicam_plugin().open_node_map(xml_, std::move(port));
  }
  // The map goes first because its port callbacks use camera_. Releasing the camera before the map
  // would leave them with a dangling pointer.
  void TearDown() override {
    map_.reset();
    g_object_unref(camera_);
  }

  // Reads a register straight from the fake camera, past the map and the port. It therefore shows
  // what the device really holds, adds nothing to reads_ and still works while fail_ is set.
  std::uint32_t reg(std::uint32_t address) {
    guint32 v = 0;
    arv_fake_camera_read_register(camera_, address, &v);
    return v;
  }

  ArvFakeCamera* camera_ = nullptr;
  std::string xml_;
  // Port reads since the fixture was built. Tests compare differences, not the total, since
  // opening the map or a write may read too.
  std::atomic<int> reads_{0};
  // While true, every port access throws, which stands in for a device that stopped answering.
  std::atomic<bool> fail_{false};
  std::unique_ptr<NodeMap> map_;
};

// An unknown name is an empty result here and not an error, unlike access_mode() or set(), which
// throw NodeError for one.
TEST_F(FakeCameraMap, KindsByNameAndMissingNodes) {
  const std::vector<std::pair<std::string, std::optional<NodeKind>>> cases = {
      {"Width", NodeKind::Integer},         {"ExposureTimeAbs", NodeKind::Float},
      {"GainRaw", NodeKind::Integer},       {"PixelFormat", NodeKind::Enumeration},
      {"TriggerSoftware", NodeKind::Command}, {"AcquisitionStart", NodeKind::Command},
      {"TestBoolean", NodeKind::Boolean},   {"DeviceVendorName", NodeKind::String},
      {"Root", NodeKind::Other},
      // The SFNC names this camera lacks, and an entry name, are no nodes.
      {"ExposureTime", std::nullopt},       {"Gain", std::nullopt},
      {"Mono8", std::nullopt},              {"", std::nullopt}};
  for (const auto& [name, kind] : cases) {
    EXPECT_EQ(map_->kind(name), kind) << name;
    // kind() and node() must agree on which names exist. A name with a kind but no node, or the
    // reverse, fails here.
    EXPECT_EQ(map_->node(name).has_value(), kind.has_value()) << name;
  }
}

// The convenience settings land where this camera keeps them: exposure_us on ExposureTimeAbs
// (microseconds, one register of whole microseconds), gain on GainRaw.
TEST_F(FakeCameraMap, ExposureAndGainReachTheirRegisters) {
  // An integer is accepted by a Float node: 5000 goes in as an int64, lands as 5000 in the
  // register and comes back as a double. std::get checks that type too, since it throws when the
  // variant holds another alternative.
  map_->set("ExposureTimeAbs", NodeValue{std::int64_t{5000}});
  EXPECT_EQ(reg(ARV_FAKE_CAMERA_REGISTER_EXPOSURE_TIME_US), 5000u);
  EXPECT_EQ(std::get<double>(map_->get("ExposureTimeAbs")), 5000.0);
  map_->set("ExposureTimeAbs", NodeValue{1234.0});
  EXPECT_EQ(reg(ARV_FAKE_CAMERA_REGISTER_EXPOSURE_TIME_US), 1234u);

  map_->set("GainRaw", NodeValue{std::int64_t{3}});
  EXPECT_EQ(reg(ARV_FAKE_CAMERA_REGISTER_GAIN_RAW), 3u);
  EXPECT_EQ(std::get<std::int64_t>(map_->get("GainRaw")), 3);
  // The fraction decides, not the C++ type: 7.0 is taken as 7, while 512.5 on Width is refused in
  // the test of refused writes.
  map_->set("GainRaw", NodeValue{7.0});  // a whole number written as a float
  EXPECT_EQ(reg(ARV_FAKE_CAMERA_REGISTER_GAIN_RAW), 7u);
}

TEST_F(FakeCameraMap, PixelFormatEntriesAreNamedByTheirValues) {
  // The order is significant and is not that of the codes: BayerBG8 (0x0108000B) comes before
  // Mono8 (0x01080001), and RGB8 (0x02180014) before Mono16 (0x01100007).
  EXPECT_EQ(map_->entries("PixelFormat"),
            (std::vector<std::string>{"BayerBG8", "BayerGB8", "BayerGR8", "BayerRG8", "Mono8", "RGB8", "Mono16"}));
  EXPECT_EQ(std::get<std::string>(map_->get("PixelFormat")), "Mono8");
  const std::vector<std::pair<std::string, std::uint32_t>> codes = {
      {"Mono16", 0x01100007}, {"BayerRG8", 0x01080009}, {"BayerBG8", 0x0108000B}, {"RGB8", 0x02180014},
      {"Mono8", 0x01080001}};
  // Each name is checked twice: the register shows that the right code reached the device, and
  // reading back shows that the code is turned into the same name again.
  for (const auto& [name, code] : codes) {
    map_->set("PixelFormat", NodeValue{name});
    EXPECT_EQ(reg(ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT), code) << name;
    EXPECT_EQ(std::get<std::string>(map_->get("PixelFormat")), name);
  }
  // An enumeration also takes an integer, matched against the values of its entries and not
  // against their positions in the list.
  map_->set("PixelFormat", NodeValue{std::int64_t{0x01080008}});  // by entry value: BayerGR8
  EXPECT_EQ(std::get<std::string>(map_->get("PixelFormat")), "BayerGR8");
  EXPECT_EQ(map_->entries("TriggerSelector"), (std::vector<std::string>{"FrameStart", "AcquisitionStart"}));
  const auto values = map_->entry_values("PixelFormat");
  // Stops the test on a wrong size, since the lines below index up to element 6.
  ASSERT_EQ(values.size(), 7u);
  EXPECT_EQ(values[0], (std::pair<std::string, std::int64_t>{"BayerBG8", 0x0108000B}));
  EXPECT_EQ(values[6], (std::pair<std::string, std::int64_t>{"Mono16", 0x01100007}));
}

// Each case gives a value the node must refuse and a piece of the expected message. Where only the
// node's name is given, as for the range errors, the rest of the wording is left free.
TEST_F(FakeCameraMap, RefusedWritesNameTheNodeAndLeaveTheRegister) {
  struct Case {
    const char* node;
    NodeValue value;
    const char* says;
  };
  // The cases cover wrong type, out of range, unknown entry, read-only, and nodes that hold no
  // value. For example 1 << 40 is 1099511627776, far above what Width allows, and an integer 2 is
  // no boolean although it is nonzero.
  const std::vector<Case> cases = {
      {"Width", NodeValue{std::string("wide")}, "Width takes a whole number, not the text 'wide'"},
      {"Width", NodeValue{512.5}, "Width takes a whole number"},
      {"Width", NodeValue{std::int64_t{1} << 40}, "Width"},                       // above its maximum
      {"ExposureTimeAbs", NodeValue{1.0}, "ExposureTimeAbs"},                     // below its minimum
      {"GainRaw", NodeValue{std::int64_t{11}}, "GainRaw"},                        // above its maximum
      {"PixelFormat", NodeValue{std::string("Mono12p")}, "PixelFormat"},          // no such entry
      {"PixelFormat", NodeValue{true}, "PixelFormat takes an entry name"},
      {"TestBoolean", NodeValue{std::string("yes")}, "TestBoolean takes a boolean"},
      {"TestBoolean", NodeValue{std::int64_t{2}}, "TestBoolean takes a boolean"},
      {"SensorWidth", NodeValue{std::int64_t{100}}, "SensorWidth is read-only"},
      {"DeviceVendorName", NodeValue{std::string("x")}, "DeviceVendorName is read-only"},
      {"TriggerSoftware", NodeValue{false}, "TriggerSoftware takes true"},
      {"Root", NodeValue{std::int64_t{1}}, "Root is not a value node"},
      {"NoSuchNode", NodeValue{std::int64_t{1}}, "NoSuchNode: no such node"},
  };
  for (const auto& c : cases) {
    // Both registers are taken before every case, whichever node it writes, so a refused write
    // that spills into Width or PixelFormat shows up as well.
    const std::uint32_t width = reg(ARV_FAKE_CAMERA_REGISTER_WIDTH);
    const std::uint32_t format = reg(ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT);
    try {
      map_->set(c.node, c.value);
      // Reached only when set() returned normally. The failure is not fatal, so the remaining
      // cases still run; an exception of another type than NodeError leaves the loop and fails the
      // test.
      ADD_FAILURE() << c.node << " took the value";
    } catch (const NodeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    EXPECT_EQ(reg(ARV_FAKE_CAMERA_REGISTER_WIDTH), width) << c.node;
    EXPECT_EQ(reg(ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT), format) << c.node;
  }
}

TEST_F(FakeCameraMap, AccessModes) {
  EXPECT_EQ(map_->access_mode("Width"), AccessMode::RW);
  EXPECT_EQ(map_->access_mode("SensorWidth"), AccessMode::RO);
  EXPECT_EQ(map_->access_mode("TriggerSoftware"), AccessMode::WO);
  // The node object must give the same kind of answer as the lookup by name on the map.
  EXPECT_EQ(map_->node("TriggerSelector")->access_mode(), AccessMode::RW);
  // A name that does not exist throws. It is not reported as NI, which is for a node the XML has
  // but the device does not implement.
  EXPECT_THROW(map_->access_mode("Nope"), NodeError);
}

// A command can be run in two ways, by execute() or by setting it to true; setting false is
// refused in the test above. It has no value to read, and execute() or entries() on a node of
// another kind throws.
TEST_F(FakeCameraMap, CommandsExecuteAndOthersRefuse) {
  map_->execute("TriggerSoftware");
  map_->set("TriggerSoftware", NodeValue{true});
  EXPECT_THROW(map_->execute("Width"), NodeError);
  EXPECT_THROW(map_->get("TriggerSoftware"), NodeError);
  EXPECT_THROW(map_->entries("Width"), NodeError);
}

// A frame reads PixelFormat: while acquisition runs that costs no port read after the first,
// and any write through the map sends the next read to the device again.
TEST_F(FakeCameraMap, PixelFormatIsKeptWhileAcquisitionRunsAndDroppedOnWrite) {
  // Returns how many port reads happened while f ran. Only the call inside is measured, so reads
  // caused by a set() or execute() between two measurements do not disturb the result.
  auto reads_of = [&](const std::function<void()>& f) {
    const int before = reads_.load();
    f();
    return reads_.load() - before;
  };
  // Also checks the value, so a kept format that is wrong fails even when the read count is right.
  // It expects Mono8, so it can be used only until the format is changed below.
  auto read_format = [&] { EXPECT_EQ(std::get<std::string>(map_->get("PixelFormat")), "Mono8"); };
  EXPECT_GT(reads_of(read_format), 0);
  EXPECT_GT(reads_of(read_format), 0);  // not running: every read goes to the device
  // Starting acquisition does not fill the kept value: the first read afterwards still goes to the
  // device, and the later ones cost nothing.
  map_->set_acquisition_running(true);
  EXPECT_GT(reads_of(read_format), 0);
  EXPECT_EQ(reads_of(read_format), 0);
  EXPECT_EQ(reads_of(read_format), 0);
  // Gain has nothing to do with the format, yet the kept value is dropped. The rule is any write,
  // so nobody has to work out which nodes influence PixelFormat.
  map_->set("GainRaw", NodeValue{std::int64_t{2}});
  EXPECT_GT(reads_of(read_format), 0);
  EXPECT_EQ(reads_of(read_format), 0);
  // Executing a command counts as a write too, since a command may change the state of the device.
  map_->execute("TriggerSoftware");
  EXPECT_GT(reads_of(read_format), 0);
  // A change made by a write is seen at once.
  map_->set("PixelFormat", NodeValue{std::string("RGB8")});
  // Acquisition is still marked as running and Mono8 was kept a moment ago, so a stale value would
  // show here.
  EXPECT_EQ(std::get<std::string>(map_->get("PixelFormat")), "RGB8");
  map_->set_acquisition_running(false);
  // Two reads in a row must both reach the device: stopping ends the keeping itself and does not
  // merely drop the value once. read_format no longer fits, as the format is now RGB8.
  EXPECT_GT(reads_of([&] { map_->get("PixelFormat"); }), 0);
  EXPECT_GT(reads_of([&] { map_->get("PixelFormat"); }), 0);
}

TEST_F(FakeCameraMap, PortFailuresBecomeNodeErrorsWithThePortText) {
  // Set only now, because SetUp has already opened the map through a working port.
  fail_ = true;
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { map_->get("Width"); }, [&] { map_->set("Width", NodeValue{std::int64_t{256}}); },
           [&] { map_->get("PixelFormat"); },
           // A text register whose read failed: Aravis's buffer is then unterminated, and an
           // AddressSanitizer build sees any read of it.
           [&] { map_->get("DeviceVendorName"); }}) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const NodeError& e) {
      // The text of the exception thrown in the port callback has to survive the way through
      // Aravis into the NodeError, or the cause of the failure would be lost.
      EXPECT_NE(std::string(e.what()).find("GenTL error -1010 (IO)"), std::string::npos) << e.what();
    }
  }
  fail_ = false;
  // Shows two things: the map works again once the port does, with no error left over, and the
  // failed write of 256 did not change Width from 512.
  EXPECT_EQ(std::get<std::int64_t>(map_->get("Width")), 512);
}

// A hand-written map with what the fake camera lacks: a node locked by TLParamsLocked, one whose
// availability and one whose implementation hang on registers, and an unavailable entry.
constexpr const char* SMALL_XML = R"(<?xml version="1.0" encoding="utf-8"?>
<RegisterDescription ModelName="Small" VendorName="Ostra" StandardNameSpace="None" SchemaMajorVersion="1"
  SchemaMinorVersion="1" SchemaSubMinorVersion="0" MajorVersion="1" MinorVersion="0" SubMinorVersion="0"
  ToolTip="test" ProductGuid="11111111-2222-3333-4444-555555555555" VersionGuid="11111111-2222-3333-4444-666666666666"
  xmlns="http://www.genicam.org/GenApi/Version_1_1">
  <Category Name="Root"><pFeature>Width</pFeature></Category>
  <Integer Name="Width"><pIsLocked>TLParamsLocked</pIsLocked><pValue>WidthReg</pValue><Min>1</Min><Max>4096</Max></Integer>
  <IntReg Name="WidthReg"><Address>0x0</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort><Sign>Unsigned</Sign><Endianess>LittleEndian</Endianess></IntReg>
  <Integer Name="TLParamsLocked"><Value>0</Value><Min>0</Min><Max>1</Max></Integer>
  <Integer Name="Shutter"><pIsAvailable>ShutterOn</pIsAvailable><pValue>ShutterReg</pValue><Min>0</Min><Max>100</Max></Integer>
  <IntReg Name="ShutterReg"><Address>0x4</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort><Sign>Unsigned</Sign><Endianess>LittleEndian</Endianess></IntReg>
  <IntReg Name="ShutterOn"><Address>0x8</Address><Length>4</Length><AccessMode>RO</AccessMode><pPort>Device</pPort><Sign>Unsigned</Sign><Endianess>LittleEndian</Endianess></IntReg>
  <Integer Name="Fancy"><pIsImplemented>FancyThere</pIsImplemented><pValue>ShutterReg</pValue><Min>0</Min><Max>100</Max></Integer>
  <Integer Name="FancyThere"><Value>0</Value></Integer>
  <Enumeration Name="Mode">
    <EnumEntry Name="EnumEntry_Mode_Plain"><Value>0</Value><Symbolic>Plain</Symbolic></EnumEntry>
    <EnumEntry Name="EnumEntry_Mode_Extra"><pIsAvailable>ShutterOn</pIsAvailable><Value>1</Value><Symbolic>Extra</Symbolic></EnumEntry>
    <pValue>ModeReg</pValue>
  </Enumeration>
  <IntReg Name="ModeReg"><Address>0xC</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort><Sign>Unsigned</Sign><Endianess>LittleEndian</Endianess></IntReg>
  <Port Name="Device"/>
</RegisterDescription>
)";

// The device is a plain byte array, and the XML above places its registers in it: Width at 0, the
// shutter value at 4, the shutter's availability at 8 and the mode at 12. Tests change device
// state behind the map with set_reg() and look at the result with reg().
class SmallMap : public ::testing::Test {
 protected:
  void SetUp() override {
    PortAccess port;
    // The address is used directly as an offset into regs_ without a bounds check. The highest
    // register ends at byte 16 of 64; a register added to the XML must stay within the array.
    port.read = [this](std::uint64_t a, void* d, std::size_t n) { std::memcpy(d, regs_.data() + a, n); };
    port.write = [this](std::uint64_t a, const void* d, std::size_t n) {
      // Counts every write that gets to the device, which lets a test tell a refusal made in the
      // map from a write that merely left the value as it was.
      writes_.fetch_add(1);
      std::memcpy(regs_.data() + a, d, n);
    };
    map_ = genicam_plugin().open_node_map(SMALL_XML, std::move(port));
  }
  // Copies in the byte order of the host, while the XML declares the registers little-endian, so
  // the numbers match on a little-endian machine.
  std::uint32_t reg(std::size_t a) {
    std::uint32_t v = 0;
    std::memcpy(&v, regs_.data() + a, 4);
    return v;
  }
  // Bypasses the port: writes_ does not change and the map is not told, just as when a device
  // changes by itself.
  void set_reg(std::size_t a, std::uint32_t v) { std::memcpy(regs_.data() + a, &v, 4); }

  // All zero at the start, so ShutterOn makes Shutter and the Extra entry unavailable, and Mode
  // reads as Plain.
  std::vector<std::uint8_t> regs_ = std::vector<std::uint8_t>(64, 0);
  std::atomic<int> writes_{0};
  std::unique_ptr<NodeMap> map_;
};

TEST_F(SmallMap, LockedUnavailableAndUnimplementedNodesAreRefusedBeforeTheDevice) {
  map_->set("Width", NodeValue{std::int64_t{640}});
  EXPECT_EQ(reg(0), 640u);
  // TLParamsLocked has its value in the XML and no register behind it, so the lock lives in the
  // map alone and never appears in regs_.
  map_->set("TLParamsLocked", NodeValue{std::int64_t{1}});
  // Three different reasons give three modes: a locked node can still be read (RO), an unavailable
  // one is NA for now, and an unimplemented one is NI.
  EXPECT_EQ(map_->access_mode("Width"), AccessMode::RO);
  EXPECT_EQ(map_->access_mode("Shutter"), AccessMode::NA);
  EXPECT_EQ(map_->access_mode("Fancy"), AccessMode::NI);
  // The value 50 written below lies within the limits of all three nodes, so only their state can
  // be the reason for refusing it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Width", "Width is locked"}, {"Shutter", "Shutter is not available"}, {"Fancy", "Fancy is not implemented"}};
  for (const auto& [node, says] : cases) {
    const int before = writes_.load();
    try {
      map_->set(node, NodeValue{std::int64_t{50}});
      ADD_FAILURE() << node << " took the value";
    } catch (const NodeError& e) {
      EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
    }
    // An unchanged register would not be enough: the refusal must come before any port write.
    EXPECT_EQ(writes_.load(), before) << node << " reached the device";
  }
  EXPECT_EQ(reg(0), 640u);
  // Shutter and Fancy share this register, so one check covers both refused writes.
  EXPECT_EQ(reg(4), 0u);

  map_->set("TLParamsLocked", NodeValue{std::int64_t{0}});
  // Set behind the map after Shutter was already reported as NA, so the map must ask the device
  // for availability again and not keep its earlier answer.
  set_reg(8, 1);  // the shutter becomes available
  EXPECT_EQ(map_->access_mode("Width"), AccessMode::RW);
  EXPECT_EQ(map_->access_mode("Shutter"), AccessMode::RW);
  map_->set("Shutter", NodeValue{std::int64_t{50}});
  EXPECT_EQ(reg(4), 50u);
}

TEST_F(SmallMap, UnavailableEntriesAreNeitherListedNorTaken) {
  // entries() lists what can be chosen now, while entry_values() gives every named entry with its
  // value, available or not. The difference here is Extra.
  EXPECT_EQ(map_->entries("Mode"), (std::vector<std::string>{"Plain"}));
  EXPECT_EQ(map_->entry_values("Mode"),
            (std::vector<std::pair<std::string, std::int64_t>>{{"Plain", 0}, {"Extra", 1}}));
  // Extra exists but is unavailable and Bogus does not exist; both are refused, and the mode
  // register stays at 0.
  EXPECT_THROW(map_->set("Mode", NodeValue{std::string("Extra")}), NodeError);
  EXPECT_THROW(map_->set("Mode", NodeValue{std::string("Bogus")}), NodeError);
  EXPECT_EQ(reg(12), 0u);
  set_reg(8, 1);
  EXPECT_EQ(map_->entries("Mode"), (std::vector<std::string>{"Plain", "Extra"}));
  map_->set("Mode", NodeValue{std::string("Extra")});
  EXPECT_EQ(reg(12), 1u);
  set_reg(12, 7);  // a value none of the entries has
  // Throws instead of making up a name: 7 matches neither Plain (0) nor Extra (1).
  EXPECT_THROW(map_->get("Mode"), NodeError);
}

// An entry the XML gives no Name has a null name inside Aravis: listing, choosing and reading
// must step around it (they once read the null name and crashed).
TEST(NodeMapXml, EntriesWithoutANameAreNeitherListedNorChosen) {
  const std::string xml = R"(<?xml version="1.0" encoding="utf-8"?>
<RegisterDescription ModelName="Nameless" VendorName="Ostra" StandardNameSpace="None" SchemaMajorVersion="1"
  SchemaMinorVersion="1" SchemaSubMinorVersion="0" MajorVersion="1" MinorVersion="0" SubMinorVersion="0"
  ToolTip="test" ProductGuid="11111111-2222-3333-4444-555555555555" VersionGuid="11111111-2222-3333-4444-666666666666"
  xmlns="http://www.genicam.org/GenApi/Version_1_1">
  <Enumeration Name="Mode" NameSpace="Custom">
    <EnumEntry NameSpace="Custom"><Value>0</Value></EnumEntry>
    <EnumEntry Name="On" NameSpace="Custom"><Value>1</Value></EnumEntry>
    <pValue>ModeReg</pValue>
  </Enumeration>
  <IntReg Name="ModeReg" NameSpace="Custom"><Address>0x0</Address><Length>4</Length><AccessMode>RW</AccessMode>
    <pPort>Device</pPort><Sign>Unsigned</Sign><Endianess>LittleEndian</Endianess></IntReg>
  <Port Name="Device" NameSpace="Standard"></Port>
</RegisterDescription>
)";
  // Stands for the whole device. The callbacks ignore the address, which works because the XML has
  // a single register, and copy at most its 4 bytes. Declared before the map, it outlives the
  // callbacks that refer to it.
  std::uint32_t reg = 0;
  PortAccess port;
  port.read = [&](std::uint64_t, void* d, std::size_t n) { std::memcpy(d, &reg, std::min(n, sizeof reg)); };
  port.write = [&](std::uint64_t, const void* d, std::size_t n) { std::memcpy(&reg, d, std::min(n, sizeof reg)); };
  const auto map = genicam_plugin().open_node_map(xml, std::move(port));
  EXPECT_EQ(map->entry_values("Mode"), (std::vector<std::pair<std::string, std::int64_t>>{{"On", 1}}));
  EXPECT_EQ(map->entries("Mode"), (std::vector<std::string>{"On"}));
  // reg is 0, the value of the entry without a name, so there is no name to return.
  EXPECT_THROW(map->get("Mode"), NodeError);  // the device holds the nameless entry's value
  // An empty text must not match the nameless entry.
  EXPECT_THROW(map->set("Mode", NodeValue{std::string("")}), NodeError);
  map->set("Mode", NodeValue{std::string("On")});
  EXPECT_EQ(reg, 1u);
  EXPECT_EQ(std::get<std::string>(map->get("Mode")), "On");
}

TEST(NodeMapXml, MalformedOrForeignXmlIsRefused) {
  const std::string good = SMALL_XML;
  // Aravis allocates a register's whole stated length at its first access, and GLib aborts the
  // process when that fails: lengths beyond any real register are refused up front.
  const auto with_length = [&](const std::string& length) {
    // Works on a copy of the good XML and replaces only the first length found, that of WidthReg.
    // The rest stays valid, so the length alone causes the refusal.
    std::string xml = good;
    const std::string four = "<Length>4</Length>";
    return xml.replace(xml.find(four), four.size(), "<Length>" + length + "</Length>");
  };
  // The lengths cover different ways to go wrong: 4111111111 is a readable number above 1048576,
  // the hexadecimal one is the largest signed 64-bit value, the long decimal fits no 64-bit
  // integer, and the last is negative behind a leading space.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {good.substr(0, good.size() / 2), "not well-formed"},
      {"", "not well-formed"},
      {"<Foo/>", "not a register description"},
      {with_length("4111111111"), "register length outside 0-1048576 bytes (line"},
      {with_length("0x7fffffffffffffff"), "register length outside"},
      {with_length("99999999999999999999999"), "register length outside"},
      {with_length(" -1"), "register length outside"},
  };
  for (const auto& [xml, says] : cases) {
    try {
      // The port is given no callbacks, so the refusal has to come from the XML alone, before any
      // device access.
      genicam_plugin().open_node_map(xml, PortAccess{});
      ADD_FAILURE() << "accepted: " << xml.substr(0, 40);
    } catch (const NodeError& e) {
      EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
    }
  }
}

// Booleans are capitalised, and a float keeps its decimal point even when whole, so 10000.0 stays
// distinguishable from the integer 10000.
TEST(NodeValueText, AsTheCameraWritesThem) {
  EXPECT_EQ(to_text(NodeValue{true}), "True");
  EXPECT_EQ(to_text(NodeValue{std::int64_t{-3}}), "-3");
  EXPECT_EQ(to_text(NodeValue{10000.0}), "10000.0");
  EXPECT_EQ(to_text(NodeValue{0.5}), "0.5");
  EXPECT_EQ(to_text(NodeValue{std::string("Mono8")}), "Mono8");
}

// Where the plug-in is looked for: OSTRA_GENICAM_PLUGIN alone when set, as a file or a folder.
TEST(GenicamPlugin, TheVariableAloneDecides) {
  const std::string built = std::string(OSTRA_BINARY_DIR) + "/" + GENICAM_PLUGIN_FILE;
  {
    // With the variable unset the plug-in must still be found, by the default search.
    test::ScopedEnv env("OSTRA_GENICAM_PLUGIN", std::nullopt);
    EXPECT_TRUE(genicam_plugin_installed());
  }
  {
    test::ScopedEnv env("OSTRA_GENICAM_PLUGIN", built);
    EXPECT_TRUE(genicam_plugin_installed());
  }
  {
    test::ScopedEnv env("OSTRA_GENICAM_PLUGIN", std::string(OSTRA_BINARY_DIR));
    EXPECT_TRUE(genicam_plugin_installed());
  }
  test::TempDir empty;
  test::write_file(empty / "not_a_plugin.so", "garbage");
  // Two ways to fail: a folder that has no file of the plug-in's name, and a file that exists but
  // is not a loadable library. Existence alone must not count as installed.
  for (const std::string& place : {empty.path().string(), (empty / "not_a_plugin.so").string()}) {
    test::ScopedEnv env("OSTRA_GENICAM_PLUGIN", place);
    EXPECT_FALSE(genicam_plugin_installed()) << place;
    try {
      // Has to throw even if an earlier test in the same process has loaded the plug-in, so a
      // previous success must not hide what the variable says now.
      genicam_plugin();
      ADD_FAILURE() << "loaded from " << place;
    } catch (const CameraError& e) {
      // what() holds only the general reason and the advice, compared exactly below. The
      // description adds the cause, which must name the place that was tried.
      const std::string text = describe(e);
      EXPECT_EQ(std::string(e.what()), plugin_missing_reason() +
                                           " (to work without a camera, set camera.driver to file or drop_folder)");
      EXPECT_NE(text.find("libostra_genicam.so"), std::string::npos) << text;
      EXPECT_NE(text.find("scripts/setup"), std::string::npos) << text;
      EXPECT_NE(text.find(place), std::string::npos) << "the cause names the place: " << text;
    }
  }
}

}  // namespace
}  // namespace ostra::io::gentl
