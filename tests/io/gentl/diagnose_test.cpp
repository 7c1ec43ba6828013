// The camera diagnosis: its steps on a scripted stub camera (with and without GenICam facets),
// the GenTL pre-checks without a plug-in or a producer, and all six steps on the fake producer.
#include "ostra/io/camera/gentl/diagnose.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "io/gentl/fake_producer.h"
#include "ostra/core/logging.h"
#include "ostra/io/camera/gentl/facets.h"
#include "ostra/io/camera/gentl/gentl_camera.h"
#include "ostra/io/factory.h"

namespace ostra::io::gentl {
namespace {

namespace fs = std::filesystem;

// A camera whose open, grab and close do what the test says.
class StubCamera : public CameraDriver {
 public:
  // The default scripts describe a healthy camera: open and close succeed, and the grab yields a
  // uniform colour image with mean 100, far above the almost-black remark. A test replaces only
  // the script it is about.
  std::function<void()> on_open = [] {};
  std::function<std::optional<cv::Mat>()> on_grab = [] { return cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(100)); };
  std::function<void()> on_close = [] {};
  // Both count attempts, not successes: they go up before the script runs, so a call that throws
  // is still counted.
  int opens = 0, closes = 0;

  std::string name() const override { return "stub"; }
  // The script runs before opened_ is set, so an open that throws leaves the driver marked as not
  // open.
  void open() override {
    ++opens;
    on_open();
    opened_ = true;
  }
  // An empty result from the script becomes a missing frame, while an exception from it passes
  // straight through to the caller. These are the two capture failures the tests tell apart.
  std::optional<Frame> grab_frame() override {
    auto img = on_grab();
    if (!img) return std::nullopt;
    return Frame{*img};
  }
  // opened_ is cleared before the script runs, so even a close that throws leaves the driver
  // marked as closed.
  void close() override {
    ++closes;
    opened_ = false;
    on_close();
  }
};

// A node map that knows a fixed set of nodes; TriggerSelector's entries as given.
class StubNodes : public NodeMap {
 public:
  std::set<std::string> names;
  std::vector<std::string> selectors;
  // Every listed name is reported as an Integer node, whatever its type on a real device. That is
  // enough here because the tests look at which names resolve, not at their values.
  std::optional<NodeKind> kind(std::string_view n) override {
    return names.count(std::string(n)) ? std::optional<NodeKind>(NodeKind::Integer) : std::nullopt;
  }
  NodeValue get(std::string_view) override { return std::int64_t{0}; }
  void set(std::string_view, const NodeValue&) override {}
  void execute(std::string_view) override {}
  AccessMode access_mode(std::string_view) override { return AccessMode::RW; }
  // With selectors left empty, the answer is the same as for an unknown node: an empty list.
  std::vector<std::string> entries(std::string_view n) override {
    if (n == "TriggerSelector") return selectors;
    return {};
  }
  std::vector<std::pair<std::string, std::int64_t>> entry_values(std::string_view) override { return {}; }
  void set_acquisition_running(bool) override {}
};

// Goes through the same diagnose call as the plain stub. The GentlFacets base is what adds the
// features step, so the pair shows that the step depends on the camera's facets and not on the
// configuration.
class StubGenicamCamera : public StubCamera, public GentlFacets {
 public:
  std::optional<std::string> privilege_;
  // node_map() hands out this same object, so names a test assigns after constructing the camera
  // are what the diagnosis sees.
  std::shared_ptr<StubNodes> nodes = std::make_shared<StubNodes>();
  // Unset and the empty string are different inputs, yet both must leave pixel_format out of the
  // capture data.
  std::optional<std::string> pixel_format;
  std::optional<std::string> privilege() const override { return privilege_; }
  Json device_info() const override { return Json{{"vendor", "Acme"}, {"model", "X1"}}; }
  std::shared_ptr<NodeMap> node_map() const override { return nodes; }
  std::optional<std::string> node_pixel_format() const override { return pixel_format; }
};

// Returns the step names in report order, so comparing the whole list checks the sequence as well
// as the absence of extra steps.
std::vector<std::string> step_names(const Json& report) {
  std::vector<std::string> names;
  for (const auto& s : report["steps"]) names.push_back(s["step"]);
  return names;
}

// A configuration without a driver key, and with null params, must be handled like the file driver
// rather than rejected.
TEST(Diagnose, NoDriverIsFileAndAllPassed) {
  StubCamera cam;
  const Json report = diagnose(cam, Json{{"params", nullptr}});
  EXPECT_EQ(report["driver"], "file");
  EXPECT_EQ(step_names(report), (std::vector<std::string>{"connection", "capture"}));
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["blocked_at"], nullptr);
  EXPECT_EQ(report["hint"], "");
  EXPECT_EQ(report["steps"][0]["data"], Json::object());
  EXPECT_FALSE(report["steps"][1]["data"].contains("pixel_format"));
  // The diagnosis closes the camera it opened. This is checked before the next call, which opens
  // and closes the same stub again and raises the count.
  EXPECT_EQ(cam.closes, 1);
  // "Harvester" is not the GenICam driver: no pre-checks.
  EXPECT_EQ(step_names(diagnose(cam, Json{{"driver", "Harvester"}})).front(), "connection");
}

TEST(Diagnose, AFailingOpenIsTheOnlyRecordAndNothingIsClosed) {
  StubCamera cam;
  cam.on_open = [] { throw CameraError("camera folder /x does not exist"); };
  Json report = diagnose(cam, Json{{"driver", "file"}});
  ASSERT_EQ(report["steps"].size(), 1u);
  // Comparing the entire record also rules out additional keys, and pins data as an empty object
  // rather than null.
  EXPECT_EQ(report["steps"][0], (Json{{"step", "connection"},
                                      {"ok", false},
                                      {"detail", "camera folder /x does not exist"},
                                      {"hint", "Follow the message above: params.path must name a folder on this PC "
                                               "that holds images (PNG, JPEG, BMP, TIFF) and that the server may read."},
                                      {"data", Json::object()}}));
  EXPECT_EQ(report["blocked_at"], "connection");
  // The open never succeeded, so there is nothing to close.
  EXPECT_EQ(cam.closes, 0);

  // An exception other than CameraError gets its type name in front of the message and a generic
  // hint, since the driver-specific advice would not fit an unexpected error.
  cam.on_open = [] { throw ValueError("bad exposure"); };
  report = diagnose(cam, Json{{"driver", "file"}});
  EXPECT_EQ(report["steps"][0]["detail"], "ValueError: bad exposure");
  EXPECT_EQ(report["hint"], "Unexpected error - check the log.");
}

// A failed open is advised for what the driver is: only a camera that a vendor program can hold
// is told to close one.
TEST(Diagnose, AFailedOpenIsAdvisedForTheDriversKind) {
  struct Case {
    const char* driver;
    const char* says;
  };
  for (const Case& c : {Case{"file", "params.path must name a folder"},
                        Case{"drop_folder", "move files out of"},
                        Case{"opencv", "params.source must be a camera number"},
                        Case{"harvester", "vendor viewer"}}) {
    StubCamera cam;
    cam.on_open = [] { throw CameraError("cannot open"); };
    // Calls the open-and-grab part directly: through diagnose, the harvester row would first run
    // the GenTL pre-checks and could stop there without ever opening the stub.
    const Json steps = detail::diagnose_open_and_grab(cam, c.driver);
    ASSERT_EQ(steps.size(), 1u) << c.driver;
    const std::string hint = steps[0]["hint"].get<std::string>();
    EXPECT_NE(hint.find(c.says), std::string::npos) << c.driver << ": " << hint;
    // Checks both directions: the harvester hint must mention the vendor viewer, and the hints of
    // the other drivers must not.
    EXPECT_EQ(hint.find("vendor viewer") != std::string::npos, std::string(c.driver) == "harvester")
        << c.driver << ": " << hint;
  }
}

TEST(Diagnose, CaptureFigures) {
  struct Case {
    const char* name;
    cv::Mat image;
    // Only the start of the detail is compared because the text goes on with a measured time; the
    // "ms" ending is checked separately.
    std::string detail_prefix;
    int channels;
    double mean;
    std::string hint;
  };
  const std::string black = "The image is almost black - check the lens cap, aperture and exposure.";
  // 100 columns by 10 rows are 1000 pixels. Setting 6 columns to 2 gives (60*2 + 940*3)/1000 =
  // 2.94, reported as 2.9 and called almost black.
  cv::Mat almost_black(10, 100, CV_8UC1, cv::Scalar(3));
  almost_black(cv::Rect(0, 0, 6, 10)).setTo(2);  // mean 2.94
  // Setting 4 columns to 2 gives (40*2 + 960*3)/1000 = 2.96, reported as 3.0 with no hint.
  // Comparing the unrounded mean with 3 would flag this image too, so the pair keeps the hint in
  // step with the figure shown.
  cv::Mat just_not(10, 100, CV_8UC1, cv::Scalar(3));
  just_not(cv::Rect(0, 0, 4, 10)).setTo(2);  // mean 2.96
  // cv::Mat takes rows before columns, so Mat(480, 640) must be reported as 640x480. The colour
  // row averages over the channels as well: (10+20+30)/3 = 20.
  const Case cases[] = {
      {"grey 640x480", cv::Mat(480, 640, CV_8UC1, cv::Scalar(128)), "640x480 \u00b7 ", 1, 128.0, ""},
      {"2.94 rounds to 2.9", almost_black, "100x10", 1, 2.9, black},
      {"2.96 rounds to 3.0", just_not, "100x10", 1, 3.0, ""},
      {"colour", cv::Mat(2, 2, CV_8UC3, cv::Scalar(10, 20, 30)), "2x2", 3, 20.0, ""},
  };
  for (const auto& c : cases) {
    StubCamera cam;
    cv::Mat img = c.image;
    cam.on_grab = [img] { return img; };
    // The capture record is copied out of the report, because the report is a temporary that is
    // gone after this statement.
    const Json capture = diagnose(cam, Json::object())["steps"][1];
    EXPECT_EQ(capture["ok"], true) << c.name;
    EXPECT_EQ(capture["detail"].get<std::string>().rfind(c.detail_prefix, 0), 0u) << c.name << capture.dump();
    EXPECT_EQ(capture["detail"].get<std::string>().substr(capture["detail"].get<std::string>().size() - 2), "ms");
    EXPECT_EQ(capture["data"]["channels"], c.channels) << c.name;
    // EXPECT_DOUBLE_EQ allows only a few units in the last place, so an unrounded 2.94 would fail
    // against 2.9.
    EXPECT_DOUBLE_EQ(capture["data"]["mean"].get<double>(), c.mean) << c.name;
    EXPECT_EQ(capture["hint"], c.hint) << c.name;
    std::vector<std::string> keys;
    for (const auto& [k, v] : capture["data"].items()) keys.push_back(k);
    // The order matters and is not alphabetical, so this also requires Json to keep its keys in
    // insertion order. The exact list shows that a camera without facets gets no pixel_format key.
    EXPECT_EQ(keys, (std::vector<std::string>{"width", "height", "channels", "elapsed_ms", "mean"})) << c.name;
  }
}

TEST(Diagnose, AMissingFrameOrAFailingGrabFailsTheCaptureAndStillCloses) {
  const std::string no_frame_hint =
      "Connected, but no frame arrives. Check whether trigger mode is on, and whether exposure and lighting are "
      "sufficient.";
  StubCamera cam;
  cam.on_grab = [] { return std::optional<cv::Mat>(); };
  Json report = diagnose(cam, Json::object());
  EXPECT_EQ(report["blocked_at"], "capture");
  EXPECT_EQ(report["steps"][1]["detail"], "no frame arrived within the camera's wait (timeout_s)");
  EXPECT_EQ(report["hint"], no_frame_hint);
  // The connection step had succeeded, so the camera must be closed even though the capture
  // failed.
  EXPECT_EQ(cam.closes, 1);

  // The return type has to be spelled out: a lambda that only throws is deduced to return void and
  // would not convert to on_grab's type.
  cam.on_grab = []() -> std::optional<cv::Mat> { throw CameraError("acquisition failed"); };
  report = diagnose(cam, Json::object());
  EXPECT_EQ(report["steps"][1]["detail"], "acquisition failed");
  EXPECT_EQ(report["hint"], no_frame_hint);
  // The same stub is used twice and its counter is never reset, so 2 means one close per
  // diagnosis.
  EXPECT_EQ(cam.closes, 2);
}

TEST(Diagnose, AFailingCloseLeavesTheRecordsAndLogsOnce) {
  // Must exist before diagnose runs, otherwise the line written during cleanup would not be
  // captured.
  LogCapture logs;
  StubCamera cam;
  cam.on_close = [] { throw CameraError("close failed"); };
  const Json report = diagnose(cam, Json::object());
  EXPECT_EQ(report["ok"], true);
  // The failed close neither adds a step nor turns the result to failed; its only trace is the
  // debug line checked below.
  EXPECT_EQ(report["steps"].size(), 2u);
  const auto lines = logs.messages("ostra.camera.diagnose", spdlog::level::debug);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("camera cleanup after diagnosis failed"), std::string::npos);
}

TEST(Diagnose, GenicamFacetsFeedConnectionFeaturesAndCapture) {
  StubGenicamCamera cam;
  cam.privilege_ = "read_only";
  cam.pixel_format = "BayerRG8";
  // A colour image with mean 1 earns two capture remarks at once, which is how their joining is
  // tested further down.
  cam.on_grab = [] { return cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(1)); };
  // Every convenience node but an fps candidate; no TriggerSelector.
  cam.nodes->names = {"Width", "Height", "OffsetX", "OffsetY", "PixelFormat", "ExposureTimeAbs", "GainRaw"};
  const Json report = diagnose(cam, Json{{"driver", "file"}});  // no pre-checks for this driver key
  ASSERT_EQ(step_names(report), (std::vector<std::string>{"connection", "features", "capture"}));
  const Json& connection = report["steps"][0];
  EXPECT_EQ(connection["detail"], "file opened (access privilege 'read_only')");
  EXPECT_NE(connection["hint"].get<std::string>().find("Exclusive access was denied"), std::string::npos);
  EXPECT_EQ(connection["data"], (Json{{"vendor", "Acme"}, {"model", "X1"}}));
  EXPECT_EQ(report["hint"], "") << "a passed step's hint stays in its record";

  const Json& features = report["steps"][1];
  // Seven names are in the stub's map and each serves one of the eight convenience parameters.
  // ExposureTimeAbs and GainRaw count as alternative names for their parameters, so only fps stays
  // unmapped.
  EXPECT_EQ(features["detail"], "7/8 convenience parameters mapped");
  EXPECT_EQ(features["data"]["mapping"]["exposure_us"], "ExposureTimeAbs");
  EXPECT_EQ(features["data"]["mapping"]["fps"], nullptr);
  EXPECT_EQ(features["data"]["missing"], Json::array({"fps"}));
  EXPECT_EQ(features["hint"], "Unmapped entries mean this camera has no such node - name the real node in params.features.");
  EXPECT_EQ(features["data"]["trigger_selector_choices"], Json::array());
  // The candidates are listed even though the camera has no TriggerSelector node and the choices
  // above are empty, so the reader still gets names to try.
  EXPECT_EQ(features["data"]["trigger_selector_candidates"],
            Json::array({"FrameStart", "ExposureStart", "AcquisitionStart", "ExposureActive"}));

  const Json& capture = report["steps"][2];
  EXPECT_EQ(capture["data"]["pixel_format"], "BayerRG8");
  // Both remarks must appear in this order, separated by a single space.
  EXPECT_EQ(capture["hint"],
            "Colour camera - **check the channel order with your own eyes**. If red and blue are swapped, correct it "
            "with params.bayer_cv_code. The image is almost black - check the lens cap, aperture and exposure.");

  // Exclusive access is the normal case and adds nothing to the detail. Each line below runs a
  // complete new diagnosis on the same stub, which works because the previous one closed it.
  cam.privilege_ = "exclusive";
  cam.pixel_format = "";
  EXPECT_EQ(diagnose(cam, Json{{"driver", "file"}})["steps"][0]["detail"], "file opened");
  EXPECT_FALSE(diagnose(cam, Json{{"driver", "file"}})["steps"][2]["data"].contains("pixel_format"));
}

TEST(DiagnoseGentl, NoProducerStopsAtTheProducerStep) {
  // The search folder is empty and both path variables are unset, so a producer installed on the
  // machine running the test cannot be found by accident.
  test::TempDir empty;
  test::ScopedEnv gentl64{"GENICAM_GENTL64_PATH", std::nullopt};
  test::ScopedEnv gentl32{"GENICAM_GENTL32_PATH", std::nullopt};
  LogCapture logs;
  StubCamera cam;
  const Json report = diagnose(cam, Json{{"driver", "harvester"}, {"params", {{"cti_path", empty.path().string()}}}});
  // The dependency step passes without a producer; finding one is a separate step, and the report
  // ends at the first failure.
  ASSERT_EQ(step_names(report), (std::vector<std::string>{"dependency", "producer"})) << report.dump();
  EXPECT_EQ(report["steps"][0]["ok"], true);
  EXPECT_EQ(report["steps"][0]["hint"], "");
  const Json& producer = report["steps"][1];
  EXPECT_EQ(producer["detail"], "no GenTL producer (.cti) found");
  // The compared ending is 24 characters long. A hint shorter than that would make substr throw
  // instead of merely failing the comparison.
  EXPECT_EQ(producer["hint"].get<std::string>().substr(producer["hint"].get<std::string>().size() - 24),
            "or point cti_path at it.");
  std::vector<std::string> keys;
  for (const auto& [k, v] : producer["data"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"known_vendors", "env"}));
  // A failed pre-check ends the diagnosis before the camera is touched.
  EXPECT_EQ(cam.opens, 0);
}

TEST(DiagnoseGentl, AllSixStepsOnTheFakeProducer) {
  // Declared before the camera, so it is destroyed after it: locals go in reverse order, and the
  // camera can still use the fake while it is being torn down.
  test::FakeProducer fake(Json{{"devices", Json::array({Json{{"serial", "FAKE0001"}}})}});
  test::ScopedEnv gentl64{"GENICAM_GENTL64_PATH", std::nullopt};
  // The same settings go to build_camera wrapped in "camera" and to diagnose bare, so the
  // pre-checks look at the producer the camera was built for.
  const Json cfg{{"driver", "harvester"},
                 {"params", {{"cti_path", test::fake_cti_path()}, {"timeout_s", 2.0}}}};
  auto camera = build_camera(Json{{"camera", cfg}});
  const Json report = diagnose(*camera, cfg);
  EXPECT_EQ(step_names(report),
            (std::vector<std::string>{"dependency", "producer", "enumeration", "connection", "features", "capture"}))
      << report.dump();
  EXPECT_EQ(report["ok"], true) << report.dump();
  EXPECT_EQ(report["steps"][1]["detail"], "1 found");
  EXPECT_EQ(report["steps"][2]["detail"], "1 detected");
  EXPECT_EQ(report["steps"][3]["detail"], "harvester opened");
  EXPECT_EQ(report["steps"][5]["data"]["pixel_format"], "Mono8");
  EXPECT_FALSE(camera->is_open());
  EXPECT_EQ(fake.counters()["breaches"], 0);
}

// The steps' remarks on the real GenTL path: one fake device per row, diagnosed end to end.
TEST(DiagnoseGentl, RemarksFromTheFakeDevice) {
  // Shared by the rows in which a privilege is refused. An opening refused with this code moves on
  // to a lesser privilege, as the first row shows by ending up at read_only.
  const Json denied{{"code", -1005}, {"text", "held by the vendor's service"}};
  struct Case {
    const char* name;
    Json device;
    double timeout_s;
    std::string blocked_at;  // empty: every step passed
    // Runs after the shared pass or blocked check, and holds only what is particular to the row.
    std::function<void(const Json& report)> check;
  };
  const std::string no_frame_hint =
      "Connected, but no frame arrives. Check whether trigger mode is on, and whether exposure and lighting are "
      "sufficient.";
  const std::vector<Case> cases = {
      // A read-only opening cannot start the device's acquisition: the connection passes with the
      // access remark, and the capture is where it stops.
      {"read_only access", {{"refuse", {{"exclusive", denied}, {"control", denied}}}}, 0.5, "capture",
       [](const Json& r) {
         EXPECT_EQ(r["steps"][3]["ok"], true);
         EXPECT_EQ(r["steps"][3]["detail"], "harvester opened (access privilege 'read_only')");
         EXPECT_NE(r["steps"][3]["hint"].get<std::string>().find("Exclusive access was denied"), std::string::npos);
       }},
      {"no fps node and no TriggerSelector",
       {{"small_map", {{"omit", {"AcquisitionFrameRate", "TriggerSelector"}}}}}, 2.0, "",
       [](const Json& r) {
         const Json& f = r["steps"][4];
         EXPECT_EQ(f["data"]["mapping"]["fps"], nullptr);
         EXPECT_EQ(f["data"]["missing"], Json::array({"fps"}));
         EXPECT_EQ(f["hint"], "Unmapped entries mean this camera has no such node - name the real node in params.features.");
         EXPECT_EQ(f["data"]["trigger_selector_choices"], Json::array());
         // The four fixed candidates are offered although the device's own list is empty.
         EXPECT_EQ(f["data"]["trigger_selector_candidates"].size(), 4u);
       }},
      {"BayerRG8 with a mean of 1.0", {{"pixel_format", "BayerRG8"}, {"pattern", 1}}, 2.0, "",
       [](const Json& r) {
         const Json& c = r["steps"][5];
         EXPECT_EQ(c["data"]["pixel_format"], "BayerRG8");
         EXPECT_DOUBLE_EQ(c["data"]["mean"].get<double>(), 1.0);
         EXPECT_EQ(c["hint"].get<std::string>().rfind("Colour camera - ", 0), 0u);
         EXPECT_NE(c["hint"].get<std::string>().find(". The image is almost black"), std::string::npos);
       }},
      {"no frame within the wait", {{"fps", 0.2}}, 0.3, "capture",
       [&](const Json& r) {
         // At 0.2 frames per second a frame is due every 5 s, far beyond the 0.3 s wait, so the
         // grab runs out of time without the device reporting any error.
         EXPECT_EQ(r["steps"].back()["detail"], "no frame arrived within the camera's wait (timeout_s)");
         EXPECT_EQ(r["hint"], no_frame_hint);
       }},
      {"exclusive answered with a time-out", {{"refuse", {{"exclusive", {{"code", -1011}, {"text", "no answer"}}}}}},
       2.0, "connection",
       [](const Json& r) {
         // Steps 0 to 2 passed and the opening is the fourth. Only exclusive access fails here,
         // yet the connection stops, so an error other than a denial must not lead to a try with a
         // lesser privilege. ASSERT leaves just this lambda, but it protects the index below.
         ASSERT_EQ(r["steps"].size(), 4u);
         EXPECT_EQ(r["steps"][3]["detail"].get<std::string>().rfind("failed to open the camera: ", 0), 0u);
       }},
      {"every privilege refused",
       {{"refuse", {{"exclusive", denied}, {"control", denied}, {"read_only", denied}}}}, 2.0, "connection",
       [](const Json& r) {
         // When all three privileges are denied the error has its own wording, unlike the single
         // failure in the row above. The compared prefix is Korean text and must match byte for
         // byte.
         EXPECT_EQ(r["steps"][3]["detail"].get<std::string>().rfind("카메라를 열 수 없습니다(권한 ", 0), 0u);
       }},
  };
  test::ScopedEnv gentl64{"GENICAM_GENTL64_PATH", std::nullopt};
  for (const auto& c : cases) {
    // Adds the row's name to failures raised inside the check lambdas, which have no access to it
    // themselves.
    SCOPED_TRACE(c.name);
    // Each row gets a fresh fake with its own device, built before the camera and destroyed after
    // it, so no state carries over between rows.
    test::FakeProducer fake(Json{{"devices", Json::array({c.device})}});
    const Json cfg{{"driver", "harvester"}, {"params", {{"cti_path", test::fake_cti_path()}, {"timeout_s", c.timeout_s}}}};
    auto camera = build_camera(Json{{"camera", cfg}});
    const Json report = diagnose(*camera, cfg);
    // An empty blocked_at means the full run: the three pre-checks, then connection, features and
    // capture.
    if (c.blocked_at.empty()) {
      EXPECT_EQ(report["ok"], true) << report.dump();
      EXPECT_EQ(report["steps"].size(), 6u) << report.dump();
    } else {
      EXPECT_EQ(report["blocked_at"], c.blocked_at) << report.dump();
    }
    c.check(report);
    // Holds for every row, whether the opening was refused, the capture failed or all steps
    // passed.
    EXPECT_FALSE(camera->is_open());
    EXPECT_EQ(fake.counters()["breaches"], 0) << c.name;
  }
}

}  // namespace
}  // namespace ostra::io::gentl
