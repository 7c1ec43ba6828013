// Who may reach a real `ostra serve`: a token is required off loopback, and once set it guards
// every route.
#include <gtest/gtest.h>

#include "e2e/served.h"

namespace ostra::e2e {
namespace {

struct Site {
  test::TempDir dir;
  fs::path site_file = dir / "config/site.yaml";
  Site() {
    test::write_file(dir / "artifacts/products/bottle/product.json", R"({"modules": ["anomaly"]})");
    test::write_file(site_file, "site:\n  artifacts_dir: " + (dir / "artifacts").string() + "\n");
  }
};

TEST(ServeToken, OffLoopbackWithoutATokenRefusesToStart) {
  Site site;
  for (const char* host : {"0.0.0.0", "::"}) {
    SCOPED_TRACE(host);
    Served s({"--host", host, "--port", "0"}, server_env(site.site_file, site.dir.path()));
    // A refused configuration: the status the service does not restart (sysexits' EX_CONFIG).
    EXPECT_EQ(s.exited(std::chrono::seconds(10)), 78);
    EXPECT_EQ(s.port(), 0);  // never listened
    EXPECT_NE(s.output().find("refusing to serve on " + std::string(host) + " without a token"), std::string::npos)
        << s.output();
  }
}

TEST(ServeToken, TokenFromTheEnvironmentGuardsEveryRoute) {
  Site site;
  EnvMap env = server_env(site.site_file, site.dir.path());
  env["OSTRA_TOKEN"] = "line-7-secret";
  Served s({"--port", "0"}, env);
  ASSERT_GT(s.port(), 0) << s.output();
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/health"},           {"GET", "/api/health"},          {"GET", "/api/products"},
      {"POST", "/products/bottle/teach"}, {"GET", "/api/products/bottle/logs"}, {"POST", "/api/runtime/start"},
      {"POST", "/api/runtime/stop"}, {"GET", "/runtime/status"},     {"POST", "/runtime/trigger"},
      {"POST", "/api/runtime/trigger"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(std::string(method) + " " + path);
    EXPECT_EQ(s.call(method, path, "{}", {{"Authorization", "Bearer wrong"}}).first, 401);
    EXPECT_EQ(s.call(method, path, "{}").first, 401);
  }
  EXPECT_EQ(s.call("GET", "/api/products", "", {{"Authorization", "Bearer line-7-secret"}}).second,
            (Json{{"products", {"bottle"}}}));
  EXPECT_EQ(s.stop(), 0);
  EXPECT_EQ(s.output().find("line-7-secret"), std::string::npos) << s.output();  // never logged
}

TEST(ServeToken, LoopbackWithoutATokenServes) {
  Site site;
  Served s({"--host", "127.0.0.1", "--port", "0"}, server_env(site.site_file, site.dir.path()));
  ASSERT_GT(s.port(), 0) << s.output();
  EXPECT_EQ(s.call("GET", "/api/health").second["status"], "ok");
  // The trigger route is there without a run: it answers with a conflict, not a failure.
  const auto [st, body] = s.call("POST", "/runtime/trigger", "{}");
  EXPECT_EQ(st, 409);
  EXPECT_NE(body["detail"].get<std::string>().find("no run is active"), std::string::npos);
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
}  // namespace ostra::e2e
