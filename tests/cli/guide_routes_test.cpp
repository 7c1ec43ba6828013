// The five guide pages name server addresses (curl lines, the dashboard): each must be a route of
// a real `ostra serve`, not the catch-all "Not Found".
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "e2e/served.h"
#include "ostra/cli/cli_language.h"

namespace ostra::e2e {
namespace {

TEST(GuideRoutes, EveryAddressThePagesNameIsServed) {
  // (method, path) of every "http://127.0.0.1:8000..." in the English pages; "-X POST" makes a POST.
  std::set<std::pair<std::string, std::string>> routes;
  const std::string base = "http://127.0.0.1:8000";
  for (const auto& [english, korean] : cli::detail::by_text()) {
    std::istringstream lines{std::string(english)};
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find(base);
      if (at == std::string::npos) continue;
      const auto end = line.find_first_of(" \\\"'`", at);
      std::string path = line.substr(at + base.size(), end == std::string::npos ? end : end - at - base.size());
      while (!path.empty() && (path.back() == '.' || path.back() == ',')) path.pop_back();
      routes.emplace(line.find("-X POST") != std::string::npos ? "POST" : "GET", path.empty() ? "/" : path);
    }
  }
  ASSERT_GE(routes.size(), 5u);

  test::TempDir dir;
  const fs::path site_file = dir / "config/site.yaml";
  test::write_file(site_file, "site:\n  artifacts_dir: " + (dir / "artifacts").string() + "\n");
  Served s({"--port", "0"}, server_env(site_file, dir.path()));
  ASSERT_GT(s.port(), 0) << s.output();
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    httplib::Client c("127.0.0.1", s.port());
    c.set_read_timeout(20);
    const httplib::Result r = method == "GET" ? c.Get(path) : c.Post(path, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->status == 404 && r->body.find("\"Not Found\"") != std::string::npos) << r->body;
  }
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
}  // namespace ostra::e2e
