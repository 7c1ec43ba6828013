// The GenICam camera on the fake GenTL producer: which device an opening picks, the privilege
// fallback, the node settings and trigger modes as the device's write log shows them, the
// opening's failures and its undoing, frame metadata and the device listing. Every test ends
// with the producer's rule breaches at 0.
#include "ostra/io/camera/gentl/gentl_camera.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "io/gentl/fake_producer.h"
#include "ostra/core/logging.h"
#include "ostra/core/pyfmt.h"
#include "ostra/io/camera/gentl/consumer.h"

namespace ostra::io::gentl {
namespace {

namespace fs = std::filesystem;
using test::FakeProducer;
using test::fake_cti_path;

// Returns its argument unchanged. The call gives a nested brace list a Json parameter to convert
// to, so the key/value pairs of one entry in a scenario list become one device object.
Json device(Json fields) { return fields; }

// Puts the devices under the one top-level key "devices", in the order given. The list starts as
// an array, so no devices gives [] and not null. Tests that need another top-level key, such as
// "module_events" or "update_error", build the scenario themselves.
Json scenario(const std::vector<Json>& devices) {
  Json list = Json::array();
  for (const Json& d : devices) list.push_back(d);
  return Json{{"devices", list}};
}

// The camera's params: the fake as the only producer, plus `extra`.
Json with_fake(Json extra = Json::object()) {
  Json p{{"cti_path", fake_cti_path()}};
  // Keys of `extra` are assigned last, so a "cti_path" in `extra` would replace the fake's path.
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

// The accepted writes to `nodes` (all when empty), as "Node=value" in order.
std::vector<std::string> writes(FakeProducer& fake, const std::set<std::string>& nodes = {}) {
  // The log belongs to the producer, not to one camera: it keeps growing while the FakeProducer
  // lives, across closes, reopenings and further cameras. A test that wants the writes of one step
  // notes the size before it and compares what comes after.
  std::vector<std::string> out;
  // Held in a named variable because the loop below runs over a reference into it; looping over
  // fake.counters()["writes"] directly would leave that reference pointing into a destroyed
  // temporary.
  const Json counters = fake.counters();
  for (const auto& w : counters["writes"]) {
    const std::string node = w["node"].get<std::string>();
    if (nodes.empty() || nodes.count(node)) out.push_back(node + "=" + io::to_text(w["value"]));
  }
  return out;
}

// Tests with a camera call this after closing it, so that breaches made while closing count too. A
// failure prints the producer's breach log and lets the test go on.
void expect_no_breach(FakeProducer& fake) {
  const Json c = fake.counters();
  EXPECT_EQ(c["breaches"], 0) << c["breach_log"].dump();
}

// Only the camera's own logger is read, so what other loggers write does not disturb the tests
// that compare exact warning counts.
std::vector<std::string> warnings(const LogCapture& logs) {
  return logs.messages("ostra.camera.harvester", spdlog::level::warn);
}

// ---- device selection ----

// Three devices; the second and third have "120G" in their models, the third no serial.
Json three_devices() {
  // The overlaps are what the cases rely on: "120g" matches the second and third devices, "acme"
  // the first and third, and only the third matches "acme" and "zz" together. The missing serial
  // shows as "?" in the no-match message and as null in device_info().
  return scenario({device({{"vendor", "ACME Cameras"}, {"model", "XY640-60GM"}, {"serial", "12345678"}}),
                   device({{"vendor", "Other"}, {"model", "XY640-120GC"}, {"serial", "AB12"}}),
                   device({{"vendor", "acme"}, {"model", "ZZ-120G"}, {"absent_info", {"serial"}}})});
}

// Each case through cti_path and through GENICAM_GENTL64_PATH: the serial of the device that
// opened (null for the third), or the opening's error.
TEST(GentlSelection, FiltersAndIndexChooseTheDevice) {
  // An empty `error` means the opening must succeed. A null `serial` beside it therefore stands
  // for the third device having opened, not for a failure.
  struct Case {
    Json params;
    Json serial;        // of the opened device, when it opens
    std::string error;  // else the whole message, or its start when it ends with "..."
  };
  // The message names every device found, not just those that passed one of the filters, in the
  // order of the producer's list.
  const std::string listed =
      "no camera matched. devices found: ['ACME Cameras/XY640-60GM(sn=12345678)', "
      "'Other/XY640-120GC(sn=AB12)', 'acme/ZZ-120G(sn=?)']";
  // The index counts within the matches, not within all devices. With model "120g" the matches are
  // [AB12, the third device]: 1, "1", 1.9 and -1 all give the third, no index gives AB12, 2 is
  // refused with the match count, and -3 reaches before the start and fails with another message.
  const std::vector<Case> cases = {
      {Json::object(), "12345678", ""},
      {{{"serial", 12345678}}, "12345678", ""},  // a number compares by its digits
      {{{"serial", "AB12"}}, "AB12", ""},
      {{{"serial", "ab12"}}, nullptr, listed},  // exact and case-sensitive
      {{{"model", "120g"}}, "AB12", ""},        // a part, any letter case
      {{{"model", "120g"}, {"index", 1}}, nullptr, ""},
      {{{"model", "120g"}, {"index", -1}}, nullptr, ""},
      {{{"model", "120g"}, {"index", "1"}}, nullptr, ""},
      {{{"model", "120g"}, {"index", 1.9}}, nullptr, ""},  // truncated toward zero
      {{{"model", "120g"}, {"index", 2}}, nullptr, "index=2 was requested but only 2 device(s) matched"},
      {{{"model", "120g"}, {"index", -3}}, nullptr, "failed to open the camera: ..."},
      {{{"model", "120g"}, {"index", "two"}}, nullptr, "failed to open the camera: ..."},
      {{{"vendor", "acme"}}, "12345678", ""},
      {{{"vendor", "acme"}, {"model", "zz"}}, nullptr, ""},
      {{{"serial", "12345678"}, {"model", "120g"}}, nullptr, listed},  // both must hold
      {{{"serial", ""}, {"model", nullptr}, {"vendor", 0}}, "12345678", ""},  // not applied
  };
  for (const bool by_env : {false, true}) {
    FakeProducer fake(three_devices());
    // The variable takes folders to search for .cti files, so it gets the folder of the fake and
    // not the path of the file itself.
    test::ScopedEnv env("GENICAM_GENTL64_PATH", by_env ? std::optional<std::string>(
                                                             fs::path(fake_cti_path()).parent_path().string())
                                                       : std::nullopt);
    for (const auto& c : cases) {
      Json params = c.params;
      // In the second pass the params carry no cti_path, so the camera can find the producer only
      // through the environment variable.
      if (!by_env) params["cti_path"] = fake_cti_path();
      GentlCamera cam(params);
      const std::string what = test::error_text([&] { cam.open(); });
      const std::string label = (by_env ? "env " : "cti_path ") + params.dump();
      if (c.error.empty()) {
        EXPECT_EQ(what, "(no error)") << label;
        EXPECT_TRUE(cam.is_open()) << label;
        EXPECT_EQ(cam.device_info()["serial_number"], c.serial) << label;
      } else if (c.error.size() > 3 && c.error.substr(c.error.size() - 3) == "...") {
        // Drops the three dots and checks that the message starts with the rest: "failed to open
        // the camera: ..." compares its first 27 characters. The remaining text comes from the
        // underlying failure and is not fixed here.
        EXPECT_EQ(what.rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << label << ": " << what;
      } else {
        EXPECT_EQ(what, c.error) << label;
      }
      if (!c.error.empty()) {
        EXPECT_FALSE(cam.is_open()) << label;
      }
      // Runs after failed openings too. All cases of a pass share one producer, so the device has
      // to be given back before the next case opens it.
      cam.close();
    }
    expect_no_breach(fake);
  }
}

// The vendor read of the second device fails with -1010. Choosing by serial does not depend on
// that read, so the device opens and the vendor is reported as null; serial S3 matches nothing,
// and composing the list of found devices then runs into the same failed read.
TEST(GentlSelection, UnreadableVendorOfTheChosenDeviceIsNull) {
  FakeProducer fake(scenario({device({{"serial", "S1"}}),
                              device({{"serial", "S2"}, {"model", "M2"}, {"failing_info", {{"vendor", -1010}}}})}));
  GentlCamera cam(with_fake({{"serial", "S2"}}));
  cam.open();
  EXPECT_EQ(cam.device_info(),
            (Json{{"vendor", nullptr}, {"model", "M2"}, {"serial_number", "S2"}, {"tl_type", "Custom"}}));
  cam.close();
  // Shown in the no-match message, the unreadable vendor is that read's failure instead.
  GentlCamera other(with_fake({{"serial", "S3"}}));
  const std::string what = test::error_text([&] { other.open(); });
  EXPECT_EQ(what.rfind("failed to open the camera: ", 0), 0u) << what;
  EXPECT_NE(what.find("vendor cannot be read"), std::string::npos) << what;
  expect_no_breach(fake);
}

// ---- privileges ----

TEST(GentlPrivilege, FallsBackOnRefusalsOnly) {
  // The text says nothing about access, so the code alone must mark this as a refusal. The -1001
  // entry in the cases is the reverse: there the words "not allowed" make it one.
  const Json denied{{"code", -1005}, {"text", "held by the vendor's service"}};
  struct Case {
    Json refuse;
    std::optional<std::string> privilege;  // opened with, or the error start below
    std::string error;
  };
  // The order tried is exclusive, control, read_only, and each case refuses a first part of it.
  // With exclusive and control refused the camera ends in read_only; with all three refused the
  // opening fails and the message lists them all.
  const std::vector<Case> cases = {
      {Json::object(), "exclusive", ""},
      {{{"exclusive", denied}}, "control", ""},
      {{{"exclusive", {{"code", -1001}, {"text", "access not allowed now"}}}}, "control", ""},
      {{{"exclusive", denied}, {"control", denied}}, "read_only", ""},
      // Neither the type nor the case-sensitive text says refused: raised at once.
      {{{"exclusive", {{"code", -1001}, {"text", "Not Allowed"}}}}, std::nullopt, "failed to open the camera: "},
      {{{"exclusive", {{"code", -1011}, {"text", "no answer"}}}}, std::nullopt, "failed to open the camera: "},
      {{{"exclusive", denied}, {"control", denied}, {"read_only", {{"code", -1005}, {"text", "last one"}}}},
       std::nullopt, "카메라를 열 수 없습니다(권한 ['exclusive', 'control', 'read_only'] 모두 거부): "},
  };
  for (const auto& c : cases) {
    FakeProducer fake(scenario({device({{"refuse", c.refuse}})}));
    LogCapture logs;
    GentlCamera cam(with_fake());
    const std::string what = test::error_text([&] { cam.open(); });
    if (c.privilege) {
      EXPECT_EQ(what, "(no error)") << c.refuse.dump();
      EXPECT_EQ(cam.privilege(), c.privilege);
      const auto w = warnings(logs);
      if (*c.privilege == "exclusive") {
        // The streamed w.front() is evaluated only when the expectation fails, which means when
        // there is a warning to show; on the passing path the empty vector is not touched.
        EXPECT_TRUE(w.empty()) << w.front();
      } else {
        // Read-only: the trigger mode write is refused by the device too, and only warned about.
        ASSERT_EQ(w.size(), *c.privilege == "read_only" ? 2u : 1u) << py::repr(w);
        if (w.size() == 2) EXPECT_EQ(w[1].rfind("node setting failed (ignored) TriggerMode=Off: ", 0), 0u) << w[1];
        // The access warning comes first because the privilege is settled before any node is
        // written; the refused TriggerMode write can only follow it.
        EXPECT_EQ(w[0], "camera opened with '" + *c.privilege +
                            "' access (exclusive was refused) - another program (a vendor viewer?) is holding "
                            "it. Settings will not apply, so speed and results may be wrong. Close that program.");
      }
    } else {
      EXPECT_EQ(what.rfind(c.error, 0), 0u) << what;
      EXPECT_EQ(cam.privilege(), std::nullopt);
      EXPECT_FALSE(cam.is_open());
      // A failure that is no refusal tries no lower privilege.
      if (c.error.rfind("failed", 0) == 0) {
        EXPECT_EQ(fake.counters()["open_refusals"], 1) << what;
      }
    }
    // The Korean message says the camera cannot be opened because every listed privilege was
    // refused. Its tail asks the user to check whether a vendor viewer or another program is
    // holding the camera. Between the two stands the failure of the last privilege tried, here
    // "last one".
    if (c.error.rfind("카메라", 0) == 0) {
      EXPECT_NE(what.find("last one"), std::string::npos) << "carries the read-only failure: " << what;
      const std::string tail = " — 벤더 뷰어나 다른 프로그램이 카메라를 잡고 있는지 확인하세요.";
      EXPECT_EQ(what.substr(what.size() - tail.size()), tail);
    }
    cam.close();
    expect_no_breach(fake);
  }
}

TEST(GentlPrivilege, ModuleEventsRefusedAsInvalidParameterDoNotStopTheOpening) {
  // Built by hand because scenario() fills in only "devices", while "module_events" is a top-level
  // key. The grab further down shows that frames still arrive after the refusal.
  FakeProducer fake(Json{{"devices", Json::array({device(Json::object())})}, {"module_events", "invalid_parameter"}});
  GentlCamera cam(with_fake());
  cam.open();
  EXPECT_TRUE(cam.is_open());
  EXPECT_EQ(cam.privilege(), "exclusive");
  EXPECT_TRUE(cam.grab_frame().has_value());
  cam.close();
  expect_no_breach(fake);
}

// ---- node settings ----

const std::set<std::string> SETTINGS = {"ExposureAuto", "ExposureTime", "ExposureTimeAbs", "GainAuto", "Gain",
                                        "GainRaw", "AcquisitionFrameRateEnable", "AcquisitionFrameRate",
                                        "PixelFormat", "Width", "Height", "OffsetX", "OffsetY"};

// Each case compares two records: the writes the device accepted and the warnings the camera
// logged. A refused write appears only among the warnings, which is why the ExposureTime=5000 of
// the second case is missing from its `written` list.
TEST(GentlSettings, ConvenienceKeysReachTheNodeTheCameraHas) {
  struct Case {
    const char* label;
    Json device;
    Json params;
    std::vector<std::string> written;
    std::vector<std::string> warned;  // starts of the warnings, in order
  };
  // The warning says that no node was found to apply 'pixel_format' to, names the candidates, and
  // asks for this camera's real node name in params.features. The opening still succeeds.
  const std::string korean_pf =
      "'pixel_format' 를 적용할 노드를 못 찾음(후보 ['PixelFormat']). 이 카메라의 실제 노드명을 params.features 에 직접 "
      "지정하세요.";
  // Automatic control is switched off before the value goes in, so the Off writes precede
  // ExposureTimeAbs and GainRaw. Convenience keys follow the camera's own order, not that of the
  // params: offset_y is given first but written after Width, Height and OffsetX. `features` come
  // after them, so Width ends at 48, not 32.
  const std::vector<Case> cases = {
      {"ExposureTimeAbs only", {{"small_map", {{"omit", {"ExposureTime"}}, {"add", {"ExposureTimeAbs"}}}}},
       {{"exposure_us", 5000}},
       {"ExposureAuto=Off", "ExposureAuto=Off", "ExposureAuto=Off", "ExposureTimeAbs=5000.0"},
       {}},
      {"ExposureTime refuses, ExposureTimeAbs takes it",
       {{"small_map", {{"add", {"ExposureTimeAbs"}}}},
        {"refuse_writes", {{"ExposureTime", {{"code", -1019}, {"text", "exposure refused"}}}}}},
       {{"exposure_us", 5000}},
       {"ExposureAuto=Off", "ExposureAuto=Off", "ExposureAuto=Off", "ExposureTimeAbs=5000.0"},
       {"node setting failed (ignored) ExposureTime=5000: "}},
      {"gain: the raw node before the absolute one", {{"small_map", {{"omit", {"Gain"}}, {"add", {"GainRaw"}}}}},
       {{"gain", 3}},
       {"GainAuto=Off", "GainAuto=Off", "GainAuto=Off", "GainRaw=3"},  // once per candidate
       {}},
      {"fps: the enable first", Json::object(), {{"fps", 12.5}},
       {"AcquisitionFrameRateEnable=1", "AcquisitionFrameRate=12.5"}, {}},
      {"no PixelFormat node", {{"small_map", {{"omit", {"PixelFormat"}}}}}, {{"pixel_format", "Mono8"}}, {},
       {korean_pf}},
      {"size, offsets and format in table order", Json::object(),
       {{"offset_y", 2}, {"pixel_format", "Mono8"}, {"width", 32}, {"height", 16}, {"offset_x", 4}},
       {"Width=32", "Height=16", "OffsetX=4", "OffsetY=2", "PixelFormat=Mono8"},
       {}},
      {"features override a convenience key", Json::object(),
       {{"width", 32}, {"features", {{"Width", 48}, {"Gain", 2.0}}}},
       {"Width=32", "Width=48", "Gain=2.0"},
       {}},
      {"none of the keys", Json::object(), Json::object(), {}, {}},
  };
  for (const auto& c : cases) {
    FakeProducer fake(scenario({c.device}));
    LogCapture logs;
    GentlCamera cam(with_fake(c.params));
    cam.open();
    // The filter keeps trigger nodes out: an opening in the default mode also writes TriggerMode,
    // which would otherwise show up even in the case with none of the keys.
    EXPECT_EQ(writes(fake, SETTINGS), c.written) << c.label;
    const auto w = warnings(logs);
    // Stops the test on a different count, since the loop below indexes both lists by the same i.
    ASSERT_EQ(w.size(), c.warned.size()) << c.label << ": " << py::repr(w);
    for (std::size_t i = 0; i < w.size(); ++i) EXPECT_EQ(w[i].rfind(c.warned[i], 0), 0u) << c.label << ": " << w[i];
    cam.close();
    expect_no_breach(fake);
  }
}

// A `features` entry must succeed: the first failure stops the opening, the entries before it
// stay written, and the camera is closed again.
TEST(GentlSettings, FeaturesFailOnTheFirstMissingOrRefusedNode) {
  struct Case {
    Json features;
    std::string error;
    std::vector<std::string> written;
  };
  // The results depend on entries being applied in the order written here. In the first case Width
  // is written, Shutter stops the opening and Height is not reached; sorted by name, Height would
  // have been written before Shutter.
  const std::vector<Case> cases = {
      {{{"Width", 40}, {"Shutter", 1}, {"Height", 20}}, "GenICam node not found: Shutter", {"Width=40"}},
      {{{"Width", 40}, {"Gain", 99}, {"Height", 20}}, "failed to set node Gain=99: ", {"Width=40"}},
      {{{"Width", "wide"}}, "failed to set node Width=wide: Width takes a whole number", {}},
  };
  for (const auto& c : cases) {
    // Gain is limited to 0 to 12, so the 99 of the second case is refused by the node, whereas
    // Shutter in the first case does not exist at all. The two failures have different messages.
    FakeProducer fake(scenario({device({{"limits", {{"Gain", {0, 12}}}}})}));
    GentlCamera cam(with_fake({{"features", c.features}}));
    const std::string what = test::error_text([&] { cam.open(); });
    EXPECT_EQ(what.rfind(c.error, 0), 0u) << what;
    EXPECT_FALSE(cam.is_open());
    EXPECT_EQ(writes(fake, {"Width", "Gain", "Height"}), c.written) << c.features.dump();
    // Closed again: no stream left, a new opening works.
    const Json counters = fake.counters();
    // Zero starts shows that the features are applied before the acquisition begins, so a failure
    // among them leaves no running stream to stop.
    EXPECT_EQ(counters["acquisition_starts"], 0);
    GentlCamera again(with_fake());
    again.open();
    again.close();
    expect_no_breach(fake);
  }
}

// This node map has other node names and types, so the same convenience keys must end up on
// ExposureTimeAbs and GainRaw. PixelFormat is written before exposure and gain although it is
// given last; its Mono8 is logged as the number 17301505.
TEST(GentlSettings, ArvFakeCameraMapTakesExposureAndGainOnItsOwnNodes) {
  FakeProducer fake(scenario({device({{"node_map", "arv_fake"}, {"serial", "ARV1"}})}));
  LogCapture logs;
  GentlCamera cam(with_fake({{"exposure_us", 2500}, {"gain", 4}, {"pixel_format", "Mono8"}}));
  cam.open();
  // This map has no ExposureAuto; its log shows enumeration values as numbers.
  EXPECT_EQ(writes(fake, SETTINGS), (std::vector<std::string>{"PixelFormat=17301505", "ExposureTimeAbs=2500", "GainAuto=1",
                                                              "GainAuto=1", "GainAuto=1", "GainRaw=4"}));
  EXPECT_TRUE(warnings(logs).empty()) << warnings(logs).front();
  const auto map = cam.node_map();
  // Both params were given as whole numbers, yet the exposure node must read back as a double and
  // the gain node as an integer. std::get throws when the variant holds another type, so a wrong
  // type fails the test as well as a wrong value.
  EXPECT_EQ(std::get<double>(map->get("ExposureTimeAbs")), 2500.0);
  EXPECT_EQ(std::get<std::int64_t>(map->get("GainRaw")), 4);
  EXPECT_EQ(cam.node_pixel_format(), "Mono8");
  const auto frame = cam.grab_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->metadata["pixel_format"], "Mono8");
  cam.close();
  expect_no_breach(fake);
}

// ---- trigger modes ----

const std::set<std::string> TRIGGER = {"TriggerSelector", "TriggerMode", "TriggerSource", "TriggerActivation"};

// The selector is written first because the mode, source and activation nodes apply to the trigger
// it selects. SOFTWARE writes no activation, and CONTINUOUS only turns the mode off.
TEST(GentlTrigger, ModesWriteTheirNodes) {
  struct Case {
    const char* label;
    Json device;
    Json params;
    TriggerMode mode;
    std::vector<std::string> written;
    std::vector<std::string> warned;
  };
  // Selector candidates the camera does not list are skipped in silence: with ExposureStart and
  // ExposureActive listed, FrameStart is passed over and ExposureStart is written. The last case
  // lists all four so that each one is tried and refused. Its closing warning says that no
  // candidate could be applied and then gives the supported ones; the other trigger nodes are
  // still written.
  const std::vector<Case> cases = {
      {"HARDWARE defaults", Json::object(), Json::object(), TriggerMode::HARDWARE,
       {"TriggerSelector=FrameStart", "TriggerMode=On", "TriggerSource=Line0", "TriggerActivation=RisingEdge"}, {}},
      {"HARDWARE with line and activation as given", Json::object(),
       {{"trigger_line", "Line1"}, {"trigger_activation", "FallingEdge"}}, TriggerMode::HARDWARE,
       {"TriggerSelector=FrameStart", "TriggerMode=On", "TriggerSource=Line1", "TriggerActivation=FallingEdge"}, {}},
      {"SOFTWARE", Json::object(), Json::object(), TriggerMode::SOFTWARE,
       {"TriggerSelector=FrameStart", "TriggerMode=On", "TriggerSource=Software"}, {}},
      {"CONTINUOUS", Json::object(), Json::object(), TriggerMode::CONTINUOUS, {"TriggerMode=Off"}, {}},
      {"selectors filtered by what the camera lists",
       {{"small_map", {{"trigger_selectors", {"ExposureStart", "ExposureActive"}}}}}, Json::object(),
       TriggerMode::SOFTWARE, {"TriggerSelector=ExposureStart", "TriggerMode=On", "TriggerSource=Software"}, {}},
      {"read-only selector: not written, no warning", {{"small_map", {{"read_only", {"TriggerSelector"}}}}},
       Json::object(), TriggerMode::SOFTWARE, {"TriggerMode=On", "TriggerSource=Software"}, {}},
      {"no trigger nodes", {{"small_map", {{"omit", {"TriggerSelector", "TriggerMode", "TriggerSource",
                                                     "TriggerActivation", "TriggerSoftware"}}}}},
       Json::object(), TriggerMode::HARDWARE, {}, {}},
      {"every selector refused",
       {{"small_map", {{"trigger_selectors", {"FrameStart", "ExposureStart", "AcquisitionStart", "ExposureActive"}}}},
        {"refuse_writes", {{"TriggerSelector", {{"code", -1019}, {"text", "selector refused"}}}}}},
       Json::object(),
       TriggerMode::HARDWARE, {"TriggerMode=On", "TriggerSource=Line0", "TriggerActivation=RisingEdge"},
       {"node setting failed (ignored) TriggerSelector=FrameStart: ",
        "node setting failed (ignored) TriggerSelector=ExposureStart: ",
        "node setting failed (ignored) TriggerSelector=AcquisitionStart: ",
        "node setting failed (ignored) TriggerSelector=ExposureActive: ",
        "TriggerSelector 후보 ['FrameStart', 'ExposureStart', 'AcquisitionStart', 'ExposureActive'] 를 모두 적용하지 "
        "못했습니다(이 카메라 지원=["}},
  };
  for (const auto& c : cases) {
    FakeProducer fake(scenario({c.device}));
    LogCapture logs;
    GentlCamera cam(with_fake(c.params));
    cam.set_trigger_mode(c.mode);  // before open: applied during the opening
    cam.open();
    // Only trigger nodes are compared, in the order they were written, so a correct set of writes
    // in the wrong order fails too.
    EXPECT_EQ(writes(fake, TRIGGER), c.written) << c.label;
    const auto w = warnings(logs);
    ASSERT_EQ(w.size(), c.warned.size()) << c.label << ": " << py::repr(w);
    for (std::size_t i = 0; i < w.size(); ++i) EXPECT_EQ(w[i].rfind(c.warned[i], 0), 0u) << c.label << ": " << w[i];
    cam.close();
    expect_no_breach(fake);
  }
}

TEST(GentlTrigger, SetWhileOpenAppliesAtOnceAndSurvivesAReopen) {
  FakeProducer fake(scenario({device(Json::object())}));
  GentlCamera cam(with_fake());
  cam.open();
  // `before` marks the end of the log so far, and each check below compares only the entries after
  // it. The mark has to be moved before every step, or the writes of the opening and of earlier
  // modes would be counted again.
  auto before = writes(fake, TRIGGER).size();
  cam.set_trigger_mode(TriggerMode::CONTINUOUS);
  auto all = writes(fake, TRIGGER);
  EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), (std::vector<std::string>{"TriggerMode=Off"}));
  cam.set_trigger_mode(TriggerMode::SOFTWARE);
  before = all.size();
  all = writes(fake, TRIGGER);
  EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()),
            (std::vector<std::string>{"TriggerSelector=FrameStart", "TriggerMode=On", "TriggerSource=Software"}));
  cam.close();
  cam.close();  // twice: nothing more happens
  EXPECT_EQ(cam.trigger_mode(), TriggerMode::SOFTWARE);
  // Taken after both closes, so the comparison below holds the writes of the reopening alone.
  before = writes(fake, TRIGGER).size();
  cam.open();  // reopened with the mode kept
  all = writes(fake, TRIGGER);
  EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()),
            (std::vector<std::string>{"TriggerSelector=FrameStart", "TriggerMode=On", "TriggerSource=Software"}));
  EXPECT_TRUE(cam.grab_frame().has_value());  // one software trigger, one frame
  cam.close();
  expect_no_breach(fake);
}

// ---- opening and closing ----

TEST(GentlOpen, ProducerAndDeviceCounts) {
  test::TempDir dir;
  {
    // Three producers, none registers: the update is not run.
    for (const char* n : {"a.cti", "b.cti", "c.cti"}) test::write_file(dir / "three" / n, "junk");
    // cti_path may name a folder, in which case the .cti files in it are the producers to try. No
    // fake is needed here, since none of the three junk files can be loaded.
    GentlCamera cam(Json{{"cti_path", (dir / "three").string()}});
    EXPECT_EQ(test::error_text([&] { cam.open(); }), "none of the 3 producers could be opened (32/64-bit mismatch?)");
  }
  {
    // Two producers, the fake registers, no camera: the count is of registered producers.
    FakeProducer fake(Json{{"devices", Json::array()}});
    fs::create_directories(dir / "two");
    // The copy still gets its scenario, because the FakeProducer publishes the scenario file
    // through a process-wide environment variable and not through the library's path. The folder
    // must exist first, as copy_file does not create it.
    fs::copy_file(fake_cti_path(), dir / "two/fake.cti");
    test::write_file(dir / "two/junk.cti", "junk");
    GentlCamera cam(Json{{"cti_path", (dir / "two").string()}});
    // The message says 1 and not 2: the junk file was found but did not register, so it is left
    // out of the count.
    EXPECT_EQ(test::error_text([&] { cam.open(); }),
              "1 producer(s) loaded but no device was found. Check camera power and cabling; for GigE check that "
              "it is on the same subnet.");
    expect_no_breach(fake);
  }
}

TEST(GentlOpen, BufferCountAndItsFailure) {
  FakeProducer fake(scenario({device(Json::object())}));
  {
    // A count given as text is accepted when it reads as a number.
    GentlCamera cam(with_fake({{"num_buffers", "8"}}));
    cam.open();
    EXPECT_TRUE(cam.is_open());
    cam.close();
  }
  // One value cannot be read as a number and the other is a number that leaves no buffer to fill.
  // Both end in the same kind of error, whose start differs from that of a selection or privilege
  // failure.
  for (const Json& bad : {Json("many"), Json(0)}) {
    GentlCamera cam(with_fake({{"num_buffers", bad}}));
    const std::string what = test::error_text([&] { cam.open(); });
    EXPECT_EQ(what.rfind("failed to initialise the camera: ", 0), 0u) << what;
    EXPECT_FALSE(cam.is_open());
    cam.close();  // after a failed open: nothing to do
  }
  // Everything was released: the device opens again with exclusive access.
  GentlCamera cam(with_fake());
  cam.open();
  EXPECT_EQ(cam.privilege(), "exclusive");
  cam.close();
  expect_no_breach(fake);
}

// ---- frames ----

TEST(GentlFrames, MetadataKeys) {
  struct Case {
    const char* label;
    Json device;
    Json metadata;  // without the timestamp when it is the clock's
  };
  // A timestamp of 0 counts as missing: timestamp_ns 0 with timestamp 42 gives device_timestamp_ns
  // 42, and when both are 0 or null the key is left out. A frame id of 0 is a real id and stays. A
  // missing serial keeps its key with null, and buffer_pixel_format appears only when the buffer
  // disagrees with the node, as BayerBG8 does with BayerRG8.
  const std::vector<Case> cases = {
      {"node and buffer agree", {{"serial", "S1"}, {"timestamp_ns", 0}, {"timestamp", 42}, {"first_frame_id", 0}},
       {{"pixel_format", "Mono8"}, {"device_serial", "S1"}, {"device_timestamp_ns", 42}, {"device_frame_id", 0}}},
      {"the node's name is trusted",
       {{"serial", "S2"}, {"pixel_format", "BayerRG8"}, {"buffer_pixel_format", "BayerBG8"},
        {"timestamp_ns", nullptr}, {"timestamp", nullptr}, {"first_frame_id", 7}},
       {{"pixel_format", "BayerRG8"}, {"device_serial", "S2"}, {"buffer_pixel_format", "BayerBG8"},
        {"device_frame_id", 7}}},
      {"no serial, both timestamps 0", {{"absent_info", {"serial"}}, {"timestamp_ns", 0}, {"timestamp", 0}, {"first_frame_id", 3}},
       {{"pixel_format", "Mono8"}, {"device_serial", nullptr}, {"device_frame_id", 3}}},
  };
  for (const auto& c : cases) {
    Json dev = c.device;
    FakeProducer fake(scenario({dev}));
    GentlCamera cam(with_fake({{"timeout_s", 5.0}}));
    cam.set_trigger_mode(TriggerMode::SOFTWARE);  // the first trigger takes the first frame id
    cam.open();
    const auto frame = cam.grab_frame();
    ASSERT_TRUE(frame) << c.label;
    // The whole object is compared, so an unexpected extra key fails the case just as a missing
    // one does.
    EXPECT_EQ(frame->metadata, c.metadata) << c.label;
    // The image has three 8-bit channels whatever the source format, for the Mono8 cases as well
    // as the Bayer one.
    EXPECT_EQ(frame->image.type(), CV_8UC3);
    cam.close();
    expect_no_breach(fake);
  }
}

// ---- listing ----

TEST(GentlListing, DevicesOfTheFakeInListOrder) {
  // The second device has no display name, which must come out as null with the key still present.
  // `index` is the position in the producer's list, and no camera has to be opened for the
  // listing.
  FakeProducer fake(scenario({device({{"vendor", "V0"}, {"model", "M0"}, {"serial", "S0"}, {"display_name", "cam zero"}}),
                              device({{"vendor", "V1"}, {"model", "M1"}, {"serial", "S1"}, {"absent_info", {"display_name"}}})}));
  const Json listing = enumerate_devices(fake_cti_path());
  EXPECT_EQ(listing,
            (Json{{"devices",
                   {Json{{"index", 0}, {"vendor", "V0"}, {"model", "M0"}, {"serial_number", "S0"}, {"tl_type", "Custom"},
                         {"display_name", "cam zero"}},
                    Json{{"index", 1}, {"vendor", "V1"}, {"model", "M1"}, {"serial_number", "S1"}, {"tl_type", "Custom"},
                         {"display_name", nullptr}}}},
                  {"available", true},
                  {"reason", nullptr}}));
  expect_no_breach(fake);
}

// `available` tells the two empty lists apart. A failed update gives false with the producer's
// error text in the reason; an update that works but finds nothing gives true with a hint about
// power, cabling and subnet. Neither case throws, so callers have to read the reason.
TEST(GentlListing, FailedUpdateAndEmptyProducer) {
  {
    FakeProducer fake(Json{{"devices", Json::array()}, {"update_error", {{"code", -1011}, {"text", "timed out"}}}});
    const Json listing = enumerate_devices(fake_cti_path());
    EXPECT_EQ(listing["available"], false);
    EXPECT_EQ(listing["devices"], Json::array());
    EXPECT_EQ(listing["reason"].get<std::string>().rfind("device enumeration failed: ", 0), 0u) << listing.dump();
    EXPECT_NE(listing["reason"].get<std::string>().find("timed out"), std::string::npos) << listing.dump();
  }
  {
    FakeProducer fake(Json{{"devices", Json::array()}});
    EXPECT_EQ(enumerate_devices(fake_cti_path()),
              (Json{{"devices", Json::array()},
                    {"available", true},
                    {"reason", "producers loaded but no camera detected - check power, cabling and subnet"}}));
    expect_no_breach(fake);
  }
}

}  // namespace
}  // namespace ostra::io::gentl
