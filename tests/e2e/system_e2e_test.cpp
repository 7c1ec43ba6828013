// The status and I/O check routes through a real `ostra serve` on loopback: the ONNX device as
// models open, the sink probes against the fake PLC, one captured frame, the token and the run
// lock in front of them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <tuple>

#include "e2e/served.h"
#include "ostra/io/sink/modbus_sim.h"

namespace ostra::e2e {
namespace {

// A site with a replay camera over three frames, a product "bottle" with good images, and the
// given sinks.
struct Site {
  // Declared first because the paths below are initialised from it, in declaration order. Tests
  // create the Site before the Served, so the server is ended before this folder object is
  // destroyed.
  test::TempDir dir;
  fs::path root = dir / "artifacts";
  fs::path frames = dir / "frames";
  fs::path site_file = dir / "config/site.yaml";

  explicit Site(const Json& sinks, const Json& modules = Json::array({"anomaly"})) {
    const fs::path product = root / "products/bottle";
    test::write_file(product / "product.json", Json{{"modules", modules}}.dump());
    fs::create_directories(product / "good");
    // Six good parts lit from -3 to +2 grey levels, enough for the one test here that teaches the
    // product.
    for (int i = 0; i < 6; ++i)
      cv::imwrite((product / "good" / ("good" + std::to_string(i) + ".png")).string(), part_image(i - 3, false));
    fs::create_directories(frames);
    // Lights of 20, 40 and 60 keep the frames well apart. The brightest pixel is 60 + 127 + 60 =
    // 247, so the ramp does not saturate at 255 and the steps stay whole. Only frame 2 carries the
    // defect square.
    for (int f = 1; f <= 3; ++f)
      cv::imwrite((frames / ("frame" + std::to_string(f) + ".png")).string(), part_image(f * 20, f == 2));
    const Json io{{"camera", {{"driver", "file"}, {"params", {{"path", frames.string()}}}}},
                  {"trigger", {{"source", "software"}}},
                  {"sinks", sinks}};
    write_site(site_file, root, io);
  }
  EnvMap env() const { return server_env(site_file, dir.path()); }
};

struct Reply {
  // Stays -1 when no HTTP answer came, so a lost connection cannot pass for a status code.
  int status = -1;
  std::string body;
  std::string type;
};

// Posts like Served::call but keeps the body as raw bytes and the content type. call() parses
// every body as JSON, which would lose a JPEG.
Reply raw_post(Served& s, const std::string& path, const std::string& body, const httplib::Headers& headers = {}) {
  httplib::Client c("127.0.0.1", s.port());
  c.set_connection_timeout(5);
  c.set_read_timeout(20);
  auto r = c.Post(path, headers, body, "application/json");
  if (!r) return {};
  return {r->status, r->body, r->get_header_value("Content-Type")};
}

TEST(SystemRoute, DeviceTurnsFromUnknownToCpuOnceABackboneIsOpen) {
  if (!test::debian_python("numpy,onnx")) GTEST_SKIP() << "needs /usr/bin/python3 with onnx (python3-onnx)";
  test::TempDir weights;
  fs::create_directories(weights / "patchcore");
  std::string out;
  // The generator's stderr is merged into its output, so a failing script shows its own message in
  // the assertion.
  ASSERT_EQ(test::run_command(std::string("/usr/bin/python3 ") + OSTRA_TOOLS_SOURCE_DIR + "/make_test_models.py " +
                                  (weights / "patchcore").string() + " 2>&1",
                              &out),
            0)
      << out;
  Site site(Json::array({Json{{"type", "record"}}}), Json::array({Json{{"type", "patchcore"}}}));
  EnvMap env = site.env();
  // The variable names the parent folder; the generated models lie in its patchcore subfolder.
  env["OSTRA_WEIGHTS_DIR"] = weights.path().string();
  // With port 0 the system picks a free port, which Served reads from the "serving on" line.
  // port() remains 0 when the child exits early or says nothing within 30 seconds, so the next
  // assertion is the start-up check.
  Served s({"--port", "0"}, env);
  ASSERT_GT(s.port(), 0) << s.output();

  const auto [st, before] = s.call("GET", "/system");
  ASSERT_EQ(st, 200) << before.dump() << s.output();
  EXPECT_EQ(before["onnx"]["device"], "unknown");
  EXPECT_EQ(before["onnx"]["provider"], "");
  // adjacent_find sees only neighbouring duplicates, so it proves the list free of repeats only
  // together with the sorted check before it.
  const auto build = before["onnx"]["build"].get<std::vector<std::string>>();
  EXPECT_TRUE(std::is_sorted(build.begin(), build.end()));
  EXPECT_EQ(std::adjacent_find(build.begin(), build.end()), build.end());
  // Before any run the four state keys are present but null. The whole object is compared, so a
  // key that is added or dropped fails here too.
  EXPECT_EQ(before["camera"], (Json{{"driver", "file"}, {"configured", true},
                         {"state", nullptr}, {"since", nullptr}, {"attempts", nullptr}, {"last_error", nullptr}}));
  EXPECT_EQ(before["sinks"], Json::array({"record"}));
  EXPECT_EQ(before["running"], false);
  EXPECT_EQ(before["about"]["product"], "ostra");

  // Teaching is what opens the backbone, and it may outlast call()'s default read timeout of 20
  // seconds, hence 120. An ASSERT, because the device checks below mean nothing if it failed.
  ASSERT_EQ(s.call("POST", "/api/products/bottle/teach", "", {}, 120).first, 200) << s.output();
  const Json after = s.call("GET", "/api/system").second;
  EXPECT_EQ(after["onnx"]["device"], "cpu");
  EXPECT_EQ(after["onnx"]["provider"], "CPUExecutionProvider");
  EXPECT_EQ(after["torch"], before["torch"]);  // probed once per process
}

TEST(SystemRoute, AnUnboundOnnxRuntimeIsTheGenericError) {
  Site site(Json::array());
  EnvMap env = site.env();
  // Nothing exists at this path, so the library cannot be loaded. The server must still come up,
  // and the failure shows only as a 500 with a "detail" when the status is asked for.
  env["OSTRA_ONNXRUNTIME_LIB"] = (site.dir / "missing/libonnxruntime.so.1").string();
  Served s({"--port", "0"}, env);
  ASSERT_GT(s.port(), 0) << s.output();
  const auto [st, body] = s.call("GET", "/system");
  EXPECT_EQ(st, 500);
  EXPECT_TRUE(body.contains("detail")) << body.dump();
}

TEST(IoHealth, EachSinkProbedWithItsOwnRecord) {
  // Port 0 again takes a free port, read back through port() after start(). This simulator has to
  // stay up until the health request is answered, whereas the second one is stopped before the
  // server starts.
  io::ModbusServerSim plc("127.0.0.1", 0, 1);
  plc.start();
  // A port nothing listens on: bind one, note it, close it.
  io::ModbusServerSim gone("127.0.0.1", 0, 1);
  gone.start();
  const int closed_port = gone.port();
  gone.stop();
  // Results are checked by index, so they must come back in this order. The unknown type
  // "nonsense" must not stop the server from starting; it is reported by the health route as one
  // failed entry beside the others.
  Site site(Json::array({Json{{"type", "plc_tcp"}, {"params", {{"port", plc.port()}, {"timeout_s", 0.5}}}},
                         Json{{"type", "plc_tcp"}, {"params", {{"port", closed_port}, {"timeout_s", 0.5}}}},
                         Json{{"type", "record"}}, Json{{"type", "dio"}}, Json{{"type", "nonsense"}}}));
  Served s({"--port", "0"}, site.env());
  ASSERT_GT(s.port(), 0) << s.output();
  const auto [st, health] = s.call("GET", "/api/io/health");
  ASSERT_EQ(st, 200) << health.dump() << s.output();
  EXPECT_EQ(health["camera"], (Json{{"driver", "file"}, {"configured", true}}));
  const Json& sinks = health["sinks"];
  ASSERT_EQ(sinks.size(), 5u) << sinks.dump();
  EXPECT_EQ(sinks[0]["type"], "plc_tcp");
  // "ok" sorts before "type", so this holds only while key order is kept, both when the server
  // writes the object and when the test parses it.
  EXPECT_EQ(sinks[0].begin().key(), "type");
  EXPECT_EQ(sinks[0]["ok"], true) << sinks[0].dump();
  EXPECT_EQ(sinks[1]["ok"], false);
  EXPECT_EQ(sinks[1]["connected"], false);
  // The history has no peer: healthy when the server can write it.
  EXPECT_EQ(sinks[2], (Json{{"type", "record"}, {"ok", true},
                            {"message", "history kept under " + (site.root / "products").string()}}));
  EXPECT_EQ(sinks[3]["type"], "dio");
  EXPECT_EQ(sinks[3]["ok"], true) << sinks[3].dump();
  EXPECT_EQ(sinks[4]["type"], "nonsense");
  EXPECT_EQ(sinks[4]["ok"], false);
  EXPECT_NE(sinks[4]["message"].get<std::string>().find("unknown sink type"), std::string::npos);
}

// A history that cannot be written is reported as such, not as a missing probe.
TEST(IoHealth, RecordSinkWhoseHistoryCannotBeWrittenIsNotOk) {
  Site site(Json::array({Json{{"type", "record"}}}));
  EnvMap env = site.env();
  const fs::path blocked = site.dir / "a-file";
  test::write_file(blocked, "not a folder");
  // server_env removed this variable; setting it here overrides the site file's artifacts folder.
  // Its parent is a regular file, so no folder can be created below it, even for a user whom
  // permission bits would not stop.
  env["OSTRA_ARTIFACTS_DIR"] = (blocked / "artifacts").string();
  Served s({"--port", "0"}, env);
  ASSERT_GT(s.port(), 0) << s.output();
  const Json sinks = s.call("GET", "/api/io/health").second["sinks"];
  ASSERT_EQ(sinks.size(), 1u) << sinks.dump();
  EXPECT_EQ(sinks[0]["ok"], false) << sinks[0].dump();
  EXPECT_EQ(sinks[0]["message"], blocked.string() + " is not a folder: the history cannot be written");
}

// Averages the absolute difference per channel and returns the largest of the three, so a shift of
// 20 grey levels gives 20. Both images need the same size and type, or absdiff throws.
double mean_abs_diff(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat d;
  cv::absdiff(a, b, d);
  const cv::Scalar m = cv::mean(d);
  return std::max({m[0], m[1], m[2]});
}

TEST(IoCapture, OneFrameFromTheNamedCameraOrTheSitesTheNextFileEachTimeAndNoneDuringARun) {
  Site site(Json::array({Json{{"type", "record"}}}));
  Served s({"--port", "0"}, site.env());
  ASSERT_GT(s.port(), 0) << s.output();
  std::vector<cv::Mat> files;
  for (int f = 1; f <= 3; ++f) files.push_back(cv::imread((site.frames / ("frame" + std::to_string(f) + ".png")).string()));
  ASSERT_GT(mean_abs_diff(files[0], files[1]), 10.0) << "the frames must differ for this test to mean anything";

  // The same folder replay named three ways (body, query, the site's camera): one set-up, so
  // each capture shows the next file, wrapping at the end; another set-up starts over.
  const std::string as_body = Json{{"driver", "file"}, {"params", {{"path", site.frames.string()}}}}.dump();
  const std::string as_query = "/api/io/capture?driver=file&path=" + site.frames.string();
  const std::string no_loop = Json{{"driver", "file"}, {"params", {{"path", site.frames.string()}, {"loop", false}}}}.dump();
  int n = 0;
  // The last column is an index into `files`, so 0 is frame1.png. Captures 1 to 3 walk 0, 1, 2
  // however the camera is named, and the fourth wraps to 0. The fifth expects 0 where a shared
  // position would give 1, which shows that "loop": false starts its own replay.
  for (const auto& [path, body, file] : std::vector<std::tuple<std::string, std::string, int>>{
           {"/io/capture", as_body, 0}, {as_query, "", 1}, {"/api/io/capture", "", 2}, {"/io/capture", as_body, 0},
           {"/io/capture", no_loop, 0}, {"/io/capture", no_loop, 1}}) {
    SCOPED_TRACE("capture " + std::to_string(++n) + ": " + path + " " + body);
    const Reply r = raw_post(s, path, body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.type, "image/jpeg");
    const cv::Mat got = cv::imdecode(std::vector<unsigned char>(r.body.begin(), r.body.end()), cv::IMREAD_COLOR);
    // Stops before the comparison if decoding failed, since an empty image has size 0 x 0.
    ASSERT_EQ(got.size(), files[file].size());
    // JPEG is lossy, so exact equality cannot be asked for. A limit of 3 still tells the frames
    // apart, as their ramps differ by at least 20 levels.
    EXPECT_LE(mean_abs_diff(got, files[file]), 3.0);
  }

  // An unknown driver and a missing folder are both faults in the request, so each answers 400
  // rather than a server error.
  const Reply unknown = raw_post(s, "/io/capture", R"({"driver": "nonsense"})");
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  const Reply no_path = raw_post(s, "/io/capture", R"({"driver": "file", "params": {"path": "/nonexistent/x"}})");
  EXPECT_EQ(no_path.status, 400) << no_path.body;

  // Must come after the captures above: from here the run holds the camera and a capture gets 409
  // until the run is stopped.
  ASSERT_EQ(s.call("POST", "/api/runtime/start", R"({"product_id": "bottle"})").first, 200);
  const Reply busy = raw_post(s, "/io/capture", as_body);
  EXPECT_EQ(busy.status, 409) << busy.body;
  EXPECT_NE(busy.body.find("in use by the run"), std::string::npos) << busy.body;
  EXPECT_EQ(s.call("GET", "/system").second["running"], true);
  s.call("POST", "/api/runtime/stop");
}

TEST(IoCapture, ADropFolderCameraFromARequestLeavesItsFilesAlone) {
  Site site(Json::array());
  Served s({"--port", "0"}, site.env());
  ASSERT_GT(s.port(), 0) << s.output();
  // "after": "delete" asks the camera to remove files it has taken. The capture must succeed and
  // still leave the folder untouched.
  const std::string body =
      Json{{"driver", "drop_folder"}, {"params", {{"path", site.frames.string()}, {"after", "delete"}, {"stable_ms", 0}}}}
          .dump();
  const Reply r = raw_post(s, "/io/capture", body);
  EXPECT_EQ(r.status, 200) << r.body;
  for (int f = 1; f <= 3; ++f) EXPECT_TRUE(fs::exists(site.frames / ("frame" + std::to_string(f) + ".png")));
}

TEST(SystemRoutes, AWrongTokenIs401OnEachAndCurlReadsStatus) {
  Site site(Json::array());
  EnvMap env = site.env();
  // server_env drops any inherited OSTRA_TOKEN, so the command line is the sole source of the
  // token here.
  Served s({"--port", "0", "--token", "sesame"}, env);
  ASSERT_GT(s.port(), 0) << s.output();
  const httplib::Headers wrong{{"Authorization", "Bearer nope"}};
  EXPECT_EQ(s.call("GET", "/system", "", wrong).first, 401);
  EXPECT_EQ(s.call("GET", "/io/health", "", wrong).first, 401);
  // Without a token set, an empty body would capture from the site's own camera, so the 401 comes
  // from the token check and not from a bad request.
  EXPECT_EQ(s.call("POST", "/io/capture", "", wrong).first, 401);

  // A peer that is not cpp-httplib.
  std::string out;
  const std::string url = "http://127.0.0.1:" + std::to_string(s.port()) + "/api/system";
  ASSERT_EQ(test::run_command("curl -s -m 20 -H 'Authorization: Bearer sesame' " + url, &out), 0) << out;
  const Json body = Json::parse(out, nullptr, false);
  // parse() is told not to throw and returns a discarded value on bad input, which is not an
  // object, so the raw text is printed instead.
  ASSERT_TRUE(body.is_object()) << out;
  EXPECT_EQ(body["about"]["product"], "ostra");
  // Without -f curl exits 0 even on a 401, so the status has to be read from its output. The body
  // is thrown away, leaving the three digits alone in `out`.
  ASSERT_EQ(test::run_command("curl -s -o /dev/null -w '%{http_code}' -m 20 " + url, &out), 0);
  EXPECT_EQ(out, "401");
}

}  // namespace
}  // namespace ostra::e2e

namespace ostra::e2e {
namespace {

TEST(IoDiagnose, ReportsForTheNamedCameraAndNoneDuringARun) {
  Site site(Json::array({Json{{"type", "record"}}}));
  EnvMap env = site.env();
  // Points at an empty folder, so a plug-in installed on the test machine cannot change the
  // harvester result below.
  env["OSTRA_GENICAM_PLUGIN"] = (site.dir / "no-plugin-here").string();
  fs::create_directories(site.dir / "no-plugin-here");
  Served s({"--port", "0", "--token", "sesame"}, env);
  ASSERT_GT(s.port(), 0) << s.output();
  const httplib::Headers auth{{"Authorization", "Bearer sesame"}};

  const std::string as_body = Json{{"driver", "file"}, {"params", {{"path", site.frames.string()}}}}.dump();
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/io/diagnose", as_body}, {"/api/io/diagnose?driver=file&path=" + site.frames.string(), ""}}) {
    const auto [st, report] = s.call("POST", path, body, auth);
    ASSERT_EQ(st, 200) << report.dump();
    EXPECT_EQ(report["driver"], "file");
    EXPECT_EQ(report["ok"], true) << report.dump();
    ASSERT_EQ(report["steps"].size(), 2u);
    EXPECT_EQ(report["steps"][0]["detail"], "file opened");
    // 128 is the width part_image draws, so the second step must have read a real frame.
    EXPECT_EQ(report["steps"][1]["data"]["width"], 128);
  }

  // Without the GenICam plug-in only the dependency step runs.
  const auto [hst, harvester] = s.call("POST", "/io/diagnose", R"({"driver": "harvester"})", auth);
  // A diagnosis that finds a problem is still a successful request: the status is 200 and the
  // obstacle is named in the report.
  ASSERT_EQ(hst, 200) << harvester.dump();
  ASSERT_EQ(harvester["steps"].size(), 1u);
  EXPECT_EQ(harvester["blocked_at"], "dependency");
  EXPECT_NE(harvester["hint"].get<std::string>().find("scripts/setup"), std::string::npos);

  EXPECT_EQ(s.call("POST", "/io/diagnose", R"({"driver": "nonsense"})", auth).first, 400);
  EXPECT_EQ(s.call("POST", "/io/diagnose", as_body, {{"Authorization", "Bearer nope"}}).first, 401);
  // Kept last because a running inspection turns the same diagnosis that gave 200 above into a
  // 409.
  ASSERT_EQ(s.call("POST", "/api/runtime/start", R"({"product_id": "bottle"})", auth).first, 200);
  const auto [bst, busy] = s.call("POST", "/io/diagnose", as_body, auth);
  EXPECT_EQ(bst, 409) << busy.dump();
  s.call("POST", "/api/runtime/stop", "", auth);
}

}  // namespace
}  // namespace ostra::e2e
