// The simple anomaly package's scoring: the per-pixel z-score anomaly map against a FeatureBank,
// the image score (mean of the top values), and thresholds learned from good scores or
// calibrated with defect scores. Pure functions: any thread may call them at once.
//
// A map or score may be NaN or infinite when the bank holds a zero std (0/0, x/0); the values
// are kept as they are. Whoever turns a score into a verdict must judge a non-finite score as an
// error, never as OK.
#pragma once

#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "ostra/core/json.h"
#include "ostra/inspection/modules/anomaly/feature_bank.h"

namespace ostra::anomaly {

inline constexpr double TOP_PERCENT = 1.0;       // per cent of the map averaged into the score
inline constexpr double GOOD_MAX_MARGIN = 1.5;   // factor on the largest good score
inline constexpr double DEFAULT_SIGMA = 3.0;

// z = |feature - mean| / std per element (no floor on std), then a 7x7 Gaussian blur (sigma from
// the kernel size, default border). The bank's arrays must have the feature's shape or be 1x1
// (broadcast). Result: CV_64F when the feature or the bank is float64, else CV_32F.
// Throws ValueError when the shapes do not broadcast or the maps are not single-channel.
cv::Mat score_map(const cv::Mat& feature, const FeatureBank& bank);

// The mean of the k = max(1, trunc(n * top_percent / 100)) largest of the n values of `amap`
// (linear-time selection; NaN ranks above every number, so a NaN map gives NaN).
// Throws ValueError for an empty map and for a top_percent that makes k exceed n (above 100).
double image_score(const cv::Mat& amap, double top_percent = TOP_PERCENT);

// max(mean + sigma * population std, max * 1.5) of the good scores; 1.0 for none.
double auto_threshold(const std::vector<double>& good_scores, double sigma = DEFAULT_SIGMA);

// Youden's search: the candidates are the distinct scores of both lists in ascending order
// (NaN last); for each, J = (share of defect scores > t) - (share of good scores > t); the first
// candidate with the largest J wins, so on equal J the lower one stays. Both lists must be
// non-empty (ValueError otherwise).
struct YoudenPick {
  double threshold;
  double j;
};
YoudenPick youden_search(const std::vector<double>& good_scores, const std::vector<double>& defect_scores);

// The candidate (each distinct score, ascending) with the best Youden index tpr - fpr (NG when
// score > threshold; on equal index the lower candidate stays), and the metrics
// {"method": "youden_j", "threshold", "youden_j" (4 decimals), "good_max", "defect_min"}.
// When either list is empty: (auto_threshold(good_scores), {"method": "auto(sigma)",
// "note": "분포 부족"}).
std::pair<double, Json> calibrate_with_defects(const std::vector<double>& good_scores,
                                               const std::vector<double>& defect_scores);

}  // namespace ostra::anomaly
