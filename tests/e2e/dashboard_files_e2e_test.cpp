// The dashboard's files as a real `ostra serve` sends them: every file of web/ byte for byte,
// with its type, ETag and no-cache; served without the token that guards every data route.
#include <gtest/gtest.h>

#include "e2e/served.h"

namespace ostra::e2e {
namespace {

constexpr const char* TOKEN = "dash-token-1";

struct TokenServer {
  test::TempDir dir;
  fs::path site_file = dir / "config/site.yaml";
  std::unique_ptr<Served> served;
  TokenServer() {
    test::write_file(site_file, "site:\n  artifacts_dir: " + (dir / "artifacts").string() + "\n");
    EnvMap env = server_env(site_file, dir.path());
    env["OSTRA_TOKEN"] = TOKEN;
    served = std::make_unique<Served>(std::vector<std::string>{"--port", "0"}, env);
  }
  httplib::Result get(const std::string& path, const httplib::Headers& headers = {}) {
    httplib::Client c("127.0.0.1", served->port());
    c.set_connection_timeout(5);
    c.set_read_timeout(20);
    return c.Get(path, headers);
  }
};

// The URL a file of web/ is served at.
std::string url_of(const fs::path& rel) { return rel == "index.html" ? "/" : "/" + rel.generic_string(); }

TEST(DashboardFiles, EveryFileIsServedWithoutTokenWithItsTypeAndETag) {
  TokenServer s;
  ASSERT_GT(s.served->port(), 0) << s.served->output();
  const fs::path web = fs::path(OSTRA_SOURCE_DIR) / "web";
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(web)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string url = url_of(fs::relative(entry.path(), web));
    SCOPED_TRACE(url);
    auto r = s.get(url);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, test::read_file(entry.path()));
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache");
    const std::string etag = r->get_header_value("ETag");
    ASSERT_GE(etag.size(), 3u);
    EXPECT_EQ(etag.front(), '"');
    const std::string ext = entry.path().extension().string();
    const std::string type = r->get_header_value("Content-Type");
    if (ext == ".html") EXPECT_EQ(type, "text/html; charset=utf-8");
    if (ext == ".js") EXPECT_EQ(type, "text/javascript; charset=utf-8");
    if (ext == ".css") EXPECT_EQ(type, "text/css; charset=utf-8");
    if (ext == ".ico") EXPECT_EQ(type, "image/x-icon");
    // The browser's revalidation: its current copy gets 304 without a body, an old one the file.
    for (const std::string& held : {etag, "\"old\", " + etag, "W/" + etag, std::string("*")}) {
      auto again = s.get(url, {{"If-None-Match", held}});
      ASSERT_TRUE(again);
      EXPECT_EQ(again->status, 304) << held;
      EXPECT_TRUE(again->body.empty());
      EXPECT_EQ(again->get_header_value("ETag"), etag);
    }
    auto stale = s.get(url, {{"If-None-Match", "\"old\""}});
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->status, 200);
    EXPECT_EQ(stale->body, test::read_file(entry.path()));
  }
  EXPECT_GE(files, 3);  // index.html, favicon.ico and the scripts at least
  EXPECT_EQ(s.served->stop(), 0);
}

TEST(DashboardFiles, OnlyTheStaticFilesPassWithoutToken) {
  TokenServer s;
  ASSERT_GT(s.served->port(), 0) << s.served->output();
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  const Case cases[] = {
      {"GET", "/favicon.ico", 200},
      {"GET", "/assets/no-such-file.js", 404},      // exempt from the token, still absent
      {"GET", "/assets/../health", 404},            // a file lookup, never the data route
      {"GET", "/api/assets/app.js", 401},           // the files have no /api twin
      {"GET", "/health", 401},
      {"GET", "/system", 401},
      {"GET", "/runtime/status", 401},
      {"GET", "/products", 401},
      {"POST", "/", 401},                           // only reading is exempt
      {"POST", "/assets/app.js", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(s.served->call(c.method, c.path).first, c.status);
  }
  EXPECT_EQ(s.served->call("GET", "/health", "", {{"Authorization", std::string("Bearer ") + TOKEN}}).first, 200);
  // The Host check stands in front of the files too (a rebound name reads nothing of this PC).
  auto foreign = s.get("/", {{"Host", "evil.example:8000"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(s.served->stop(), 0);
}

// A browser keeps its connection between the dashboard's polls like any other client: a new
// connection per poll would cost the server more than the request. Two requests in a row go
// over one connection.
TEST(DashboardFiles, BrowsersKeepTheirConnectionsBetweenPolls) {
  TokenServer s;
  ASSERT_GT(s.served->port(), 0) << s.served->output();
  const httplib::Headers browser = {{"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Site", "same-origin"},
                                    {"Authorization", std::string("Bearer ") + TOKEN}};
  for (const char* path : {"/", "/assets/app.js", "/health", "/runtime/status", "/system"}) {
    SCOPED_TRACE(path);
    httplib::Client page("127.0.0.1", s.served->port());
    page.set_keep_alive(true);  // as a browser does
    int sockets = 0;
    page.set_socket_options([&](socket_t) { ++sockets; });
    for (int poll = 0; poll < 2; ++poll) {
      auto r = page.Get(path, browser);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_NE(r->get_header_value("Connection"), "close");
    }
    EXPECT_EQ(sockets, 1);
  }
  EXPECT_EQ(s.served->stop(), 0);
}

}  // namespace
}  // namespace ostra::e2e
