// An inspection module that does nothing and judges every frame OK: the benchmarks of the road
// around the inspection register it as "bench_noop" so that the module's own work is nil.
// Stateless; any thread.
#pragma once

#include <vector>

#include "ostra/inspection/base.h"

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

}  // namespace ostra::bench
