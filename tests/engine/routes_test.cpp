// The HTTP routes and guards on a real server on 127.0.0.1, driven by cpp-httplib's client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "engine/routes_fixture.h"
#include "io/sink/plc_fixture.h"
#include "ostra/api/routes.h"
#include "ostra/api/server.h"
#include "ostra/app_services.h"
#include "ostra/core/logging.h"
#include "ostra/management/result_log.h"

namespace ostra::api {
namespace {

namespace fs = std::filesystem;

using RoutesTest = test::RoutesFixture;

TEST_F(RoutesTest, ARunIsDrivenOverHttpAtRootAndUnderApi) {
  serve();
  EXPECT_EQ(call("GET", "/health").second["status"], "ok");
  EXPECT_EQ(call("GET", "/api/products").second, (Json{{"products", {"widget"}}}));
  auto [st, body] = call("POST", "/api/runtime/start", R"({"product_id": "widget"})");
  ASSERT_EQ(st, 200) << body.dump();
  EXPECT_EQ(body["status"], "started");
  EXPECT_EQ(call("POST", "/runtime/trigger", R"({"source": "test"})"), (std::pair<int, Json>{200, {{"status", "triggered"}}}));
  EXPECT_EQ(call("POST", "/api/runtime/trigger").first, 200);  // an empty body is empty metadata
  ASSERT_TRUE(test::wait_inspected(*ctx.engine(), 2));
  const Json status = call("GET", "/runtime/status").second;
  EXPECT_EQ(status["verdicts"], (Json{{"OK", 1}, {"NG", 1}, {"ERROR", 0}}));
  EXPECT_TRUE(call("GET", "/api/health").second["running"].get<bool>());
  EXPECT_EQ(call("POST", "/api/runtime/stop").second["status"], "stopped");
  EXPECT_EQ(call("POST", "/runtime/stop").second["status"], "not running");

  const Json logs = call("GET", "/api/products/widget/logs").second;
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]["verdict"], "NG");  // newest first
  EXPECT_EQ(call("GET", "/products/widget/logs?limit=1").second.size(), 1u);
  const double ts = logs[0]["ts"].get<double>();
  // Shortest exact text of each time, so the window edges are the stored times themselves.
  EXPECT_EQ(call("GET", "/products/widget/logs?since=" + Json(ts).dump()).second.size(), 1u);
  EXPECT_EQ(call("GET", "/products/widget/logs?since=" + Json(ts + 1).dump()).second.size(), 0u);
  EXPECT_EQ(call("GET", "/products/widget/logs?until=" + logs[1]["ts"].dump()).second.size(), 0u);
  EXPECT_EQ(call("GET", "/products/widget/logs?until=" + logs[0]["ts"].dump()).second.size(), 1u);
}

// The live frame is the newest result's, at both prefixes: each new frame replaces the one
// the live view was shown before (the encoding kept for the windows is of that frame only).
TEST_F(RoutesTest, TheLiveFrameIsTheNewestResultsFrame) {
  serve();
  EXPECT_EQ(call("GET", "/runtime/frame").first, 404);  // no run yet
  ASSERT_EQ(call("POST", "/api/runtime/start", R"({"product_id": "widget"})").first, 200);
  EXPECT_EQ(call("GET", "/runtime/frame").first, 404);  // no result yet
  // The replay folder's frames are a dark (10) and a bright (250) one, in turn.
  for (const double level : {10.0, 250.0, 10.0}) {
    SCOPED_TRACE(level);
    const long long before = ctx.engine()->status()["inspected"].get<long long>();
    ASSERT_EQ(call("POST", "/runtime/trigger").first, 200);
    ASSERT_TRUE(test::wait_inspected(*ctx.engine(), before + 1));
    std::string jpeg;
    for (const char* path : {"/runtime/frame", "/api/runtime/frame", "/runtime/frame"}) {
      auto r = send("GET", path);
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200);
      EXPECT_EQ(r->get_header_value("Content-Type"), "image/jpeg");
      EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
      if (jpeg.empty()) jpeg = r->body;
      EXPECT_EQ(r->body, jpeg) << path;
    }
    const cv::Mat shown = cv::imdecode(std::vector<unsigned char>(jpeg.begin(), jpeg.end()), cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.size(), cv::Size(32, 24));
    EXPECT_NEAR(cv::mean(shown)[0], level, 3.0);
  }
  EXPECT_EQ(call("POST", "/runtime/stop").first, 200);
  EXPECT_EQ(send("GET", "/runtime/frame")->status, 200);  // the last run's newest frame stays shown
}

// History answers of every size are the stored records, newest first: a short one (sent whole)
// and a long one (streamed, several pieces) alike.
TEST_F(RoutesTest, HistoryAnswersOfEverySizeAreTheStoredRecords) {
  serve();
  const fs::path logs = line.root / "products/widget/logs";
  fs::create_directories(logs);
  std::string lines;
  for (int i = 0; i < 1500; ++i)  // about 200 bytes each: 300 KB in all
    lines += Json{{"ts", 1000.0 + i}, {"frame_id", i}, {"verdict", i % 7 ? "OK" : "NG"},
                  {"details", {{"note", std::string(120, static_cast<char>('a' + i % 26))}}}}
                 .dump() +
             "\n";
  test::write_file(logs / management::RESULTS_FILENAME, lines);
  const auto log = ctx.result_log();
  struct Case {
    std::string query;
    int limit;
    std::optional<double> since;
    bool streamed;
  };
  for (const Case& c : std::vector<Case>{{"limit=5", 5, {}, false},
                                         {"since=2495&limit=50", 50, 2495.0, false},
                                         {"limit=60", 60, {}, false},      // past the first few KiB
                                         {"limit=250", 250, {}, false},    // about one piece
                                         {"limit=1500", 1500, {}, true},   // several pieces
                                         {"since=2400&limit=1000", 1000, 2400.0, false}}) {
    SCOPED_TRACE(c.query);
    auto r = send("GET", "/api/products/widget/logs?" + c.query);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    const Json got = Json::parse(r->body, nullptr, false);
    ASSERT_TRUE(got.is_array()) << r->body.substr(0, 200);
    EXPECT_EQ(got, Json(log->tail("widget", c.limit, c.since)));
    EXPECT_EQ(r->has_header("Content-Length"), !c.streamed);
  }
}

// The camera listing at both prefixes; during a run the devices are not enumerated.
TEST_F(RoutesTest, CameraListingSkipsEnumerationDuringARun) {
  test::ScopedEnv no_producers("GENICAM_GENTL64_PATH", std::nullopt);
  serve();
  for (const char* path : {"/io/cameras", "/api/io/cameras"}) {
    const auto [st, body] = call("GET", path);
    ASSERT_EQ(st, 200) << body.dump();
    EXPECT_EQ(body["summary"]["count"], 0);
    EXPECT_EQ(body["devices"], (Json{{"devices", Json::array()},
                                     {"available", false},
                                     {"reason", "no GenTL producer (.cti) found - install the camera vendor SDK"}}));
  }
  ASSERT_EQ(call("POST", "/api/runtime/start", R"({"product_id": "widget"})").first, 200);
  const Json during = call("GET", "/api/io/cameras").second;
  EXPECT_EQ(during["devices"]["devices"], Json::array());
  EXPECT_EQ(during["devices"]["available"], false);
  EXPECT_NE(during["devices"]["reason"].get<std::string>().find("a run is active"), std::string::npos);
  EXPECT_EQ(during["summary"]["count"], 0);
}

TEST_F(RoutesTest, ErrorsAnswerWithStatusAndDetail) {
  serve();
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    int status;
    const char* detail;
  };
  const Case cases[] = {
      {"POST", "/runtime/trigger", "{}", 409, "no run is active"},
      {"POST", "/api/runtime/start", R"({"product_id": "ghost"})", 404, "no such product: ghost"},
      {"POST", "/api/runtime/start", "", 400, "product_id"},
      {"POST", "/api/runtime/start", "{not json", 400, "not valid JSON"},
      {"POST", "/api/products/ghost/teach", "", 404, "no such product: ghost"},
      {"GET", "/api/products/ghost/logs", "", 404, "no such product: ghost"},
      {"GET", "/api/products/widget/logs?limit=ten", "", 400, "limit must be a whole number"},
      {"GET", "/api/products/widget/logs?since=yesterday", "", 400, "since must be a number"},
      {"GET", "/api/products/.hidden/logs", "", 400, ""},
      {"GET", "/api/nothing/here", "", 404, "Not Found"},
      {"POST", "/runtime/trigger", std::string(MAX_BODY_BYTES + 1, ' '), 413, "too large (at most "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path.substr(0, 60));
    const auto [st, body] = call(c.method, c.path, c.body);
    EXPECT_EQ(st, c.status) << body.dump();
    ASSERT_TRUE(body.is_object() && body.contains("detail")) << body.dump();
    EXPECT_NE(body["detail"].get<std::string>().find(c.detail), std::string::npos) << body.dump();
  }
  ASSERT_EQ(call("POST", "/api/runtime/start", R"({"product_id": "widget"})").first, 200);
  EXPECT_EQ(call("POST", "/api/runtime/start", R"({"product_id": "widget"})").first, 409);
  EXPECT_EQ(call("POST", "/runtime/trigger", "[1, 2]").first, 400);
  EXPECT_FALSE(fs::exists(line.root / "products/ghost"));  // a refused product leaves no folder
}

TEST_F(RoutesTest, WithATokenEveryRouteWantsTheBearer) {
  serve("s3cret-token");
  LogCapture logs;
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/health"},           {"GET", "/api/products"},         {"POST", "/api/products/widget/teach"},
      {"GET", "/products/widget/logs"}, {"POST", "/api/runtime/start"}, {"POST", "/runtime/stop"},
      {"GET", "/api/runtime/status"}, {"POST", "/runtime/trigger"},    {"POST", "/api/runtime/trigger"},
  };
  const httplib::Headers wrong{{"Authorization", "Bearer s3cret-tokeN"}};
  const httplib::Headers longer{{"Authorization", "Bearer s3cret-token-and-more"}};
  const httplib::Headers basic{{"Authorization", "Basic s3cret-token"}};
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(std::string(method) + " " + path);
    for (const auto* h : {&wrong, &longer, &basic}) {
      const auto [st, body] = call(method, path, "{}", *h);
      EXPECT_EQ(st, 401);
      EXPECT_NE(body["detail"].get<std::string>().find("Authorization: Bearer"), std::string::npos);
    }
    EXPECT_EQ(call(method, path, "{}").first, 401);  // no header at all
  }
  const httplib::Headers right{{"Authorization", "Bearer s3cret-token"}};
  EXPECT_EQ(call("GET", "/api/health", "", right).first, 200);
  EXPECT_EQ(call("POST", "/api/runtime/start", R"({"product_id": "widget"})", right).first, 200);
  EXPECT_EQ(call("POST", "/runtime/trigger", "{}", right).first, 200);
  for (const auto& m : logs.messages()) EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
}

// What `curl -X POST <url>` sends: no body and no Content-Length. The answer must come at once,
// not after the server has waited for a body until its read timeout.
TEST_F(RoutesTest, PostWithoutContentLengthIsAnsweredAtOnce) {
  serve();
  const std::string answer =
      exchange("POST /api/runtime/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n");
  ASSERT_FALSE(answer.empty()) << "no answer within 5 s";
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find(R"({"status":"not running"})"), std::string::npos) << answer;
}

// Requests a browser page on another site, or a crafted client, can send: each is refused with
// its own status before it reaches the engine, and the server goes on serving. Catches a body
// parsed or copied without a depth limit (a stack overflow), a reply refused for bytes that are
// not UTF-8 (500), and cross-site or rebinding requests that reach a route.
TEST_F(RoutesTest, HostileRequestsAreRefusedAndTheServerLives) {
  serve();
  const std::string self = "127.0.0.1:" + std::to_string(port);
  auto nested = [](const char* open, const char* close, int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += open;
    text += "{}";
    for (int i = 0; i < levels; ++i) text += close;
    return text;
  };
  struct Case {
    const char* what;
    const char* method;
    std::string path;
    std::string body;
    httplib::Headers headers;
    int status;
    const char* detail;  // a part of the error's detail; nullptr for a reply that is not an error
  };
  const Case cases[] = {
      {"100,000 nested arrays", "POST", "/api/runtime/start", nested("[", "]", 100000), {}, 400, "nested too deeply"},
      {"100,000 open brackets", "POST", "/api/runtime/start", std::string(100000, '['), {}, 400, "nested too deeply"},
      {"nested id", "POST", "/api/runtime/start", R"({"product_id": )" + nested("[", "]", 600) + "}", {}, 400,
       "nested too deeply"},
      {"512 levels pass", "POST", "/runtime/trigger", nested("{\"a\": ", "}", 511), {}, 409, "no run is active"},
      {"513 levels do not", "POST", "/runtime/trigger", nested("{\"a\": ", "}", 512), {}, 400, "nested too deeply"},
      {"id not UTF-8", "POST", "/api/products/%ff%fe/teach", "", {}, 404, "no such product: \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"body not UTF-8", "POST", "/runtime/trigger", "{\"a\":\"\xff\"}", {}, 400, "not valid JSON"},
      {"number beyond a double", "POST", "/runtime/trigger", R"({"lot": 1e400})", {}, 400, "not valid JSON"},
      {"foreign origin", "POST", "/runtime/trigger", "{}", {{"Origin", "http://evil.example"}}, 403, "cross-site"},
      {"foreign origin, this port", "DELETE", "/runtime/trigger", "", {{"Origin", "http://evil.example:" + std::to_string(port)}},
       403, "cross-site"},
      {"opaque origin", "POST", "/api/runtime/stop", "", {{"Origin", "null"}}, 403, "cross-site"},
      {"fetch metadata", "POST", "/api/runtime/start", R"({"product_id": "widget"})", {{"Sec-Fetch-Site", "cross-site"}},
       403, "cross-site"},
      {"own origin", "POST", "/runtime/trigger", "{}", {{"Origin", "http://" + self}, {"Sec-Fetch-Site", "same-origin"}},
       409, "no run is active"},
      {"own origin by name", "POST", "/runtime/trigger", "{}",
       {{"Host", "LOCALHOST:" + std::to_string(port)}, {"Origin", "http://localhost:" + std::to_string(port)}}, 409,
       "no run is active"},
      {"foreign origin reading", "GET", "/health", "", {{"Origin", "http://evil.example"}}, 200, nullptr},
      {"rebound host", "GET", "/api/runtime/status", "", {{"Host", "evil.example:" + std::to_string(port)}}, 403,
       "is not this PC"},
      {"rebound host, no port", "POST", "/runtime/trigger", "{}", {{"Host", "evil.example"}}, 403, "is not this PC"},
      {"loopback host by name", "GET", "/health", "", {{"Host", "localhost:" + std::to_string(port)}}, 200, nullptr},
      {"loopback host v6", "GET", "/health", "", {{"Host", "[::1]:" + std::to_string(port)}}, 200, nullptr},
      {"loopback host, other port", "GET", "/health", "", {{"Host", "127.0.0.2:1"}}, 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cl = client();
    const std::string method = c.method;
    httplib::Result r = method == "GET"      ? cl.Get(c.path, c.headers)
                        : method == "DELETE" ? cl.Delete(c.path, c.headers)
                                             : cl.Post(c.path, c.headers, c.body, "text/plain");
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, c.status) << r->body.substr(0, 300);
    for (const auto& [name, value] : r->headers) EXPECT_NE(name.rfind("Access-Control-", 0), 0u) << name;
    if (c.detail == nullptr) continue;
    const Json body = Json::parse(r->body, nullptr, false);  // refuses text that is not UTF-8
    ASSERT_TRUE(body.is_object() && body.contains("detail")) << r->body.substr(0, 300);
    EXPECT_NE(body["detail"].get<std::string>().find(c.detail), std::string::npos) << body.dump();
  }
  EXPECT_EQ(call("GET", "/health").second["status"], "ok");
  EXPECT_FALSE(ctx.engine()->is_running());
}

// A chunked body declares no length, so only counting it as it arrives can stop it: every route
// that reads a body answers 413 once the count passes the limit, and never acts on the body.
TEST_F(RoutesTest, ChunkedBodiesOverTheLimitAreRefusedByEveryPostRoute) {
  serve();
  std::string body = R"({"product_id": "widget"})";
  body.resize(MAX_BODY_BYTES, ' ');
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  const std::string chunks = size + body + "\r\n1\r\n \r\n0\r\n\r\n";  // one byte over the limit
  const std::pair<const char*, const char*> routes[] = {
      {"/api/runtime/start", "413"},        {"/runtime/trigger", "413"}, {"/runtime/stop", "413"},
      {"/products/widget/teach", "413"},    {"/api/no/such/route", "404"},
  };
  for (const auto& [path, status] : routes) {
    SCOPED_TRACE(path);
    const std::string answer = exchange(std::string("POST ") + path +
                                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks);
    EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + status, 0), 0u) << answer.substr(0, 300);
  }
  EXPECT_FALSE(ctx.engine()->is_running());
  EXPECT_FALSE(fs::exists(line.root / "products/widget/models"));
  // At the limit itself the body is whole and acted on.
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  const std::string answer = exchange("POST /api/runtime/start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
                                      "chunked\r\n\r\n" + std::string(size) + body + "\r\n0\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 300);
}

// Replies on one kept-alive connection, asked for all at once and one body sent late: each
// framed exactly (a HEAD's length without its body, a streamed body chunked), in order, with
// the security headers, and the connection closed after the one that asked for it.
TEST_F(RoutesTest, RepliesAreFramedExactlyOnAKeptAliveConnection) {
  serve();
  // A history long enough to be streamed in pieces.
  fs::create_directories(line.root / "products/widget/logs");
  std::string lines;
  for (int i = 0; i < 1000; ++i)
    lines += Json{{"ts", 1000.0 + i}, {"frame_id", i}, {"note", std::string(200, static_cast<char>('a' + i % 26))}}.dump() + "\n";
  test::write_file(line.root / "products/widget/logs" / management::RESULTS_FILENAME, lines);
  const int fd = test::connect_loopback(port, 5);
  ASSERT_GE(fd, 0);
  const auto send_all = [&](const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  };
  const std::string host = "Host: 127.0.0.1\r\n";
  send_all("GET /health HTTP/1.1\r\n" + host + "\r\n" + "HEAD /health HTTP/1.1\r\n" + host + "\r\n" +
           "POST /runtime/trigger HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}" +
           "GET /products/widget/logs?limit=1000 HTTP/1.1\r\n" + host + "\r\n" +
           "POST /runtime/trigger HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // this body comes on its own
  send_all("{}GET /health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");

  std::string bytes;  // everything until the server closes (each read bounded)
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (int reads = 0; reads < 1000; ++reads) {
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);

  struct Expected {
    const char* status_line;
    bool head;      // a HEAD: a length, no body
    bool chunked;   // a streamed body
    const char* body;
    bool closes;
  };
  const Expected expected[] = {
      {"HTTP/1.1 200 OK", false, false, R"("status":"ok")", false},
      {"HTTP/1.1 200 OK", true, false, nullptr, false},
      {"HTTP/1.1 409 Conflict", false, false, "no run is active", false},
      {"HTTP/1.1 200 OK", false, true, R"("frame_id":999,)", false},
      {"HTTP/1.1 409 Conflict", false, false, "no run is active", false},
      {"HTTP/1.1 200 OK", false, false, R"("status":"ok")", true},
  };
  std::size_t at = 0, health_length = 0;
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.status_line + std::string(e.head ? " (HEAD)" : ""));
    const std::size_t head_end = bytes.find("\r\n\r\n", at);
    ASSERT_NE(head_end, std::string::npos) << bytes.substr(at);
    const std::string head = bytes.substr(at, head_end + 2 - at);
    at = head_end + 4;
    EXPECT_EQ(head.rfind(std::string(e.status_line) + "\r\n", 0), 0u) << head;
    for (const char* field : {"X-Frame-Options: DENY\r\n", "X-Content-Type-Options: nosniff\r\n",
                              "Referrer-Policy: no-referrer\r\n", "Content-Type: application/json"})
      EXPECT_NE(head.find(field), std::string::npos) << head;
    EXPECT_EQ(head.find("Connection: close") != std::string::npos, e.closes) << head;
    const auto length_at = head.find("Content-Length: ");
    std::string body;
    if (e.chunked) {
      EXPECT_EQ(length_at, std::string::npos) << head;
      EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
      for (;;) {
        const std::size_t line_end = bytes.find("\r\n", at);
        ASSERT_NE(line_end, std::string::npos);
        const std::size_t size = std::stoul(bytes.substr(at, line_end - at), nullptr, 16);
        body += bytes.substr(line_end + 2, size);
        at = line_end + 2 + size + 2;
        if (size == 0) break;
      }
    } else {
      ASSERT_NE(length_at, std::string::npos) << head;
      const std::size_t length = std::stoul(head.substr(length_at + 16));
      if (e.head) {
        EXPECT_EQ(length, health_length) << "a HEAD's length is its GET's";
      } else {
        body = bytes.substr(at, length);
        at += length;
        if (health_length == 0) health_length = length;
      }
    }
    if (e.body) {
      EXPECT_NE(body.find(e.body), std::string::npos) << body.substr(0, 300);
    }
    if (e.chunked) {
      EXPECT_EQ(Json::parse(body, nullptr, false).size(), 1000u);
    }
  }
  EXPECT_EQ(at, bytes.size()) << "bytes after the last reply: " << bytes.substr(at);
}

// A device that refuses the run's start is the line's state, not a fault of the server (503,
// with the device's own message); a module refusing its settings is the caller's to mend (400).
TEST_F(RoutesTest, RefusalsByDevicesAndModulesAreNotServerFaults) {
  const int no_plc = io::test::closed_port();
  serve();
  line.add_product("no-camera", Json{{"modules", {"test_bright"}},
                                     {"io", {{"camera", {{"driver", "file"}, {"params", {{"path", (line.dir / "gone").string()}}}}}}}});
  line.add_product("no-plc", Json{{"modules", {"test_bright"}},
                                  {"io", {{"sinks", Json::array({Json{{"type", "plc_tcp"},
                                                                      {"params", {{"host", "127.0.0.1"},
                                                                                  {"port", no_plc},
                                                                                  {"timeout_s", 0.5},
                                                                                  {"strict_open", true}}}}})}}}});
  line.add_product("picky", Json{{"modules", Json::array({Json{{"type", "patchcore"}, {"img_size", "big"}}})}});
  test::write_frames(line.root / "products/picky/good", {100});
  struct Case {
    std::string path, body;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {"/api/runtime/start", R"({"product_id": "no-camera"})", 503, "the run did not start: ReplayCamera: folder not found"},
      {"/api/runtime/start", R"({"product_id": "no-plc"})", 503,
       "the run did not start: PlcTcpSink: cannot connect to 127.0.0.1:" + std::to_string(no_plc)},
      {"/api/products/picky/teach", "", 400, "teaching module 'patchcore' of product 'picky' failed: patchcore: setting 'img_size' must be"},
      {"/api/runtime/start", R"({"product_id": "picky"})", 400, "patchcore: setting 'img_size' must be a whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const auto [st, body] = call("POST", c.path, c.body);
    EXPECT_EQ(st, c.status) << body.dump();
    ASSERT_TRUE(body.contains("detail")) << body.dump();
    EXPECT_EQ(body["detail"].get<std::string>().rfind(c.detail, 0), 0u) << body.dump();
  }
  EXPECT_FALSE(ctx.engine()->is_running());
  EXPECT_EQ(call("POST", "/api/runtime/start", R"({"product_id": "widget"})").first, 200);
}

// A path decoded from %0a used to reach the request log as a real line break, so a request
// could forge a log line; it shows escaped, and a plain path unchanged.
TEST_F(RoutesTest, RequestPathsAreEscapedInTheLog) {
  serve();
  LogCapture logs;
  EXPECT_EQ(call("POST", "/api/products/x%0a2026-01-01%2000:00:00.000%20error%20forged/teach").first, 400);
  EXPECT_EQ(call("POST", "/runtime/stop").first, 200);
  // The server logs a request after its reply has gone out.
  const auto logged = [&](const std::string& line) {
    const auto lines = logs.messages("ostra.server");
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(test::wait_until([&] { return logged("POST /runtime/stop 200"); }, std::chrono::seconds(5)));
  const auto lines = logs.messages("ostra.server");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "POST /api/products/x\\n2026-01-01 00:00:00.000 error forged/teach 400"),
            lines.end())
      << ::testing::PrintToString(lines);
}

TEST(BearerMatches, OnlyTheExactBearerTokenPasses) {
  EXPECT_TRUE(bearer_matches("Bearer abc", "abc"));
  EXPECT_TRUE(bearer_matches("bearer abc", "abc"));  // the scheme name is case-insensitive
  for (const char* h : {"Bearer abd", "Bearer ab", "Bearer abcd", "Bearer  abc", "abc", "Basic abc", "", "Bearer "})
    EXPECT_FALSE(bearer_matches(h, "abc")) << h;
  EXPECT_FALSE(bearer_matches("Bearer ", ""));  // an empty token never matches
}

TEST(Exposure, OnlyLoopbackMayServeWithoutAToken) {
  for (const char* h : {"127.0.0.1", "127.1.2.3", "localhost", "LOCALHOST", "::1", "[::1]"})
    EXPECT_TRUE(is_loopback_host(h)) << h;
  for (const char* h : {"0.0.0.0", "::", "192.168.1.10", "128.0.0.1", "example.com", "", "localhost.example.com"})
    EXPECT_FALSE(is_loopback_host(h)) << h;
  EXPECT_NO_THROW(check_exposure(ServerOptions{"127.0.0.1", 8000, "", false}));
  EXPECT_NO_THROW(check_exposure(ServerOptions{"0.0.0.0", 8000, "t", false}));
  try {
    check_exposure(ServerOptions{"0.0.0.0", 8000, "", false});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("refusing to serve on 0.0.0.0 without a token"), std::string::npos);
  }
}

}  // namespace
}  // namespace ostra::api
