// The dashboard's I/O routes on a real server on 127.0.0.1: the site's io section read and
// saved, a sink's connection probe and a coil pulse against the fake PLC on loopback.
#include <gtest/gtest.h>

#include "engine/routes_fixture.h"
#include "io/sink/plc_fixture.h"
#include "ostra/config/config.h"

namespace ostra::api {
namespace {

namespace fs = std::filesystem;

class IoRoutesTest : public test::RoutesFixture {
 protected:
  Json saved_io() { return load_config().io; }
};

// The page saves one section at a time: what it does not send, and the keys of a section it
// does not show, stay as they were.
TEST_F(IoRoutesTest, SectionsAreMergedIntoTheSiteFile) {
  serve();
  const Json site = line.site_io();
  EXPECT_EQ(call("GET", "/api/io").second, site);

  const Json trigger{{"source", "coil_trigger"}, {"params", {{"host", "127.0.0.1"}, {"port", 1502}, {"coil", 3}}}};
  const auto [st, body] = call("PUT", "/api/io", Json{{"trigger", trigger}}.dump());
  ASSERT_EQ(st, 200) << body.dump();
  EXPECT_EQ(body["status"], "saved");
  EXPECT_EQ(body["path"], site_file.string());
  Json expected = site;
  expected["trigger"] = trigger;
  EXPECT_EQ(body["io"], expected);
  EXPECT_EQ(saved_io(), expected);
  EXPECT_EQ(call("GET", "/io").second, expected);

  // A key inside a section: the camera keeps its path, gains loop, then loses it again (null).
  ASSERT_EQ(call("PUT", "/io", R"({"camera": {"params": {"loop": true}}})").first, 200);
  EXPECT_EQ(saved_io()["camera"], (Json{{"driver", "file"}, {"params", {{"path", line.frames.string()}, {"loop", true}}}}));
  ASSERT_EQ(call("PUT", "/io", R"({"camera": {"params": {"loop": null}}})").first, 200);
  EXPECT_EQ(saved_io()["camera"], site["camera"]);
  // A list is replaced whole.
  const Json sinks = Json::array({Json{{"type", "record"}}, Json{{"type", "dio"}}});
  ASSERT_EQ(call("PUT", "/io", Json{{"sinks", sinks}}.dump()).first, 200);
  EXPECT_EQ(saved_io()["sinks"], sinks);
  EXPECT_EQ(saved_io()["trigger"], trigger);
  // The engine starts its next run with the saved section.
  EXPECT_EQ(ctx.engine()->config()->io["sinks"], sinks);
}

// A site file a person wrote: a dashboard save changes the io section's text only; the comments
// and the other sections come back byte for byte.
TEST_F(IoRoutesTest, ASaveKeepsTheCommentsAndOtherSectionsOfTheSiteFile) {
  serve();
  const std::string head = "# Line 3. Call Kim (ext. 214) before changing the PLC addresses.\n"
                           "site:\n  artifacts_dir: \"" + line.root.string() + "\"   # the data disk\n\n";
  const std::string tail = "\n# VAZUD assets, set by ostra models link\nvazud:\n  python: /usr/bin/python3\n";
  test::write_file(site_file, head + "io:\n  # the camera of station 2\n  " + "camera: " +
                                  line.site_io()["camera"].dump() + "\n" + tail);
  const auto [st, body] = call("PUT", "/io", R"({"trigger": {"source": "software"}})");
  ASSERT_EQ(st, 200) << body.dump();
  const std::string text = test::read_file(site_file);
  EXPECT_EQ(text.substr(0, head.size()), head) << text;
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  EXPECT_EQ(saved_io()["trigger"], (Json{{"source", "software"}}));
  EXPECT_EQ(saved_io()["camera"], line.site_io()["camera"]);
}

// A section that does not build, or a save during a run, leaves the site file as it was.
TEST_F(IoRoutesTest, RefusedSavesLeaveTheSiteFileUnchanged) {
  serve();
  const std::string before = test::read_file(site_file);
  struct Case {
    std::string body;
    int status;
    const char* detail;
  };
  const Case cases[] = {
      {R"({"camera": {"driver": "nope"}})", 400, "unknown camera driver 'nope'"},
      {R"({"camera": {"params": "x"}})", 400, ""},
      {R"({"trigger": {"source": "hardware"}})", 400, "needs a camera with a trigger input"},
      {R"({"trigger": {"source": "psychic"}})", 400, "unknown trigger source 'psychic'"},
      {R"({"sinks": {"type": "record"}})", 400, "must be a list"},
      {R"({"sinks": [{"type": "fax"}]})", 400, "unknown sink type 'fax'"},
      {R"({"sinks": ["record"]})", 400, ""},
      {R"({"cameras": {}})", 400, "unknown I/O section 'cameras'"},
      {R"([{"camera": {}}])", 400, "JSON object"},
      {"", 400, "JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto [st, body] = call("PUT", "/io", c.body);
    EXPECT_EQ(st, c.status) << body.dump();
    EXPECT_NE(body["detail"].get<std::string>().find(c.detail), std::string::npos) << body.dump();
  }
  ASSERT_EQ(call("POST", "/api/runtime/start", R"({"product_id": "widget"})").first, 200);
  const auto [st, body] = call("PUT", "/io", R"({"trigger": {"source": "software"}})");
  EXPECT_EQ(st, 409);
  EXPECT_NE(body["detail"].get<std::string>().find("a run is active"), std::string::npos) << body.dump();
  EXPECT_EQ(test::read_file(site_file), before);
}

// Values that Capture or Start would refuse, or that could never reach a PLC, are refused on
// Save with the setting's path as "key"; the site file stays as it was.
TEST_F(IoRoutesTest, ValuesThatCannotWorkAreRefusedOnSave) {
  serve();
  const std::string before = test::read_file(site_file);
  const auto plc = [](const Json& params) {
    return Json{{"sinks", Json::array({Json{{"type", "record"}}, Json{{"type", "plc_tcp"}, {"params", params}}})}}.dump();
  };
  const auto coil = [](const Json& params) { return Json{{"trigger", {{"source", "coil_trigger"}, {"params", params}}}}.dump(); };
  struct Case {
    std::string body, key, detail;
  };
  const Case cases[] = {
      {Json{{"camera", {{"driver", "file"}, {"params", {{"path", (line.dir / "gone").string()}}}}}}.dump(),
       "camera.params.path", "does not exist - create it or fix the path"},
      {R"({"camera": {"driver": "drop_folder", "params": {"path": ""}}})", "camera.params.path", "needs the folder"},
      // Under the service, a folder in a home is hidden: the refusal says why it may not be seen.
      {R"({"camera": {"driver": "file", "params": {"path": "/home/nobody-here/frames"}}})", "camera.params.path",
       "does not exist - create it or fix the path (the ostra service cannot see /home, /root or /run/user"},
      {plc({{"host", "127.0.0.1"}, {"port", 99999}}), "sinks[1].params.port", "from 1 to 65535, not 99999"},
      {plc({{"host", "127.0.0.1"}, {"verdict_register", 70000}}), "sinks[1].params.verdict_register", "from 0 to 65535"},
      {plc({{"host", "127.0.0.1"}, {"heartbeat_register", -1}}), "sinks[1].params.heartbeat_register", "not -1"},
      {plc({{"host", "not a host!!"}}), "sinks[1].params.host", "'not a host!!' is not a host name or address"},
      {plc({{"host", "999.1.2.3"}}), "sinks[1].params.host", "is not a host"},
      {coil({{"host", "plc-7.line"}, {"port", 0}}), "trigger.params.port", "from 1 to 65535"},
      {coil({{"host", "plc-7.line"}, {"coil", 1.5}}), "trigger.params.coil", "whole number"},
      // Whole numbers are written in decimal: neither an exponent, a fraction nor hex passes.
      {plc({{"host", "127.0.0.1"}, {"port", 1e3}}), "sinks[1].params.port", "whole number from 1 to 65535, not 1000.0"},
      {plc({{"host", "127.0.0.1"}, {"port", "0x1F6"}}), "sinks[1].params.port", "not \"0x1F6\""},
      {plc({{"host", "127.0.0.1"}, {"score_register", "1e2"}}), "sinks[1].params.score_register", "not \"1e2\""},
      {coil({{"host", "plc-7.line"}, {"unit_id", 2.0}}), "trigger.params.unit_id", "whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto [st, body] = call("PUT", "/io", c.body);
    EXPECT_EQ(st, 400) << body.dump();
    EXPECT_EQ(body["key"], c.key) << body.dump();
    EXPECT_NE(body["detail"].get<std::string>().find(c.detail), std::string::npos) << body.dump();
  }
  EXPECT_EQ(test::read_file(site_file), before);
  // Names and addresses that can reach a PLC pass.
  for (const char* host : {"192.168.0.10", "plc-7.line", "::1", "localhost"})
    EXPECT_EQ(call("PUT", "/io", plc({{"host", host}, {"port", 502}, {"heartbeat_register", 110}})).first, 200) << host;
}

TEST_F(IoRoutesTest, SinkTestProbesTheSinkItIsGiven) {
  io::test::RecordingPlc plc;
  const int nobody = io::test::closed_port();
  serve();
  auto plc_sink = [](int port) {
    return Json{{"type", "plc_tcp"}, {"params", {{"host", "127.0.0.1"}, {"port", port}, {"timeout_s", 1.0}}}}.dump();
  };
  auto [st, body] = call("POST", "/api/io/sink-test", plc_sink(plc.port()));
  ASSERT_EQ(st, 200) << body.dump();
  EXPECT_EQ(body.begin().key(), "type");
  EXPECT_EQ(body["type"], "plc_tcp");
  EXPECT_EQ(body["ok"], true) << body.dump();
  body = call("POST", "/io/sink-test", plc_sink(nobody)).second;
  EXPECT_EQ(body["ok"], false) << body.dump();
  body = call("POST", "/io/sink-test", R"({"type": "record"})").second;
  EXPECT_EQ(body, (Json{{"type", "record"}, {"ok", false}, {"message", "no connection probe for this sink type"}}));
  EXPECT_EQ(call("POST", "/io/sink-test", R"({"type": "fax"})").first, 400);
  EXPECT_EQ(call("POST", "/io/sink-test", "").first, 400);
}

// The pulse reaches the fake PLC as on, then off; values out of range reach nothing.
TEST_F(IoRoutesTest, CoilToggleSwitchesTheCoilOnAndOff) {
  io::test::RecordingPlc plc;
  std::vector<bool> states;  // the coil as each write finds it
  plc.set_fault([&](const io::SimRequest& r) {
    states.push_back(plc.sim().get_coil(r.address).value_or(false));
    return io::SimAction::reply;
  });
  const int nobody = io::test::closed_port();
  serve();
  auto request = [&](Json changes) {
    Json r{{"host", "127.0.0.1"}, {"port", plc.port()}, {"unit", 1}, {"coil", 7}, {"hold_ms", 20}};
    for (const auto& [k, v] : changes.items()) {
      if (v.is_null()) r.erase(k);
      else r[k] = v;
    }
    return r.dump();
  };
  const auto [st, body] = call("POST", "/api/io/coil-toggle", request(Json::object()));
  ASSERT_EQ(st, 200) << body.dump();
  EXPECT_EQ(body["status"], "pulsed");
  EXPECT_EQ(plc.seen(), (std::vector<std::pair<int, int>>{{5, 7}, {5, 7}}));
  EXPECT_EQ(states, (std::vector<bool>{false, true}));
  EXPECT_EQ(plc.sim().get_coil(7), false);

  plc.clear();
  const std::pair<Json, const char*> refused[] = {
      {{{"hold_ms", 9}}, "'hold_ms' must be a whole number from 10-5000"},
      {{{"hold_ms", 5001}}, "'hold_ms'"},
      {{{"hold_ms", 20.5}}, "'hold_ms'"},
      {{{"hold_ms", "20"}}, "'hold_ms'"},
      {{{"port", 0}}, "'port' must be a whole number from 1-65535"},
      {{{"port", 65536}}, "'port'"},
      {{{"unit", 256}}, "'unit'"},
      {{{"unit", -1}}, "'unit'"},
      {{{"coil", 65536}}, "'coil'"},
      {{{"coil", true}}, "'coil'"},
      {{{"coil", nullptr}}, "'coil' is required"},
      {{{"host", ""}}, "'host' must be a name or an address"},
      {{{"host", "plc one"}}, "'host' must be a name or an address"},
      {{{"host", nullptr}}, "'host' is required"},
      {{{"pulses", 2}}, "unknown key 'pulses'"},
  };
  for (const auto& [changes, detail] : refused) {
    SCOPED_TRACE(changes.dump());
    const auto [rst, rbody] = call("POST", "/io/coil-toggle", request(changes));
    EXPECT_EQ(rst, 400) << rbody.dump();
    EXPECT_NE(rbody["detail"].get<std::string>().find(detail), std::string::npos) << rbody.dump();
  }
  EXPECT_TRUE(plc.seen().empty());

  const auto [ust, ubody] = call("POST", "/io/coil-toggle", request({{"port", nobody}}));
  EXPECT_EQ(ust, 503) << ubody.dump();
  EXPECT_NE(ubody["detail"].get<std::string>().find("cannot reach the PLC"), std::string::npos) << ubody.dump();
}

// The guards stand in front of the I/O routes: a wrong token before the body is read, a
// cross-site request, a foreign Host.
TEST_F(IoRoutesTest, GuardsStandInFrontOfEveryIoRoute) {
  serve("s3cret");
  for (const char* head : {"GET /io", "PUT /api/io", "POST /io/sink-test", "POST /api/io/coil-toggle"}) {
    SCOPED_TRACE(head);
    const std::string answer = exchange(std::string(head) +
                                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer wrong\r\n"
                                        "Content-Length: 1073741824\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer.substr(0, 300);
  }
  const std::string before = test::read_file(site_file);
  const httplib::Headers token{{"Authorization", "Bearer s3cret"}};
  auto with = [&](httplib::Headers h) {
    h.insert(token.begin(), token.end());
    return h;
  };
  EXPECT_EQ(call("PUT", "/io", R"({"trigger": {"source": "software"}})", with({{"Origin", "http://evil.example"}})).first, 403);
  EXPECT_EQ(call("POST", "/io/coil-toggle", "{}", with({{"Sec-Fetch-Site", "cross-site"}})).first, 403);
  EXPECT_EQ(call("GET", "/io", "", with({{"Host", "evil.example"}})).first, 403);
  EXPECT_EQ(test::read_file(site_file), before);
  EXPECT_EQ(call("PUT", "/io", R"({"trigger": {"source": "software"}})",
                 with({{"Origin", "http://127.0.0.1:" + std::to_string(port)}})).first, 200);
  EXPECT_EQ(call("GET", "/io", "", token).first, 200);
}

}  // namespace
}  // namespace ostra::api

namespace ostra::api {
namespace {

// The camera's free-form settings are checked against what its driver publishes: an unknown
// key, a text where a number belongs, a value out of range or a number typed as 1e3 is refused
// naming camera.params.<key>, and the site file stays as it was.
TEST_F(IoRoutesTest, CameraSettingsAreCheckedAgainstTheirDriver) {
  serve();
  const fs::path drop = line.dir / "drop";
  fs::create_directories(drop);
  const std::string before = test::read_file(site_file);
  const auto camera = [&](const char* driver, const Json& params) {
    Json p = params;
    if (std::string(driver) == "drop_folder") p["path"] = drop.string();
    return Json{{"camera", {{"driver", driver}, {"params", p}}}}.dump();
  };
  struct Case {
    std::string body, key, detail;
  };
  const Case cases[] = {
      {camera("drop_folder", {{"timeout_s", -5}}), "camera.params.timeout_s", "from 0.001 to 600, not -5"},
      {camera("drop_folder", {{"timeout_s", "abc"}}), "camera.params.timeout_s", "a finite number"},
      {camera("drop_folder", {{"timeout_s", 1e9}}), "camera.params.timeout_s", "not 1000000000.0"},
      {camera("drop_folder", {{"max_queue", -1}}), "camera.params.max_queue", "whole number from 1 to 10000, not -1"},
      {camera("drop_folder", {{"max_queue", 0}}), "camera.params.max_queue", "not 0"},
      {camera("drop_folder", {{"max_queue", 1e3}}), "camera.params.max_queue", "whole number"},
      {camera("drop_folder", {{"after", "shred"}}), "camera.params.after", "\"move\", \"delete\" or \"keep\""},
      {camera("drop_folder", {{"bogus_setting", 1}}), "camera.params.bogus_setting",
       "the drop_folder camera has no setting 'bogus_setting' (its settings: path, after,"},
      {camera("file", {{"path", line.frames.string()}, {"loop", "yes"}}), "camera.params.loop", "true or false"},
      {camera("opencv", {{"device_index", "cam0"}}), "camera.params.device_index", "whole number"},
      {camera("harvester", {{"exposure_us", "fast"}}), "camera.params.exposure_us", "a finite number"},
      {camera("harvester", {{"features", "ExposureAuto=Off"}}), "camera.params.features", "a map"},
      {R"({"camera": {"lost_after_errors": 0}})", "camera.lost_after_errors", "from 1 to 1000000, not 0"},
      {R"({"camera": {"lost_after_errors": 3.0}})", "camera.lost_after_errors", "whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto [st, body] = call("PUT", "/io", c.body);
    EXPECT_EQ(st, 400) << body.dump();
    EXPECT_EQ(body["key"], c.key) << body.dump();
    EXPECT_NE(body["detail"].get<std::string>().find(c.detail), std::string::npos) << body.dump();
  }
  EXPECT_EQ(test::read_file(site_file), before);
  // The forms the drivers take pass: a stream address or digit text as the device, one suffix.
  for (const std::string& ok :
       {camera("drop_folder", {{"timeout_s", 0.5}, {"max_queue", 8}, {"after", "keep"}, {"extensions", ".png"}}),
        camera("opencv", {{"device_index", "rtsp://10.0.0.5/stream"}}), camera("opencv", {{"device_index", "2"}}),
        camera("harvester", {{"serial", "S123"}, {"features", {{"ExposureAuto", "Off"}}}, {"gain", -3}})})
    EXPECT_EQ(call("PUT", "/io", ok).first, 200) << ok;
  // Each change of driver left the earlier driver's settings behind.
  EXPECT_EQ(saved_io()["camera"]["params"],
            (Json{{"serial", "S123"}, {"features", {{"ExposureAuto", "Off"}}}, {"gain", -3}}));
}

// Each driver's settings are published like the modules' (GET /modules), with what the Save
// check uses: the page can check a value before it sends it.
TEST_F(IoRoutesTest, DriversPublishTheirSettings) {
  serve();
  const auto [st, body] = call("GET", "/api/io/drivers");
  ASSERT_EQ(st, 200) << body.dump();
  EXPECT_EQ(body["cameras"], (Json{"file", "drop_folder", "opencv", "harvester"}));
  for (const auto& driver : body["cameras"]) {
    const Json& settings = body["settings"][driver.get<std::string>()];
    ASSERT_FALSE(settings.empty()) << driver;
    for (const auto& s : settings) {
      SCOPED_TRACE(s.dump());
      for (const char* field : {"name", "type", "default", "help"}) EXPECT_TRUE(s.contains(field));
      EXPECT_FALSE(s["help"].get<std::string>().empty());
    }
  }
  const Json& timeout = body["settings"]["drop_folder"].back();
  EXPECT_EQ(timeout, (Json{{"name", "timeout_s"}, {"type", "number"}, {"default", 5.0}, {"min", 0.001}, {"max", 600.0},
                           {"help", "how long a trigger waits for its image (s)"}}));
  EXPECT_EQ(call("GET", "/io/drivers").second, body);
}

}  // namespace
}  // namespace ostra::api
