// The HTTP routes and guards on a real server on 127.0.0.1, driven by cpp-httplib's client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "engine/line_fixture.h"
#include "ostra/api/routes.h"
#include "ostra/api/server.h"
#include "ostra/app_services.h"
#include "ostra/core/logging.h"

namespace ostra::api {
namespace {

namespace fs = std::filesystem;

// An initialised context over a fresh line, served on a free loopback port.
class RoutesTest : public ::testing::Test {
 protected:
  test::Line line;
  fs::path site_file = line.dir / "site.yaml";
  test::ScopedEnv config_env{"OSTRA_CONFIG", site_file.string()};
  test::ScopedEnv artifacts_env{"OSTRA_ARTIFACTS_DIR", line.root.string()};
  AppContext ctx;
  std::unique_ptr<Server> server;
  std::thread serving;
  int port = 0;

  void serve(const std::string& token = "") {
    test::write_frames(line.frames, {10, 250});
    line.add_product("widget", Json{{"modules", {"test_bright"}}});
    Json io = line.site_io();
    test::write_file(site_file, "io: " + io.dump() + "\n");
    ctx.init();
    server = std::make_unique<Server>(ctx, ServerOptions{"127.0.0.1", 0, token, false});
    port = server->bind();
    serving = std::thread([this] { server->serve(); });
  }

  void TearDown() override {
    if (server) server->stop();
    if (serving.joinable()) serving.join();
    ctx.shutdown();
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    return c;
  }

  // One request; returns (status, parsed body).
  std::pair<int, Json> call(const std::string& method, const std::string& path, const std::string& body = "",
                            const httplib::Headers& headers = {}) {
    auto c = client();
    httplib::Result r = method == "GET" ? c.Get(path, headers) : c.Post(path, headers, body, "application/json");
    if (!r) return {-1, Json()};
    return {r->status, Json::parse(r->body, nullptr, false)};
  }
};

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
      {"POST", "/runtime/trigger", std::string(MAX_BODY_BYTES + 1, ' '), 413, "too large"},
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
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string req = "POST /api/runtime/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  // The head and the body may arrive in separate segments: read until the body named by
  // Content-Length is complete (each read waits at most 2 s; a handful of reads at most).
  std::string answer;
  for (int reads = 0; reads < 16; ++reads) {
    char buf[1024];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
    const auto head_end = answer.find("\r\n\r\n");
    const auto len_at = answer.find("Content-Length: ");
    if (head_end != std::string::npos && len_at != std::string::npos && len_at < head_end &&
        answer.size() >= head_end + 4 + std::stoul(answer.substr(len_at + 16)))
      break;
  }
  ::close(fd);
  ASSERT_FALSE(answer.empty()) << "no answer within 2 s";
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find(R"({"status":"not running"})"), std::string::npos) << answer;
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
