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
      {plc({{"host", "127.0.0.1"}, {"port", 99999}}), "sinks[1].params.port", "from 1 to 65535, not 99999"},
      {plc({{"host", "127.0.0.1"}, {"verdict_register", 70000}}), "sinks[1].params.verdict_register", "from 0 to 65535"},
      {plc({{"host", "127.0.0.1"}, {"heartbeat_register", -1}}), "sinks[1].params.heartbeat_register", "not -1"},
      {plc({{"host", "not a host!!"}}), "sinks[1].params.host", "'not a host!!' is not a host name or address"},
      {plc({{"host", "999.1.2.3"}}), "sinks[1].params.host", "is not a host"},
      {coil({{"host", "plc-7.line"}, {"port", 0}}), "trigger.params.port", "from 1 to 65535"},
      {coil({{"host", "plc-7.line"}, {"coil", 1.5}}), "trigger.params.coil", "whole number"},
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
