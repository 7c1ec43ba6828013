// The `crane` inspection module: zero-shot inspection by the CRANE runner's text-prompt score,
// and few-shot inspection fusing that score with a reference score against a memory of good
// patches (optionally mixed with a global CLS-feature term), thresholds learned from good images
// and calibrated with defect images by Youden's J. Everything a product needs travels in its
// ModelState; the engine lives in the runner's process-wide cache. The inspector holds no state:
// one instance may serve any number of threads. It logs nothing.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "ostra/core/json.h"
#include "ostra/inspection/base.h"
#include "ostra/inspection/modules/crane/runner.h"

namespace ostra::crane {

inline constexpr const char* MODULE_NAME = "crane";

namespace detail {

// The 13 settings and their defaults, in this order: variant, train_src, image_size, fewshot,
// fusion_w, topk_ratio, threshold_margin, cal_method, cal_iqr_k, global_beta, global_knn_k,
// cal_sigma, overlay_sigma. Reals are stored as reals (1.0), image_size and global_knn_k as
// integers. Built once; never changed.
const Json& DEFAULTS();

inline constexpr double DEFAULT_THRESHOLD = 0.5;
inline constexpr double EPS = 1e-9;  // added to every min-max denominator

// (x - lo) / (hi - lo + EPS), unclipped, in double: for a number, a list, or a Mat (CV_64F of
// its shape).
double minmax_stat(double x, double lo, double hi);
std::vector<double> minmax_stat(const std::vector<double>& x, double lo, double hi);
cv::Mat minmax_stat(const cv::Mat& x, double lo, double hi);

// w * tn + (1 - w) * rn with tn, rn the text and reference scores min-max normalised by `stat`
// ({"t_min", "t_max", "r_min", "r_max"}), unclipped. Throws KeyError "'<key>'" for a missing
// statistic; io::to_float's errors for one that is not a number.
double fuse_scalar(double t, double r, const Json& stat, double w);
// The same element by element; ValueError for lists of unequal length.
std::vector<double> fuse_array(const std::vector<double>& t, const std::vector<double>& r, const Json& stat, double w);

// The map scaled by its own range: (m - min) / (max - min + EPS), CV_32F of m's shape; a
// constant map gives zeros.
cv::Mat minmax(const cv::Mat& m);

// Leave-one-out neighbour distance of each row of `bank` (n x D): the mean Euclidean distance to
// its kk = min(k, max(n - 1, 1)) nearest other rows; a bank of one row gives +infinity. n x 1 in
// the bank's element type (CV_32F or CV_64F). A k below 1 counts as 1. A float32 bank's
// neighbours are picked by one product of its mean-centred rows with itself (BLAS); those that
// the product's rounding leaves in doubt are measured again from the bank's own values (relative
// error below 1e-6), however tightly the rows cluster.
cv::Mat global_loo(const cv::Mat& bank, int k);

// The mean Euclidean distance from `cls` (1 x D or D x 1) to its min(n, k) nearest rows of
// `bank` (none left out), computed in double. A k below 1 counts as 1. ValueError for a width other than
// the bank's or an empty bank.
double global_score(const cv::Mat& cls, const cv::Mat& bank, int k);

// The state's arrays named "memory_<i>", ordered by the decimal number i (not by name:
// memory_2 before memory_10); other arrays are left out. ValueError for a memory name whose
// number part is not a decimal integer. Empty when there are none.
std::vector<cv::Mat> memory_from_state(const ModelState& state);

// The few-shot threshold rule over the threshold scores: "adaptive" gives min(max,
// Q3 + iqr_k * (Q3 - Q1)) (linear percentiles) with "adaptive(min(max,iqr))"; any other method
// max * margin with "good_fused_max". ValueError for no scores.
std::pair<double, std::string> calibrate_threshold(const std::vector<double>& fused_good, const std::string& method,
                                                   double margin = 1.0, double iqr_k = 1.5);

// The threshold separating good from defect scores by Youden's J, and the calibration record:
//   no defect scores: mean + 3 * population std of the good scores (0.5 without any),
//     {"method": "good_only", "n_good", "n_defect": 0};
//   no good scores: the lowest defect score, {"method": "defect_only", "n_good": 0, "n_defect"};
//   else the best candidate of anomaly::youden_search, {"method": "youden", "youden_j",
//     "n_good", "n_defect", "good_max", "defect_min"} (figures rounded to 4 decimals).
std::pair<double, Json> youden_threshold(const std::vector<double>& good, const std::vector<double>& defect);

}  // namespace detail

class CraneInspector : public BaseInspector {
 public:
  std::string name() const override { return MODULE_NAME; }

  // The settings published for the dashboard's forms and checked on save (settings_schema.h).
  Json settings_schema() const override;

  // Teaches from good images: few-shot when the merged `fewshot` is truthy and images are given,
  // else zero-shot. The config's "product_id" ("unknown" when absent) and "threshold" (a manual
  // threshold; absent or null: none) are read, and every entry takes part in the settings merge.
  // The engine is looked up first, then every image is validated, before anything is scored.
  // Throws CraneError from the runner, utils::validate_image's TypeError/ValueError, and the
  // converters' TypeError/ValueError for a setting or manual threshold that is no number.
  ModelState teach(const std::vector<cv::Mat>& good_images, const Json& config) override;

  // Validates the image (its errors reach the caller), merges the defaults with the state's
  // params, and judges: few-shot when the state has arrays and its `fewshot` is truthy, else
  // zero-shot (threshold 0.5 without a state). A CraneError becomes the ERROR result with the
  // runner's text; any other failure (a state lacking its statistics) reaches the caller.
  InspectionResult inspect(const cv::Mat& image, const ModelState* state, bool with_overlay = true) override;

  // Scores the good then the defect images with the state's own score, sets the threshold and
  // the record of detail::youden_threshold, and keeps the first calibration's taught threshold
  // as "teach_threshold". The state changes only after every image is scored; any failure
  // (CraneError, an invalid image, a missing statistic) leaves it as it was.
  ModelState& calibrate_threshold(ModelState& state, const std::vector<cv::Mat>& good,
                                  const std::vector<cv::Mat>& defects) override;

  // The steps of the entry points, public for their tests.

  // The merged settings: the defaults; the known keys of `state_params` (when a non-empty map),
  // whatever their value; the non-null entries of `config` (null or not a map: none).
  Json cfg_(const Json& config, const Json& state_params = nullptr) const;
  // get_crane for the merged variant and train_src (as texts) and image_size (truncated to an
  // integer). CraneError passes; TypeError/ValueError for a value that cannot be converted.
  CraneEngine& engine_(const Json& cfg) const;

  ModelState teach_zeroshot_(const CraneEngine& engine, const std::vector<cv::Mat>& images, const Json& cfg,
                             const Json& product_id, const Json& manual) const;
  ModelState teach_fewshot_(const CraneEngine& engine, const std::vector<cv::Mat>& images, const Json& cfg,
                            const Json& product_id, const Json& manual) const;
  InspectionResult inspect_zeroshot_(const CraneEngine& engine, const cv::Mat& image, const ModelState* state,
                                     const Json& cfg, double threshold, bool with_overlay) const;
  InspectionResult inspect_fewshot_(const CraneEngine& engine, const cv::Mat& image, const ModelState& state,
                                    const Json& cfg, double threshold, bool with_overlay) const;
};

// Adds `crane` to the registry.
void register_inspector();

}  // namespace ostra::crane
