// Shared pieces of the weights tests: a private cache, hand-placed folder and manifest per test,
// and a real HTTP server on 127.0.0.1 whose answers a test scripts per path.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "ostra/weights.h"
#include "support/support.h"

namespace ostra::weights::testing {

namespace fs = std::filesystem;
using ostra::test::read_file;
using ostra::test::ScopedEnv;
using ostra::test::TempDir;
using ostra::test::write_file;

inline std::string digest_of(const std::string& bytes) {
  TempDir d;
  write_file(d / "x", bytes);
  return sha256(d / "x");
}

// A file entry for `bytes`.
inline Json entry_for(const std::string& bytes) {
  return Json{{"sha256", digest_of(bytes)}, {"size", static_cast<std::int64_t>(bytes.size())}};
}

// Deterministic content of n bytes that differs from one seed to another.
inline std::string blob(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// Each test gets its own cache root, hand-placed folder and manifest; no mirror base.
class WeightsTest : public ::testing::Test {
 protected:
  WeightsTest()
      : cache_env_("OSTRA_CACHE_DIR", (tmp_ / "cache").string()),
        root_env_("OSTRA_WEIGHTS_DIR", (tmp_ / "hand").string()),
        base_env_("OSTRA_WEIGHTS_BASE_URL", std::nullopt),
        model_dir_env_("OSTRA_MODEL_DIR", std::nullopt) {}
  ~WeightsTest() override {
    detail::set_manifest_path_for_tests(std::nullopt);
    detail::set_transfer_timeout_for_tests(std::chrono::seconds(60));
  }

  // Writes `modules` ({module: {name: entry}}) as set v1 and points the module at it.
  void use_manifest(const Json& modules, Json set_extra = Json::object()) {
    Json set = Json{{"repo", "acme/weights"}, {"tag", "t1"}};
    Json mods = Json::object();
    for (auto it = modules.begin(); it != modules.end(); ++it) mods[it.key()] = {{"files", it.value()}};
    set["modules"] = mods;
    for (auto it = set_extra.begin(); it != set_extra.end(); ++it) set[it.key()] = it.value();
    use_raw_manifest(Json{{"sets", {{"v1", set}}}});
  }
  void use_raw_manifest(const Json& m) {
    write_file(tmp_ / "manifest.json", m.dump());
    detail::set_manifest_path_for_tests(tmp_ / "manifest.json");
  }

  fs::path cache(const std::string& module) { return tmp_ / "cache" / "models" / "v1" / module; }
  fs::path hand(const std::string& module) { return tmp_ / "hand" / module; }

  TempDir tmp_;
  ScopedEnv cache_env_, root_env_, base_env_, model_dir_env_;
};

// A cpp-httplib server on 127.0.0.1 in its own thread; stopped and joined on destruction.
class TestServer {
 public:
  TestServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    ostra::test::wait_until([this] { return server_.is_running(); }, std::chrono::seconds(5));
  }
  ~TestServer() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  httplib::Server& http() { return server_; }
  const std::atomic<bool>& stopping() const { return stopping_; }

  // Serves `body` at `path`, honouring "Range: bytes=N-" with 206 (416 past the end) unless
  // `ranges` is false (then always 200 with the whole body); records every Range header seen.
  void serve(const std::string& path, std::string body, bool ranges = true) {
    server_.Get(path, [this, body = std::move(body), ranges](const httplib::Request& req,
                                                             httplib::Response& res) {
      const std::string range = req.get_header_value("Range");
      {
        std::lock_guard lock(mutex_);
        ranges_seen_.push_back(range);
        agents_.push_back(req.get_header_value("User-Agent"));
      }
      if (!ranges) {
        // cpp-httplib applies a request's Range to every sized body: a chunked body is the
        // way to answer 200 with the whole file.
        res.status = 200;
        res.set_chunked_content_provider("application/octet-stream",
                                         [body](std::size_t offset, httplib::DataSink& sink) {
                                           if (offset < body.size()) {
                                             sink.write(body.data() + offset, body.size() - offset);
                                           } else {
                                             sink.done();
                                           }
                                           return true;
                                         });
        return;
      }
      // cpp-httplib answers "bytes=N-" itself: 206 with the rest, 416 past the end.
      res.set_content(body, "application/octet-stream");
    });
  }
  std::vector<std::string> ranges_seen() {
    std::lock_guard lock(mutex_);
    return ranges_seen_;
  }
  std::vector<std::string> agents() {
    std::lock_guard lock(mutex_);
    return agents_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::string> ranges_seen_;
  std::vector<std::string> agents_;
};

}  // namespace ostra::weights::testing
