// An inspection module that does nothing and judges every frame OK: the benchmarks of the road
// around the inspection register it as "bench_noop" so that the module's own work is nil.
// Stateless; any thread.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "ostra/inspection/base.h"
#include "ostra/inspection/registry.h"

namespace ostra::bench {

class NoopInspector : public BaseInspector {
 public:
  std::string name() const override { return "bench_noop"; }
  ModelState teach(const std::vector<cv::Mat>&, const Json&) override { return ModelState{"bench_noop"}; }
  InspectionResult inspect(const cv::Mat&, const ModelState*, bool) override {
    InspectionResult r;
    r.module = "bench_noop";
    r.threshold = 1.0;
    return r;
  }
  ModelState& calibrate_threshold(ModelState& s, const std::vector<cv::Mat>&, const std::vector<cv::Mat>&) override {
    return s;
  }
};

// A scratch folder for one benchmark process: an artifacts root with the product "part" judged
// by "bench_noop" (registered here), and a replay folder with one 320x240 frame.
struct NoopPart {
  std::filesystem::path dir, root, frames;
  explicit NoopPart(const std::string& tag)
      : dir(std::filesystem::temp_directory_path() / ("ostra-" + tag + "-" + std::to_string(::getpid()))),
        root(dir / "artifacts"),
        frames(dir / "frames") {
    register_inspector("bench_noop", [] { return std::make_unique<NoopInspector>(); });
    std::filesystem::create_directories(frames);
    std::filesystem::create_directories(root / "products/part");
    std::ofstream(root / "products/part/product.json") << R"({"modules": ["bench_noop"]})";
    cv::imwrite((frames / "f.bmp").string(), cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(100)));
  }
  ~NoopPart() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace ostra::bench
