// Shared by the engine, context and route tests: a product line on real folders. An artifacts
// root with products, a replay folder of generated images, and two small stand-in inspection
// modules registered once per process ("test_bright": NG when the mean grey level is above
// 128, score = mean level; "test_slow": the same after a pause, to hold the consumer back).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "ostra/config/config.h"
#include "ostra/core/json.h"
#include "ostra/inspection/registry.h"
#include "ostra/inspection/service.h"
#include "ostra/management/product.h"
#include "ostra/management/result_log.h"
#include "ostra/runtime/engine.h"
#include "support/support.h"

namespace ostra::test {

class BrightInspector : public BaseInspector {
 public:
  explicit BrightInspector(std::string name, int pause_ms = 0) : name_(std::move(name)), pause_ms_(pause_ms) {}
  std::string name() const override { return name_; }
  ModelState teach(const std::vector<cv::Mat>&, const Json&) override {
    ModelState s;
    s.module = name_;
    s.threshold = 128;
    return s;
  }
  InspectionResult inspect(const cv::Mat& image, const ModelState*, bool) override {
    if (pause_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms_));
    InspectionResult r;
    r.module = name_;
    r.score = cv::mean(image)[0];
    r.threshold = 128;
    r.verdict = r.score > r.threshold ? Verdict::NG : Verdict::OK;
    return r;
  }
  ModelState& calibrate_threshold(ModelState& s, const std::vector<cv::Mat>&, const std::vector<cv::Mat>&) override {
    return s;
  }

 private:
  std::string name_;
  int pause_ms_;
};

inline void register_test_modules() {
  static const bool once = [] {
    register_inspector("test_bright", [] { return std::make_unique<BrightInspector>("test_bright"); });
    register_inspector("test_slow", [] { return std::make_unique<BrightInspector>("test_slow", 150); });
    return true;
  }();
  (void)once;
}

// Writes one PNG per level, named img00.png, img01.png, ... (the replay order).
inline void write_frames(const std::filesystem::path& dir, const std::vector<int>& levels) {
  std::filesystem::create_directories(dir);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "img%02zu.png", i);
    cv::imwrite((dir / name).string(), cv::Mat(24, 32, CV_8UC3, cv::Scalar::all(levels[i])));
  }
}

struct Line {
  TempDir dir;
  std::filesystem::path root = dir / "artifacts";
  std::filesystem::path frames = dir / "frames";

  Line() { register_test_modules(); }

  void add_product(const std::string& id, const Json& def) {
    write_file(root / "products" / id / "product.json", def.dump());
  }

  // A site whose camera replays `frames`, with a software trigger and a record sink.
  Json site_io() const {
    return Json{{"camera", {{"driver", "file"}, {"params", {{"path", frames.string()}}}}},
                {"trigger", {{"source", "software"}}},
                {"sinks", Json::array({Json{{"type", "record"}}})}};
  }

  std::shared_ptr<const SiteConfig> site(const Json& io) const {
    auto c = std::make_shared<SiteConfig>();
    c->raw = Json{{"site", {{"artifacts_dir", root.string()}}}, {"io", io}};
    c->artifacts_dir = root;
    c->io = io;
    return c;
  }

  std::shared_ptr<management::ProductStore> products = std::make_shared<management::ProductStore>(root);
  std::shared_ptr<management::ResultLog> log = std::make_shared<management::ResultLog>(root);
  std::shared_ptr<InspectionService> service = std::make_shared<InspectionService>(products, root);

  std::unique_ptr<runtime::RuntimeEngine> engine(const Json& io) const {
    return std::make_unique<runtime::RuntimeEngine>(site(io), products, service, log);
  }
};

// Waits (bounded) until the engine has inspected `n` frames of its run and settled their
// history lines.
inline bool wait_inspected(const runtime::RuntimeEngine& e, long long n,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return wait_until(
      [&] {
        const Json st = e.status();
        return st["inspected"].get<long long>() >= n && st["recorded"].get<long long>() >= n;
      },
      limit);
}

}  // namespace ostra::test
