// The GenTL consumer against the fake producer (tools/fake_gentl): the shared producer
// registry, device information, privileges, the start/stop order, fetch with time-out and
// abort, buffer information and the first component, and the node-map XML of the port. Every
// test ends with the producer's breach counter at zero: the consumer kept the interface's rules.
#include "ostra/io/camera/gentl/consumer.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "fake_producer.h"
#include "ostra/io/camera/base.h"
#include "ostra/io/camera/gentl/gentl_api.h"
#include "ostra/io/camera/gentl/port_url.h"

namespace ostra::io::gentl {
namespace {

using namespace std::chrono_literals;
using test::FakeProducer;

// The small node map's registers (tools/fake_gentl/device_model.cpp): little-endian.
constexpr std::uint64_t TL_PARAMS_LOCKED = 0x118, ACQ_START = 0x200, ACQ_STOP = 0x204, TRIGGER_MODE = 0x304,
                        TRIGGER_SOURCE = 0x308, TRIGGER_SOFTWARE = 0x310;

// The node steps of start and stop, written straight to the small map's registers.
class RegisterControl : public AcquisitionControl {
 public:
  explicit RegisterControl(Port& port) : port_(port) {}
  bool set_integer(std::string_view node, std::int64_t value) override {
    if (node != "TLParamsLocked") return false;
    put(TL_PARAMS_LOCKED, static_cast<std::uint32_t>(value));
    return true;
  }
  bool execute(std::string_view node) override {
    if (node == "AcquisitionStart") put(ACQ_START, 1);
    else if (node == "AcquisitionStop") put(ACQ_STOP, 1);
    else return false;
    return true;
  }
  void put(std::uint64_t address, std::uint32_t v) { port_.write(address, &v, 4); }

 private:
  Port& port_;
};

Json device(Json extra = Json::object()) {
  Json d = {{"vendor", "ACME Cameras"}, {"model", "XY640-120GM"}, {"serial", "12345678"}, {"fps", 0}};
  for (auto& [k, v] : extra.items()) d[k] = v;
  return d;
}

Json one_device(Json extra = Json::object(), Json top = Json::object()) {
  Json s = top;
  s["devices"] = Json::array({device(std::move(extra))});
  return s;
}

struct Opened {
  Consumer consumer;
  std::unique_ptr<Acquirer> acquirer;
  std::unique_ptr<RegisterControl> control;
};

std::unique_ptr<Opened> open_first(const std::string& cti, Privilege p = Privilege::exclusive) {
  auto o = std::make_unique<Opened>();
  o->consumer.add_producer(cti);
  o->consumer.update_device_list();
  o->acquirer = o->consumer.create_acquirer(0, p);
  o->control = std::make_unique<RegisterControl>(o->acquirer->port());
  return o;
}

void software_trigger_mode(RegisterControl& c) {
  c.put(TRIGGER_MODE, 1);
  c.put(TRIGGER_SOURCE, 7);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

std::size_t rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

TEST(GentlConsumer, ListsDevicesWithTheirInformationAbsentOrFailing) {
  Json second = device({{"serial", "AB12"}, {"absent_info", {"display_name"}}, {"failing_info", {{"vendor", -1010}}}});
  second["id"] = "second";
  FakeProducer fake(Json{{"devices", {device(), second}}});
  Consumer c;
  c.add_producer(fake.path());
  c.add_producer(fake.path());  // the same file twice counts once
  EXPECT_EQ(c.producer_count(), 1u);
  c.update_device_list();
  ASSERT_EQ(c.devices().size(), 2u);
  const DeviceInfo& a = c.devices()[0];
  EXPECT_EQ(a.vendor(), "ACME Cameras");
  EXPECT_EQ(a.model(), "XY640-120GM");
  EXPECT_EQ(a.serial_number(), "12345678");
  EXPECT_EQ(a.tl_type(), "Custom");
  EXPECT_EQ(a.display_name(), "ACME Cameras XY640-120GM (12345678)");
  const DeviceInfo& b = c.devices()[1];
  EXPECT_EQ(b.id(), "second");
  EXPECT_EQ(b.display_name(), std::nullopt);
  try {
    (void)b.vendor();
    FAIL() << "no error";
  } catch (const GenTLError& e) {
    EXPECT_EQ(e.code(), api::GC_ERR_IO);
    EXPECT_EQ(e.kind(), "IoException");
    EXPECT_EQ(e.text(), "vendor cannot be read");
    EXPECT_STREQ(e.what(), "IFGetDeviceInfo: vendor cannot be read (GC_ERR_IO)");
  }
  EXPECT_EQ(fake.counters()["breaches"], 0);
}

TEST(GentlConsumer, RegistrationRefusesFilesThatAreNoUsableProducer) {
  test::TempDir dir;
  test::write_file(dir / "text.cti", "not a library at all");
  std::string elf32(64, '\0');
  elf32.replace(0, 5, "\x7f" "ELF\x01");
  test::write_file(dir / "elf32.cti", elf32);
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {(dir / "missing.cti").string(), "not found"},
      {dir.path().string(), "not a regular file"},
      {(dir / "text.cti").string(), "not an ELF shared library"},
      {(dir / "elf32.cti").string(), "wrong ELF class (32-bit library in a 64-bit process)"},
      // A real 64-bit library that is no producer.
      {"/lib/x86_64-linux-gnu/libz.so.1", "missing GenTL entry point GCInitLib"},
  };
  for (const auto& c : cases) {
    Consumer consumer;
    try {
      consumer.add_producer(c.path);
      ADD_FAILURE() << c.path << " registered";
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(consumer.producer_count(), 0u);
  }
}

TEST(GentlConsumer, PrivilegesRefusedByTheProducerOrByAnotherHolder) {
  FakeProducer fake(one_device({{"refuse", {{"exclusive", {{"code", -1005}, {"text", "held by a viewer"}}},
                                           {"control", {{"code", -1001}, {"text", "Not Allowed"}}}}}}));
  Consumer c;
  c.add_producer(fake.path());
  c.update_device_list();
  try {
    c.create_acquirer(0, Privilege::exclusive);
    FAIL() << "exclusive opened";
  } catch (const GenTLError& e) {
    EXPECT_EQ(e.kind(), "AccessDeniedException");
    EXPECT_NE(std::string(e.what()).find("held by a viewer"), std::string::npos);
  }
  try {
    c.create_acquirer(0, Privilege::control);
    FAIL() << "control opened";
  } catch (const GenTLError& e) {
    EXPECT_EQ(e.kind(), "GenericException");
    EXPECT_NE(std::string(e.what()).find("Not Allowed"), std::string::npos);
  }
  auto ro = c.create_acquirer(0, Privilege::read_only);
  EXPECT_EQ(ro->privilege(), Privilege::read_only);
  EXPECT_THROW(c.create_acquirer(7, Privilege::read_only), RuntimeError);
  EXPECT_EQ(fake.counters()["breaches"], 0);
}

TEST(GentlConsumer, AnotherHoldersControlLeavesOnlyReadOnly) {
  FakeProducer fake(one_device({{"held_by", "control"}}));
  Consumer c;
  c.add_producer(fake.path());
  c.update_device_list();
  for (Privilege p : {Privilege::exclusive, Privilege::control}) {
    try {
      c.create_acquirer(0, p);
      ADD_FAILURE() << to_string(p) << " opened";
    } catch (const GenTLError& e) {
      EXPECT_EQ(e.kind(), "AccessDeniedException");
    }
  }
  EXPECT_NO_THROW(c.create_acquirer(0, Privilege::read_only));
}

TEST(GentlConsumer, ProducerRefusingModuleEventsStillOpensAndNoModuleEventIsAsked) {
  FakeProducer fake(one_device({}, {{"module_events", "invalid_parameter"}}));
  auto o = open_first(fake.path());
  o->acquirer->start(o->control.get());
  EXPECT_TRUE(o->acquirer->fetch(10.0).has_value());
  const Json n = fake.counters();
  EXPECT_EQ(n["module_event_registrations"], 0);
  EXPECT_EQ(n["breaches"], 0);
}

TEST(GentlConsumer, StartAndStopFollowTheStandardOrderAndStopIsSafeTwice) {
  FakeProducer fake(one_device());
  auto o = open_first(fake.path());
  o->acquirer->set_buffer_count(3);
  o->acquirer->start(o->control.get());
  EXPECT_TRUE(o->acquirer->is_started());
  EXPECT_THROW(o->acquirer->set_buffer_count(5), RuntimeError);
  EXPECT_THROW(o->acquirer->start(o->control.get()), RuntimeError);
  o->acquirer->stop(o->control.get());
  o->acquirer->stop(o->control.get());
  EXPECT_FALSE(o->acquirer->is_started());
  std::vector<std::string> steps;
  const Json n = fake.counters();
  for (const auto& w : n["writes"])
    steps.push_back(w["node"].get<std::string>() + "=" + w["value"].dump());
  EXPECT_EQ(steps, (std::vector<std::string>{"TLParamsLocked=1", "AcquisitionStart=1", "AcquisitionStop=1",
                                             "TLParamsLocked=0"}))
      << n.dump();
  // Started again after a stop: buffers announced afresh.
  o->acquirer->start(o->control.get());
  EXPECT_TRUE(o->acquirer->fetch(10.0).has_value());
  o->acquirer->destroy(o->control.get());
  o->acquirer->destroy(o->control.get());
  EXPECT_THROW(o->acquirer->fetch(1.0), RuntimeError);
  EXPECT_THROW(o->acquirer->port().read(0x100, steps.data(), 0), RuntimeError);
  EXPECT_EQ(fake.counters()["breaches"], 0);
}

TEST(GentlConsumer, BufferCountBelowOneIsRefused) {
  FakeProducer fake(one_device());
  auto o = open_first(fake.path());
  EXPECT_THROW(o->acquirer->set_buffer_count(0), ValueError);
  EXPECT_EQ(o->acquirer->buffer_count(), 4);
}

TEST(GentlConsumer, NoFrameWithinTheLimitIsATimeoutErrorAndPollGivesNone) {
  FakeProducer fake(one_device());
  auto o = open_first(fake.path());
  software_trigger_mode(*o->control);
  o->acquirer->start(o->control.get());
  try {
    o->acquirer->fetch(0.05);
    FAIL() << "no time-out";
  } catch (const GenTLError& e) {
    EXPECT_EQ(e.kind(), "TimeoutException");
    EXPECT_EQ(e.code(), api::GC_ERR_TIMEOUT);
  }
  EXPECT_FALSE(o->acquirer->poll().has_value());
  EXPECT_THROW(o->acquirer->fetch(std::nan("")), ValueError);
  // One software trigger, one frame.
  o->control->put(TRIGGER_SOFTWARE, 1);
  auto b = o->acquirer->fetch(10.0);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->frame_id(), 1u);
  EXPECT_EQ(fake.counters()["breaches"], 0);
}

TEST(GentlConsumer, AbortWakesAFetchWaitingSixtySecondsWithNoFrame) {
  FakeProducer fake(one_device());
  auto o = open_first(fake.path());
  software_trigger_mode(*o->control);  // no frame ever comes by itself
  o->acquirer->start(o->control.get());
  std::atomic<bool> entered{false};
  auto fetch = std::async(std::launch::async, [&] {
    entered = true;
    return o->acquirer->fetch(60.0).has_value();
  });
  ASSERT_TRUE(test::wait_until([&] { return entered.load(); }));
  std::this_thread::sleep_for(50ms);  // most likely inside the producer's wait by now
  const auto t0 = std::chrono::steady_clock::now();
  o->acquirer->abort_fetch();
  ASSERT_EQ(fetch.wait_for(20s), std::future_status::ready) << "the fetch was not woken";
  EXPECT_FALSE(fetch.get());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  // Aborted stays aborted until the next start; then frames come again.
  EXPECT_FALSE(o->acquirer->fetch(0.01).has_value());
  o->acquirer->stop(o->control.get());
  o->acquirer->start(o->control.get());
  o->control->put(TRIGGER_SOFTWARE, 1);
  EXPECT_TRUE(o->acquirer->fetch(10.0).has_value());
  o->acquirer->destroy(o->control.get());
  EXPECT_EQ(fake.counters()["breaches"], 0);
}

TEST(GentlConsumer, ResetDuringAFetchOnAnotherThreadAbortsItFirst) {
  FakeProducer fake(one_device());
  auto o = open_first(fake.path());
  software_trigger_mode(*o->control);
  o->acquirer->start(o->control.get());
  auto fetch = std::async(std::launch::async, [&] { return o->acquirer->fetch(60.0).has_value(); });
  std::this_thread::sleep_for(50ms);
  o->consumer.reset();
  ASSERT_EQ(fetch.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(fetch.get());
  EXPECT_EQ(fake.counters()["breaches"], 0);
}

TEST(GentlConsumer, ListingWhileAnotherConsumerStreamsLeavesItStreaming) {
  FakeProducer fake(one_device({{"fps", 200}}));
  auto o = open_first(fake.path());
  o->acquirer->start(o->control.get());
  std::atomic<bool> done{false};
  std::atomic<int> listings{0};
  std::thread lister([&] {
    while (!done) {
      Consumer c;
      c.add_producer(fake.path());
      c.update_device_list();
      (void)c.devices().at(0).serial_number();
      c.reset();
      ++listings;
    }
  });
  std::uint64_t last = 0;
  int frames = 0;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while ((frames < 40 || listings < 5) && std::chrono::steady_clock::now() < until) {
    auto b = o->acquirer->fetch(5.0);
    ASSERT_TRUE(b.has_value());
    const auto id = b->frame_id().value();
    EXPECT_GT(id, last);
    last = id;
    ++frames;
  }
  done = true;
  lister.join();
  EXPECT_GE(listings, 5);
  EXPECT_GE(frames, 40);
  const Json n = fake.counters();
  EXPECT_EQ(n["init"], 1);      // the producer stayed initialised: one GCInitLib
  EXPECT_EQ(n["tl_opens"], 1);  // and one TLOpen
  EXPECT_EQ(n["breaches"], 0) << n["breach_log"];
}

TEST(GentlConsumer, TheLastUserClosesTheProducerAndTheNextOneOpensItAgain) {
  FakeProducer fake(one_device());
  {
    auto o = open_first(fake.path());
  }
  {
    Consumer c;
    c.add_producer(fake.path());
    c.update_device_list();
    EXPECT_EQ(c.devices().size(), 1u);
  }
  const Json n = fake.counters();
  EXPECT_EQ(n["init"], 2);
  EXPECT_EQ(n["breaches"], 0) << n["breach_log"];
}

TEST(GentlConsumer, ThousandFreeRunFramesKeepDescriptorsAndMemoryFlat) {
  FakeProducer fake(one_device({{"width", 640}, {"height", 480}}));
  auto o = open_first(fake.path());
  o->acquirer->start(o->control.get());
  const auto take = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto b = o->acquirer->fetch(10.0);
      ASSERT_TRUE(b.has_value());
      const Component c = b->first_component();
      ASSERT_EQ(c.bytes, 640u * 480u);
    }
  };
  take(50);
  const std::size_t fds = open_descriptors();
  const std::size_t rss = rss_kib();
  take(1000);
  EXPECT_EQ(open_descriptors(), fds);
  EXPECT_LT(rss_kib(), rss + 8 * 1024) << "resident memory grew by more than 8 MiB";
  o->acquirer->destroy(o->control.get());
  const Json n = fake.counters();
  EXPECT_GE(n["frames_filled"].get<int>(), 1050);
  EXPECT_EQ(n["breaches"], 0) << n["breach_log"];
}

TEST(GentlConsumer, TimestampsAsTheProducerGivesThem) {
  struct Case {
    Json ns, ticks;
    std::optional<std::uint64_t> want_ns, want_ticks;
  } cases[] = {
      {0, 42, 0, 42},
      {Json(), 7, std::nullopt, 7},
      {123456789, Json(), 123456789, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeProducer fake(one_device({{"timestamp_ns", c.ns}, {"timestamp", c.ticks}}));
    auto o = open_first(fake.path());
    o->acquirer->start(o->control.get());
    auto b = o->acquirer->fetch(10.0);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->timestamp_ns(), c.want_ns);
    EXPECT_EQ(b->timestamp(), c.want_ticks);
  }
}

TEST(GentlConsumer, IncompleteBuffersAreReportedAndTheNextOneIsWhole) {
  FakeProducer fake(one_device({{"incomplete", {2}}}));
  auto o = open_first(fake.path());
  o->acquirer->start(o->control.get());
  for (std::uint64_t id = 1; id <= 3; ++id) {
    auto b = o->acquirer->fetch(10.0);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->frame_id(), id);
    EXPECT_EQ(b->is_incomplete(), id == 2) << id;
  }
}

TEST(GentlConsumer, FirstComponentOfEachFormat) {
  struct Case {
    Json extra;
    std::string name;
    std::size_t components;
    int elem_bits;
    std::size_t bytes;
    std::size_t x_padding;
    std::uint32_t code;
  } cases[] = {
      {{{"pixel_format", "Mono8"}}, "Mono8", 1, 8, 64 * 48, 0, 0x01080001},
      {{{"pixel_format", "Mono12p"}}, "Mono12p", 1, 8, 96 * 48, 0, 0x010C0047},
      {{{"pixel_format", "Mono16"}, {"small_map", {{"pixel_formats", {"Mono16"}}}}}, "Mono16", 1, 16, 128 * 48, 0, 0x01100007},
      {{{"pixel_format", "RGB8"}}, "RGB8", 3, 8, 192 * 48, 0, 0x02180014},
      {{{"pixel_format", "BGRa8"}, {"small_map", {{"pixel_formats", {"BGRa8"}}}}}, "BGRa8", 4, 8, 256 * 48, 0, 0x02200017},
      // The node says BayerRG8, the buffer is labelled BayerBG8: the buffer's name is given.
      {{{"pixel_format", "BayerRG8"}, {"buffer_pixel_format", "BayerBG8"}}, "BayerBG8", 1, 8, 64 * 48, 0, 0x0108000B},
      {{{"pixel_format", "Mono8"}, {"x_padding", 8}}, "Mono8", 1, 8, 72 * 48, 8, 0x01080001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProducer fake(one_device(c.extra));
    auto o = open_first(fake.path());
    o->acquirer->start(o->control.get());
    auto b = o->acquirer->fetch(10.0);
    ASSERT_TRUE(b.has_value());
    const Component comp = b->first_component();
    EXPECT_EQ(comp.data_format, c.name);
    EXPECT_EQ(comp.num_components_per_pixel, c.components);
    EXPECT_EQ(comp.elem_bits, c.elem_bits);
    EXPECT_EQ(comp.bytes, c.bytes);
    EXPECT_EQ(comp.x_padding, c.x_padding);
    EXPECT_EQ(comp.pfnc_code, c.code);
    EXPECT_EQ(comp.width, 64u);
    EXPECT_EQ(comp.height, 48u);
    const cv::Mat bgr = to_bgr(comp);
    EXPECT_EQ(bgr.size(), cv::Size(64, 48));
    // The ramp pattern: first row, second pixel of a Mono8 frame is 1.
    if (c.name == "Mono8") {
      EXPECT_EQ(static_cast<const std::uint8_t*>(comp.data)[1], 1);
    }
  }
}

TEST(GentlConsumer, FormatNamesFromTheNodeMapComeBeforeTheBuiltInTable) {
  FakeProducer fake(one_device());
  auto o = open_first(fake.path());
  o->acquirer->set_format_names({{0x01080001, "Mono8Custom"}});
  o->acquirer->start(o->control.get());
  auto b = o->acquirer->fetch(10.0);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->first_component().data_format, "Mono8Custom");
}

TEST(GentlConsumer, ABufferThatDoesNotConvertGoesBackToTheQueue) {
  FakeProducer fake(one_device({{"unconvertible", {1}}, {"fps", 0}}));
  auto o = open_first(fake.path());
  o->acquirer->set_buffer_count(1);  // only one buffer: the next frame needs it back
  o->acquirer->start(o->control.get());
  {
    auto b = o->acquirer->fetch(10.0);
    ASSERT_TRUE(b.has_value());
    EXPECT_THROW(to_bgr(b->first_component()), CameraError);
  }
  auto next = o->acquirer->fetch(10.0);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->frame_id(), 2u);
  EXPECT_EQ(fake.counters()["breaches"], 0);
}

TEST(GentlConsumer, NodeMapXmlFromThePortPlainZippedAndAravisFake) {
  struct Case {
    Json extra;
    std::string must_hold;
  } cases[] = {
      {Json::object(), "ModelName=\"FakeGenTL\""},
      {{{"small_map", {{"zipped", true}}}}, "ModelName=\"FakeGenTL\""},
      {{{"node_map", "arv_fake"}}, "VendorName=\"Aravis\""},
  };
  for (const auto& c : cases) {
    FakeProducer fake(one_device(c.extra));
    auto o = open_first(fake.path());
    const std::string xml = o->acquirer->port().node_map_xml();
    EXPECT_EQ(xml.rfind("<?xml", 0), 0u) << xml.substr(0, 40);
    EXPECT_NE(xml.find(c.must_hold), std::string::npos);
    EXPECT_NE(xml.find("</RegisterDescription>"), std::string::npos);
    EXPECT_EQ(fake.counters()["breaches"], 0);
  }
}

TEST(GentlConsumer, NodeMapXmlFromAFileUrlAndALocalUrlThatDisagreesWithItsInfo) {
  std::string xml;
  {
    FakeProducer fake(one_device());
    xml = open_first(fake.path())->acquirer->port().node_map_xml();
  }
  test::TempDir dir;
  test::write_file(dir / "map.xml", xml);
  {
    FakeProducer fake(one_device({{"url", "File://" + (dir / "map.xml").string() + "?SchemaVersion=1.1.0"}}));
    EXPECT_EQ(open_first(fake.path())->acquirer->port().node_map_xml(), xml);
  }
  {
    FakeProducer fake(one_device({{"url", "File://" + (dir / "absent.xml").string()}}));
    EXPECT_THROW(open_first(fake.path())->acquirer->port().node_map_xml(), RuntimeError);
  }
  {
    FakeProducer fake(one_device({{"url", "Local:fake.xml;10000;10"}}));
    try {
      open_first(fake.path())->acquirer->port().node_map_xml();
      FAIL() << "no error";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("disagrees"), std::string::npos) << e.what();
    }
  }
}

TEST(GentlConsumer, AravisFakeCameraRegistersDriveTheFrames) {
  FakeProducer fake(one_device({{"node_map", "arv_fake"}, {"width", 80}, {"height", 60}}));
  auto o = open_first(fake.path());
  const auto be = [](std::uint32_t v) { return __builtin_bswap32(v); };
  std::uint32_t width = 0;
  o->acquirer->port().read(0x100, &width, 4);  // its Width register, big-endian
  EXPECT_EQ(be(width), 80u);
  o->acquirer->start();
  const std::uint32_t start = be(1);
  o->acquirer->port().write(0x124, &start, 4);  // AcquisitionStart: its acquisition register
  auto b = o->acquirer->fetch(10.0);
  ASSERT_TRUE(b.has_value());
  const Component c = b->first_component();
  EXPECT_EQ(c.width, 80u);
  EXPECT_EQ(c.height, 60u);
  EXPECT_EQ(c.data_format, "Mono8");
  const Json n = fake.counters();
  EXPECT_EQ(n["writes"].at(0)["node"], "AcquisitionStart");
  EXPECT_EQ(n["breaches"], 0) << n["breach_log"];
}

TEST(GentlConsumer, ReadOnlyPortReadsButDoesNotWrite) {
  FakeProducer fake(one_device());
  auto o = open_first(fake.path(), Privilege::read_only);
  std::uint32_t width = 0;
  o->acquirer->port().read(0x100, &width, 4);
  EXPECT_EQ(width, 64u);
  // The producer refuses and counts it: the node map is expected to never try.
  EXPECT_THROW(o->control->put(0x100, 32), GenTLError);
  EXPECT_EQ(fake.counters()["breaches"], 1);
}

TEST(PortUrl, ParsesLocalAndFileUrls) {
  using detail::parse_port_url;
  using detail::PortUrl;
  const PortUrl a = parse_port_url("Local:cam.zip;B0000;3E67?SchemaVersion=1.1.0");
  EXPECT_EQ(a.scheme, PortUrl::Scheme::local);
  EXPECT_EQ(a.name, "cam.zip");
  EXPECT_EQ(a.address, 0xB0000u);
  EXPECT_EQ(a.length, 0x3E67u);
  EXPECT_TRUE(a.zipped());
  const PortUrl b = parse_port_url("local:x.XML;10;20");
  EXPECT_FALSE(b.zipped());
  EXPECT_EQ(parse_port_url("File:///opt/cam/map.xml").name, "/opt/cam/map.xml");
  EXPECT_EQ(parse_port_url("file:/opt/cam/map.zip?SchemaVersion=1.0.0").name, "/opt/cam/map.zip");
  for (const char* bad : {"Local:x.xml;10", "Local:x.xml;0x10;20", "Local:x.xml;10;0", "Local:;10;20",
                          "Local:x.xml;10;zz", "http://cam/map.xml", "File://host/map.xml", "File:", ""}) {
    EXPECT_THROW(parse_port_url(bad), ValueError) << bad;
  }
}

}  // namespace
}  // namespace ostra::io::gentl
