// A real server on 127.0.0.1 over an initialised context and a fresh line, for the route tests:
// a product "widget" (module test_bright), a replay folder of two frames, a software trigger
// and a record sink. Driven by cpp-httplib's client and by raw requests on a socket.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "engine/line_fixture.h"
#include "ostra/api/server.h"
#include "ostra/app_services.h"

namespace ostra::test {

namespace fs = std::filesystem;

// An initialised context over a fresh line, served on a free loopback port.
class RoutesFixture : public ::testing::Test {
 protected:
  Line line;
  fs::path site_file = line.dir / "site.yaml";
  ScopedEnv config_env{"OSTRA_CONFIG", site_file.string()};
  ScopedEnv artifacts_env{"OSTRA_ARTIFACTS_DIR", line.root.string()};
  AppContext ctx;
  std::unique_ptr<api::Server> server;
  std::thread serving;
  int port = 0;

  void serve(const std::string& token = "") {
    write_frames(line.frames, {10, 250});
    line.add_product("widget", Json{{"modules", {"test_bright"}}});
    Json io = line.site_io();
    write_file(site_file, "io: " + io.dump() + "\n");
    ctx.init();
    server = std::make_unique<api::Server>(ctx, api::ServerOptions{"127.0.0.1", 0, token, false});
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

  // Sends `request` as it stands on a fresh connection and returns what came back: reads until
  // the body named by Content-Length is complete or the server closes (each read waits at most
  // 5 s; a bounded number of reads).
  std::string exchange(const std::string& request) {
    const int fd = connect_loopback(port, 5);
    if (fd < 0) return "";
    std::string answer;
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server may close before it has read everything
      sent += static_cast<std::size_t>(n);
    }
    for (int reads = 0; reads < 64; ++reads) {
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
    return answer;
  }

  // One request; returns the reply, or null when none came.
  httplib::Result send(const std::string& method, const std::string& path, const std::string& body = "",
                       const httplib::Headers& headers = {}, const std::string& content_type = "application/json") {
    auto c = client();
    if (method == "GET") return c.Get(path, headers);
    if (method == "PUT") return c.Put(path, headers, body, content_type);
    if (method == "DELETE") return c.Delete(path, headers, body, content_type);
    return c.Post(path, headers, body, content_type);
  }

  // One request; returns (status, parsed body).
  std::pair<int, Json> call(const std::string& method, const std::string& path, const std::string& body = "",
                            const httplib::Headers& headers = {}) {
    httplib::Result r = send(method, path, body, headers);
    if (!r) return {-1, Json()};
    return {r->status, Json::parse(r->body, nullptr, false)};
  }
};

}  // namespace ostra::test
