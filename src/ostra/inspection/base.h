// The contract of every inspection module (BaseInspector) and what a module learns for one
// product (ModelState), kept in the product's `models` folder as <module>.json + <module>.npz.
// Inspectors keep no per-product state: one instance may serve many threads when its
// implementation says so; ModelState is a plain value.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ostra/core/json.h"
#include "ostra/core/npy.h"
#include "ostra/schemas/common.h"

namespace ostra {

struct ModelState {
  std::string module;
  std::string product_id;
  double threshold = 0.0;
  Json params = Json::object();  // JSON-safe settings and statistics, order kept
  NdArrays arrays;
};

// Writes `state` into `models_dir` as <module>.json (module, product_id, threshold, params)
// and <module>.npz (arrays; written even when empty), each beside its target then renamed.
// Creates the folder. Throws ValueError for a module name that is not one path component,
// RuntimeError when a file cannot be written.
void save_model_state(const ModelState& state, const std::filesystem::path& models_dir);

// Reads what save_model_state wrote for `module`. Throws KeyError when the JSON file is
// missing (the module was never taught), ValueError/RuntimeError for a damaged file.
ModelState load_model_state(const std::filesystem::path& models_dir, const std::string& module);

class BaseInspector {
 public:
  virtual ~BaseInspector() = default;

  // The module name ("crane", "patchcore", ...): one vocabulary with the registry and results.
  virtual std::string name() const = 0;

  // Learns from good images. Failures of the model engine reach the caller.
  virtual ModelState teach(const std::vector<cv::Mat>& good_images, const Json& config) = 0;

  // Judges one image. `state` may be null: the module then uses its defaults. Never throws
  // for a failure of its model engine: returns InspectionResult::error(name(), message).
  virtual InspectionResult inspect(const cv::Mat& image, const ModelState* state,
                                   bool with_overlay = true) = 0;

  // Sets the threshold from good and defect samples; updates `state` and returns it.
  virtual ModelState& calibrate_threshold(ModelState& state, const std::vector<cv::Mat>& good,
                                          const std::vector<cv::Mat>& defects) = 0;
};

}  // namespace ostra
