// Alarms kept by the server, seen through a real `ostra serve` child on loopback with a token:
// the run status lists them for every client alike, acknowledging is a request, and a PLC
// that stops answering mid-run is named in the start's warnings, its alarm and the history.
#include <gtest/gtest.h>

#include "e2e/served.h"
#include "ostra/io/sink/modbus_sim.h"

namespace ostra::e2e {
namespace {

constexpr const char* kToken = "shift-token";

struct AlarmLine {
  test::TempDir dir;
  fs::path root = dir / "artifacts";
  fs::path frames = dir / "frames";
  fs::path site_file = dir / "config/site.yaml";
  httplib::Headers auth{{"Authorization", std::string("Bearer ") + kToken}};

  // Product "bottle" with an untaught anomaly module (every part ERROR, and a start warning),
  // a replay camera, the history sink first and then the PLC at `plc_port`.
  explicit AlarmLine(int plc_port) {
    test::write_file(root / "products/bottle/product.json", Json{{"modules", {"anomaly"}}}.dump());
    fs::create_directories(frames);
    cv::imwrite((frames / "frame01.png").string(), part_image(0, false));
    const Json io{{"camera", {{"driver", "file"}, {"params", {{"path", frames.string()}}}}},
                  {"trigger", {{"source", "software"}}},
                  {"sinks", Json::array({Json{{"type", "record"}},
                                         Json{{"type", "plc_tcp"},
                                              {"params", {{"host", "127.0.0.1"}, {"port", plc_port}, {"timeout_s", 0.3}}}}})}};
    write_site(site_file, root, io);
  }

  EnvMap env() const {
    EnvMap e = server_env(site_file, dir.path());
    e["OSTRA_TOKEN"] = kToken;
    return e;
  }
};

Json status_of(Served& s, const httplib::Headers& auth) { return s.call("GET", "/api/runtime/status", "", auth).second; }

const Json* find_kind(const Json& list, const std::string& kind) {
  for (const auto& a : list)
    if (a["kind"] == kind) return &a;
  return nullptr;
}

void trigger(Served& s, const httplib::Headers& auth, int n) {
  for (int i = 1; i <= n; ++i) {
    const long long before = status_of(s, auth)["inspected"].get<long long>();
    ASSERT_EQ(s.call("POST", "/runtime/trigger", "{}", auth).first, 200);
    ASSERT_TRUE(test::wait_until(
        [&] {
          const Json st = status_of(s, auth);
          return st["inspected"].get<long long>() > before && st["recorded"].get<long long>() > before;
        },
        std::chrono::seconds(20)));
  }
}

TEST(AlarmsEndToEnd, EveryClientSeesTheSameAlarmsAndAcknowledgesByRequest) {
  int dead = 0;
  {
    io::ModbusServerSim gone("127.0.0.1", 0, 1);
    gone.start();
    dead = gone.port();
  }
  AlarmLine line(dead);
  Served s({"--port", "0"}, line.env());
  ASSERT_GT(s.port(), 0) << s.output();
  const auto& auth = line.auth;

  const auto [sst, started] = s.call("POST", "/api/runtime/start", R"({"product_id": "bottle"})", auth);
  ASSERT_EQ(sst, 200) << started.dump();
  ASSERT_EQ(started["warnings"].size(), 2u) << started.dump();
  EXPECT_EQ(started["warnings"][0], "anomaly: not taught - every part will be ERROR");
  EXPECT_NE(started["warnings"][1].get<std::string>().find("127.0.0.1:" + std::to_string(dead) + " cannot be reached"),
            std::string::npos);
  trigger(s, auth, 5);
  const Json st = status_of(s, auth);
  EXPECT_EQ(st["warnings"], started["warnings"]);
  EXPECT_EQ(st["errors_in_row"], 5);
  EXPECT_EQ(st["yield"], 0.0);
  const Json* row = find_kind(st["alarms"], "errors_in_row");
  const Json* sink = find_kind(st["alarms"], "sink_failing");
  ASSERT_TRUE(row && sink) << st["alarms"].dump();
  EXPECT_EQ((*sink)["sink"], (Json{{"type", "plc_tcp"}, {"address", "127.0.0.1:" + std::to_string(dead)}}));
  const auto row_id = (*row)["id"].get<long long>();

  // The history sink stands before the PLC sink, yet its lines name the PLC that missed them.
  const Json logs = s.call("GET", "/api/products/bottle/logs?limit=10", "", auth).second;
  ASSERT_EQ(logs.size(), 5u) << logs.dump();
  for (const auto& r : logs) EXPECT_EQ(r["undelivered"][0]["sink"], "plc_tcp") << r.dump();

  const std::string ack = "/api/runtime/alarms/" + std::to_string(row_id) + "/ack";
  EXPECT_EQ(s.call("POST", ack, "").first, 401);  // like every other request, it needs the token
  const auto [ast, acked] = s.call("POST", ack, "", auth);
  ASSERT_EQ(ast, 200) << acked.dump();
  EXPECT_EQ(find_kind(acked["alarms"], "errors_in_row"), nullptr);
  ASSERT_NE(find_kind(acked["alarm_history"], "errors_in_row"), nullptr);
  EXPECT_EQ((*find_kind(acked["alarm_history"], "errors_in_row"))["acknowledged"], true);
  // Any other client's next poll sees it, with or without the /api prefix.
  const Json later = s.call("GET", "/runtime/status", "", auth).second;
  EXPECT_EQ(later["alarms"], acked["alarms"]);
  EXPECT_EQ(later["alarm_history"], acked["alarm_history"]);
  EXPECT_EQ(s.call("POST", "/runtime/alarms/" + std::to_string(row_id) + "/ack", "", auth).first, 200);
  const auto [nst, unknown] = s.call("POST", "/api/runtime/alarms/9999/ack", "", auth);
  EXPECT_EQ(nst, 404);
  EXPECT_TRUE(unknown["detail"].is_string()) << unknown.dump();
  EXPECT_EQ(s.call("POST", "/api/runtime/alarms/x1/ack", "", auth).first, 404);

  EXPECT_EQ(s.call("POST", "/api/runtime/stop", "", auth).second["status"], "stopped");
  // After the run the alarms still wait for their acknowledgement, no longer active.
  const Json ended = status_of(s, auth);
  const Json* after = find_kind(ended["alarms"], "sink_failing");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ((*after)["active"], false);
  EXPECT_EQ(s.stop(), 0) << s.output();
}

}  // namespace
}  // namespace ostra::e2e
