// An `ostra serve` child process on 127.0.0.1 and a free port, with the images, products and
// site file the acceptance tests build, and an HTTP client for it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ostra/core/json.h"
#include "ostra/core/subprocess.h"
#include "support/support.h"

namespace ostra::e2e {

namespace fs = std::filesystem;

inline std::string ostra_bin() { return std::string(OSTRA_BINARY_DIR) + "/ostra"; }

// A 128 x 128 part: a horizontal grey ramp lit a little brighter or darker (`light`, grey
// levels); a defect is a bright square on it. Lighting is the only variation between good
// parts, so a good part lit within the taught range can never score above the threshold.
inline cv::Mat part_image(int light, bool defect, int defect_x = 40) {
  cv::Mat img(128, 128, CV_8UC3);
  for (int x = 0; x < 128; ++x) img.col(x).setTo(cv::Scalar::all(60 + x + light));
  if (defect) cv::rectangle(img, cv::Rect(defect_x, 50, 30, 30), cv::Scalar::all(250), cv::FILLED);
  return img;
}

// Runs `ostra serve --port 0` with `args` and `env` (a whole environment) and waits, bounded,
// for its "serving on" line. Collects every output line.
class Served {
 public:
  Served(const std::vector<std::string>& args, EnvMap env, const std::string& binary = ostra_bin()) {
    ChildOptions o;
    o.argv = {binary, "serve"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::move(env);
    o.grace = std::chrono::milliseconds(5000);
    child_ = std::make_unique<ChildProcess>(o);
    reader_ = std::thread([this] {
      while (auto line = child_->read_line()) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(*line);
      }
    });
    const std::regex serving(R"(ostra serving on http://[^:]+:(\d+))");
    test::wait_until(
        [&] {
          std::lock_guard<std::mutex> lock(mutex_);
          for (const auto& l : lines_) {
            std::smatch m;
            if (std::regex_search(l, m, serving)) port_ = std::stoi(m[1]);
          }
          return port_ > 0 || child_->poll().has_value();
        },
        std::chrono::seconds(30));
  }

  ~Served() {
    child_->terminate();
    child_->wait_for(std::chrono::seconds(10));
    if (reader_.joinable()) reader_.join();
  }

  int port() const { return port_; }
  pid_t pid() const { return child_->pid(); }

  // Ends the server with SIGTERM (or `sig`) and returns its exit code (none if it did not end in time).
  std::optional<int> stop(int sig = SIGTERM) {
    ::kill(child_->pid(), sig);
    return child_->wait_for(std::chrono::seconds(15));
  }

  // Exit code when the child ended by itself within `limit`.
  std::optional<int> exited(std::chrono::milliseconds limit) { return child_->wait_for(limit); }

  std::string output() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

  // One request; (status, parsed body), status -1 when no answer came.
  std::pair<int, Json> call(const std::string& method, const std::string& path, const std::string& body = "",
                            const httplib::Headers& headers = {}, int read_timeout_s = 20) {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5);
    c.set_read_timeout(read_timeout_s);
    httplib::Result r = method == "GET" ? c.Get(path, headers) : c.Post(path, headers, body, "application/json");
    if (!r) return {-1, Json()};
    return {r->status, Json::parse(r->body, nullptr, false)};
  }

 private:
  std::unique_ptr<ChildProcess> child_;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
  int port_ = 0;
};

// Fires one trigger (frame id `n`) and waits, bounded, until the run has inspected `n` frames.
inline void trigger_and_wait(Served& s, int n) {
  const auto [st, body] = s.call("POST", "/runtime/trigger", Json{{"frame", n}}.dump());
  ASSERT_EQ(st, 200) << body.dump();
  EXPECT_EQ(body["status"], "triggered");
  ASSERT_TRUE(test::wait_until(
      [&] {
        const Json st = s.call("GET", "/api/runtime/status").second;
        return st["inspected"] == n && st["recorded"] == n;
      },
      std::chrono::seconds(20)))
      << s.call("GET", "/api/runtime/status").second.dump();
}

// The environment of a server child: this process's, with its own site file and folders, and
// without anything that would point it elsewhere.
inline EnvMap server_env(const fs::path& site_file, const fs::path& dir) {
  EnvMap env = environment_copy();
  env.erase("OSTRA_ARTIFACTS_DIR");
  env.erase("OSTRA_TOKEN");
  env.erase("OSTRA_DEBUG");
  env["OSTRA_CONFIG"] = site_file.string();
  env["OSTRA_CONFIG_DIR"] = (dir / "config").string();
  env["OSTRA_CACHE_DIR"] = (dir / "cache").string();
  return env;
}

// A product "bottle" under the artifacts folder `root`: `modules` and ten good parts, lit from
// -4 to +5 grey levels, to teach it with.
inline void write_bottle(const fs::path& root, const Json& modules = Json::array({"anomaly"})) {
  const fs::path product = root / "products/bottle";
  test::write_file(product / "product.json", Json{{"modules", modules}}.dump());
  fs::create_directories(product / "good");
  for (int i = 0; i < 10; ++i)
    cv::imwrite((product / "good" / ("good" + std::to_string(i) + ".png")).string(), part_image(i - 4, false));
}

// A site file keeping its artifacts under `root`, with `io` as its I/O section.
inline void write_site(const fs::path& site_file, const fs::path& root, const Json& io) {
  test::write_file(site_file, "site:\n  artifacts_dir: " + root.string() + "\nio: " + io.dump() + "\n");
}

// A site whose product "bottle" (the anomaly module, ten good parts) is judged from four replay
// frames (the last defective) on the software trigger, with the history as the only sink;
// `camera` replaces the replay camera when given.
struct BottleSite {
  test::TempDir dir;
  fs::path root = dir / "artifacts";
  fs::path frames = dir / "frames";
  fs::path site_file = dir / "config/site.yaml";

  explicit BottleSite(const Json& camera = Json()) {
    write_bottle(root);
    fs::create_directories(frames);
    for (int f = 0; f < 4; ++f)
      cv::imwrite((frames / ("frame" + std::to_string(f) + ".png")).string(), part_image(f - 2, f == 3));
    write_site(site_file, root,
               Json{{"camera", camera.is_null() ? Json{{"driver", "file"}, {"params", {{"path", frames.string()}}}} : camera},
                    {"trigger", {{"source", "software"}}},
                    {"sinks", Json::array({Json{{"type", "record"}}})}});
  }
  EnvMap env() const { return server_env(site_file, dir.path()); }
};

}  // namespace ostra::e2e
