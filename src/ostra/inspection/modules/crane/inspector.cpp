/*
 * Scores images with a CRANE engine and compares the score with a threshold to give OK or NG.
 * Teaching turns good images into a ModelState: a threshold alone in zero-shot mode, or also patch
 * memories, score ranges and an optional bank of global vectors in few-shot mode. Inspection and
 * calibration merge their settings from that state through cfg_ and choose the mode by whether it
 * holds arrays. Both score few-shot images through FewshotModel, so a calibrated threshold fits
 * the scores inspection produces. Calibration needs a state to work on and changes it in place.
 */
#include "ostra/inspection/modules/crane/inspector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "ostra/core/blas.h"
#include "ostra/core/errors.h"
#include "ostra/core/pyfmt.h"
#include "ostra/inspection/modules/anomaly/detector.h"
#include "ostra/inspection/modules/crane/overlay.h"
#include "ostra/inspection/registry.h"
#include "ostra/io/params.h"
#include "ostra/utils/imaging.h"

namespace ostra::crane {

namespace {

// These array names tie teach_fewshot_, which writes them, to memory_from_state and FewshotModel,
// which look them up. Changing one makes states that were already taught unreadable.
constexpr const char* MEMORY_PREFIX = "memory_";
constexpr const char* CLS_BANK = "cls_bank";

// A map's entry that must be there (Python's d[key]).
const Json& at(const Json& map, const char* key) {
  // The returned reference points into `map`, so it is valid only while the map lives and keeps
  // that entry.
  if (!map.is_object()) throw TypeError(std::string("expected a map holding '") + key + "', got " + map.type_name());
  const auto it = map.find(key);
  if (it == map.end()) throw KeyError(std::string("'") + key + "'");
  return *it;
}

double number(const Json& map, const char* key) { return io::to_float(at(map, key), key); }

double round4(double x) { return py::round_to(x, 4); }

Json rounded4(const std::vector<double>& values) {
  Json out = Json::array();
  for (double v : values) out.push_back(round4(v));
  return out;
}

// Needs at least one value, since an empty list would divide 0 by 0. The callers test for
// emptiness first.
double mean_of(const std::vector<double>& v) {
  return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// Population standard deviation (divides by the count).
double pstd_of(const std::vector<double>& v) {
  // For {0.1, 0.3} the mean is 0.2 and the result 0.1.
  const double mu = mean_of(v);
  double sq = 0.0;
  for (double x : v) sq += (x - mu) * (x - mu);
  return std::sqrt(sq / static_cast<double>(v.size()));
}

// numpy's linear percentile (its lerp form, exact at both ends).
double percentile(std::vector<double> sorted, double p) {
  // Needs a non-empty list in ascending order; with no values, size() - 1 would wrap round. For
  // {1, 2, 3, 10} and p = 75 the position is 2.25, so the result lies a quarter of the way from 3
  // to 10, at 4.75.
  const double pos = p / 100.0 * static_cast<double>(sorted.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  // At p = 100 `lo` is already the last index, and the limit keeps `hi` inside the list.
  const std::size_t hi = std::min(lo + 1, sorted.size() - 1);
  const double t = pos - static_cast<double>(lo), a = sorted[lo], b = sorted[hi];
  return t >= 0.5 ? b - (b - a) * (1.0 - t) : a + (b - a) * t;
}

// "unrounded score / threshold" to 3 decimals; null for a threshold of 0.
Json ratio_over(double score, double threshold) {
  if (threshold == 0.0) return nullptr;
  return py::round_to(score / threshold, 3);
}

Verdict verdict_of(double score, double threshold) {
  // A NaN score would compare as OK; it is no judgement at all.
  if (std::isnan(score)) throw CraneError("the CRANE engine gave no valid score (NaN) for this image");
  // A score equal to the threshold is still OK. Callers pass the unrounded score: 0.50004 against
  // 0.5 is NG although both are reported as 0.5.
  return score > threshold ? Verdict::NG : Verdict::OK;
}

// The few-shot score of one image and what inspection reports beside it.
struct FewshotScore {
  // The value the verdict is taken from: the fused text and reference score, blended with the
  // global term where that applies.
  double score = 0.0;
  FewshotScores raw;
  std::optional<double> global;  // the normalised global distance, when the term applied
};

// What few-shot scoring reads from a state once, before any image.
struct FewshotModel {
  // The patch memories in ascending layer order, as memory_from_state returns them.
  std::vector<cv::Mat> memory;
  Json stat;
  double w = 0.0;
  double topk = 0.0;
  double beta = 0.0;
  // Decided once in the constructor. When false, `cls_bank`, `global_stat` and `k` keep their
  // empty defaults and score() does not touch them.
  bool global_term = false;
  cv::Mat cls_bank;
  Json global_stat;
  int k = 0;

  // Throws KeyError when the state has no "fusion_stat", because raw scores cannot be normalised
  // without the ranges found in teaching.
  FewshotModel(const ModelState& state, const Json& cfg) {
    memory = detail::memory_from_state(state);
    stat = at(state.params, "fusion_stat");
    w = number(cfg, "fusion_w");
    topk = number(cfg, "topk_ratio");
    // Read from the state and not from `cfg`: teaching stores 0 here when it had to drop the
    // global term, whatever weight was asked for. An absent or null entry also counts as 0.
    const auto b = state.params.find("global_beta");
    beta = b == state.params.end() || b->is_null() ? 0.0 : io::to_float(*b, "global_beta");
    const auto bank = state.arrays.find(CLS_BANK);
    const auto gs = state.params.find("global_stat");
    // The term needs a positive weight, the bank and the range together. If one is lacking,
    // scoring falls back to the fused score instead of failing.
    global_term = beta > 0 && bank != state.arrays.end() && gs != state.params.end() && io::truthy(*gs);
    if (global_term) {
      cls_bank = bank->second;
      global_stat = *gs;
      k = static_cast<int>(io::to_int(at(cfg, "global_knn_k"), "global_knn_k"));
    }
  }

  FewshotScore score(const CraneEngine& engine, const cv::Mat& image) const {
    FewshotScore s;
    s.raw = engine.fewshot_scores(image, memory, topk);
    // Normalised with the ranges of the good images, not of this image, so the result can fall
    // below 0 or rise above 1.
    s.score = detail::fuse_scalar(s.raw.text_score, s.raw.ref_score, stat, w);
    if (global_term) {
      // A second encoding of the same image, made only when the term applies.
      const double dist = detail::global_score(engine.encode_cls(image), cls_bank, k);
      const double g = detail::minmax_stat(dist, number(global_stat, "g_min"), number(global_stat, "g_max"));
      s.global = g;
      // The same blend as in teach_fewshot_; the two must stay alike or the threshold would belong
      // to another scale. A fused 0.4 and a `g` of 0.8 with beta 0.25 give 0.3 + 0.2 = 0.5.
      s.score = s.score * (1.0 - beta) + beta * g;
    }
    return s;
  }
};

// The Euclidean distance of two float vectors to a relative error below 1e-6: each difference
// and square in float32 (relative errors, no cancellation), summed in blocks of 64 in float32
// (8 running sums of 8 terms, which the vector unit takes) and the blocks in double.
double close_distance(const float* a, const float* b, int n) {
  double total = 0.0;
  int i = 0;
  // With n = 100 one block of 64 runs here and the other 36 values go through the double loop
  // below.
  for (; i + 64 <= n; i += 64) {
    // Starting from zero in each block keeps every float sum to 8 terms, which is what limits the
    // rounding error.
    float s[8] = {0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
    for (int j = 0; j < 64; j += 8)
      for (int l = 0; l < 8; ++l) {
        const float t = a[i + j + l] - b[i + j + l];
        s[l] += t * t;
      }
    total += static_cast<double>(((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7])));
  }
  for (; i < n; ++i) {
    const double t = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    total += t * t;
  }
  return std::sqrt(total);
}

// Ascending, NaN after every number (as numpy sorts).
bool nan_last(double x, double y) { return x < y || (!std::isnan(x) && std::isnan(y)); }

// The Euclidean distance of two vectors of `n` values, in double (a float's difference from
// another float is exact in double). Four running sums let the loop use the vector unit.
template <typename T>
double exact_distance(const T* a, const T* b, int n) {
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  int i = 0;
  // Six values make one group of four, and the last two are added to s[0] by the loop below.
  for (; i + 3 < n; i += 4)
    for (int l = 0; l < 4; ++l) {
      const double t = static_cast<double>(a[i + l]) - static_cast<double>(b[i + l]);
      s[l] += t * t;
    }
  for (; i < n; ++i) {
    const double t = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    s[0] += t * t;
  }
  return std::sqrt((s[0] + s[1]) + (s[2] + s[3]));
}

// The Euclidean distance of two rows, in double.
double distance(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_L2); }

// Flattens a vector of whatever shape to one row and one channel, so that vectors can be stacked
// and their lengths compared by `cols`. reshape to another row count needs continuous data, hence
// the clone; otherwise the result shares the caller's memory.
cv::Mat as_row(const cv::Mat& v) {
  cv::Mat r = v.isContinuous() ? v : v.clone();
  return r.reshape(1, 1);
}

}  // namespace

namespace detail {

// Built on first use and then shared, so callers copy it before changing anything. Its keys also
// decide which entries cfg_ takes back from a taught state: a setting missing here would be saved
// but not read again.
const Json& DEFAULTS() {
  static const Json d = [] {
    Json m = Json::object();
    m["variant"] = DEFAULT_VARIANT;
    m["train_src"] = DEFAULT_TRAIN_SRC;
    m["image_size"] = DEFAULT_IMAGE_SIZE;
    m["fewshot"] = true;
    m["fusion_w"] = 0.3;
    m["topk_ratio"] = 0.01;
    m["threshold_margin"] = 1.0;
    m["cal_method"] = "good_max";
    m["cal_iqr_k"] = 1.5;
    m["global_beta"] = 0.0;
    m["global_knn_k"] = 5;
    m["cal_sigma"] = 3.0;
    m["overlay_sigma"] = 4.0;
    return m;
  }();
  return d;
}

// Maps lo to 0 and hi to just about 1 without clipping: 3 in the range 1..2 gives about 2. EPS
// keeps the divisor from being zero when hi equals lo.
double minmax_stat(double x, double lo, double hi) { return (x - lo) / (hi - lo + EPS); }

std::vector<double> minmax_stat(const std::vector<double>& x, double lo, double hi) {
  std::vector<double> out;
  out.reserve(x.size());
  for (double v : x) out.push_back(minmax_stat(v, lo, hi));
  return out;
}

cv::Mat minmax_stat(const cv::Mat& x, double lo, double hi) {
  // Element by element: OpenCV would turn "(x - lo) / d" into x * (1 / d) - lo / d, which loses
  // the difference of values near lo when d is small.
  cv::Mat out;
  x.convertTo(out, CV_64F);
  const double d = hi - lo + EPS;
  double* p = out.ptr<double>();  // a fresh continuous copy
  for (std::size_t i = 0, n = out.total() * out.channels(); i < n; ++i) p[i] = (p[i] - lo) / d;
  return out;
}

double fuse_scalar(double t, double r, const Json& stat, double w) {
  // With t = 0.6 in 0.2..1.0, r = 2 in 1..5 and w = 0.3, the normalised values are about 0.5 and
  // 0.25, and the result is 0.15 + 0.175 = 0.325. So `w` weighs the text score and the rest goes
  // to the reference.
  const double tn = (t - number(stat, "t_min")) / (number(stat, "t_max") - number(stat, "t_min") + EPS);
  const double rn = (r - number(stat, "r_min")) / (number(stat, "r_max") - number(stat, "r_min") + EPS);
  return w * tn + (1.0 - w) * rn;
}

std::vector<double> fuse_array(const std::vector<double>& t, const std::vector<double>& r, const Json& stat, double w) {
  if (t.size() != r.size())
    throw ValueError("text and reference scores differ in length: " + std::to_string(t.size()) + " and " +
                     std::to_string(r.size()));
  std::vector<double> out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) out.push_back(fuse_scalar(t[i], r[i], stat, w));
  return out;
}

// Scales a map by its own extremes, so the result says where a map is high and not how high it is
// compared with another image. A map running from 2 to 6 puts 4 at about 0.5. The conversion
// copies, so `m` is left unchanged.
cv::Mat minmax(const cv::Mat& m) {
  cv::Mat f;
  m.convertTo(f, CV_32F);
  double lo = 0.0, hi = 0.0;
  cv::minMaxIdx(f, &lo, &hi);
  // Subtract first, then divide, each in float32: a flat map gives exact zeros. (One OpenCV
  // expression would be evaluated as f * (1 / d) - lo * (1 / d), whose two large terms do not
  // cancel for d near EPS.) The range is float32; EPS joins it in double and the sum is rounded
  // once to float32.
  const auto flo = static_cast<float>(lo);
  const float range = static_cast<float>(hi) - flo;
  const auto d = static_cast<float>(static_cast<double>(range) + EPS);
  float* p = f.ptr<float>();  // a fresh continuous copy
  for (std::size_t i = 0, n = f.total() * f.channels(); i < n; ++i) p[i] = (p[i] - flo) / d;
  return f;
}

// For each row of the bank, the mean distance to its `kk` nearest other rows. The row itself is
// left out, since its distance of 0 would make every taught image look closer than a new one can
// be.
cv::Mat global_loo(const cv::Mat& bank, int k) {
  const int n = bank.rows;
  // Keeps the count between 1 and the number of other rows: k = 5 with 3 rows gives 2, and k = 0
  // gives 1.
  const int kk = std::min(std::max(k, 1), std::max(n - 1, 1));
  // A bank of a single row skips both branches below and keeps this infinity, as there is nothing
  // to measure against.
  cv::Mat out(n, 1, CV_64F, cv::Scalar(std::numeric_limits<double>::infinity()));
  if (bank.type() == CV_32F && n > 1) {
    const cv::Mat b = bank.isContinuous() ? bank : bank.clone();
    const int dim = b.cols;
    // One float32 product of the mean-centred bank with itself picks each row's neighbours:
    // |a - b|^2 = |a|^2 + |b|^2 - 2 a.b. Its rounding error is bounded by `slack` times the two
    // squared norms, which for rows clustered far from their mean can exceed the distances
    // themselves; so every row whose distance could, within that bound, be among the kk
    // nearest is measured again from the bank itself (close_distance).
    cv::Mat mean, centred(n, dim, CV_32F);
    // Taking the same mean from every row leaves their differences alone but usually shortens the
    // rows, which tightens the error bound that grows with their norms.
    cv::reduce(b, mean, 0, cv::REDUCE_AVG, CV_32F);
    for (int i = 0; i < n; ++i) cv::subtract(b.row(i), mean, centred.row(i));
    cv::Mat gram(n, n, CV_32F);
    blas::gemm_abt(n, n, dim, 1.0f, centred.ptr<float>(), dim, centred.ptr<float>(), dim, 0.0f, gram.ptr<float>(), n);
    // The squared norms from the product's diagonal: their rounding is of the same order as the
    // other entries', which the bound below already counts.
    std::vector<double> sq(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) sq[static_cast<std::size_t>(i)] = gram.at<float>(i, i);
    // float32 unit roundoff times the terms of a dot product of `dim` (plus the centring and the
    // rounding of the product itself), twice over for a safe margin.
    const double slack = 3.0 * (dim + 4) * std::ldexp(1.0, -24);
    // Distances measured so far, kept in the upper triangle; -1 marks a pair not yet measured.
    // Each pair is therefore measured at most once although both its rows may ask for it.
    std::vector<double> exact(static_cast<std::size_t>(n) * n, -1.0);
    std::vector<double> upper(static_cast<std::size_t>(n)), lower(static_cast<std::size_t>(n)), found;
    for (int i = 0; i < n; ++i) {
      // `upper` is packed and holds only the n - 1 other rows, while `lower` is indexed by j and
      // its entry for i itself is never read.
      upper.clear();
      lower.assign(static_cast<std::size_t>(n), 0.0);
      for (int j = 0; j < n; ++j) {
        if (j == i) continue;
        const double si = sq[static_cast<std::size_t>(i)], sj = sq[static_cast<std::size_t>(j)];
        // Reading one triangle only gives a pair the same estimate from either side. These are
        // squared distances, and so are both bounds.
        const double approx = si + sj - 2.0 * gram.at<float>(std::min(i, j), std::max(i, j));
        const double tol = slack * (si + sj);
        const bool known = std::isfinite(approx) && std::isfinite(tol);  // else always measured
        // An estimate that overflowed gets the widest possible interval, so the row can never be
        // ruled out by it.
        upper.push_back(known ? approx + tol : std::numeric_limits<double>::infinity());
        lower[static_cast<std::size_t>(j)] = known ? approx - tol : -std::numeric_limits<double>::infinity();
      }
      // After this at least kk rows are known to lie within `bound`, so a row whose lower limit is
      // greater cannot be needed. With kk = 1 and the intervals 3.9..4.1 and 8.8..9.2 the bound is
      // 4.1 and the second row is skipped.
      std::nth_element(upper.begin(), upper.begin() + (kk - 1), upper.end());
      const double bound = upper[static_cast<std::size_t>(kk - 1)];
      found.clear();
      for (int j = 0; j < n; ++j) {
        if (j == i || lower[static_cast<std::size_t>(j)] > bound) continue;
        double& e = exact[static_cast<std::size_t>(std::min(i, j)) * n + std::max(i, j)];
        if (e < 0.0) e = close_distance(b.ptr<float>(i), b.ptr<float>(j), dim);
        // At least kk entries arrive here, because the rows that set the bound have lower limits
        // no greater than it. The partial sort below relies on that.
        found.push_back(e);
      }
      // Plain < is no valid ordering once NaN occurs; nan_last puts NaN behind the numbers, so it
      // enters the mean only when fewer than kk numbers exist.
      std::partial_sort(found.begin(), found.begin() + kk, found.end(), nan_last);
      out.at<double>(i) = std::accumulate(found.begin(), found.begin() + kk, 0.0) / kk;
    }
  } else if (n > 1) {
    // Banks of other types have all pairs measured directly. The infinite diagonal keeps a row
    // from being chosen as its own neighbour.
    std::vector<double> d(static_cast<std::size_t>(n) * n, std::numeric_limits<double>::infinity());
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j)
        d[static_cast<std::size_t>(i) * n + j] = d[static_cast<std::size_t>(j) * n + i] = distance(bank.row(i), bank.row(j));
    for (int i = 0; i < n; ++i) {
      auto row = d.begin() + static_cast<std::ptrdiff_t>(i) * n;
      // Sorting reorders row i in place, which is harmless because both halves of the table were
      // filled beforehand and each row is read on its own.
      std::partial_sort(row, row + kk, row + n);
      out.at<double>(i) = std::accumulate(row, row + kk, 0.0) / kk;
    }
  }
  // The result takes the bank's depth, so a float32 bank yields float32 distances; teach_fewshot_
  // reads them according to that depth.
  if (bank.depth() != CV_64F) out.convertTo(out, bank.depth());
  return out;
}

// The mean distance from one image's vector to its nearest rows in the bank. The counterpart of
// global_loo for an image outside the bank, so no row is left out.
double global_score(const cv::Mat& cls, const cv::Mat& bank, int k) {
  const cv::Mat q = as_row(cls);
  // Without this check kk would be 0 below and the mean a division by zero.
  if (bank.rows < 1) throw ValueError("the CLS bank is empty");
  if (q.cols != bank.cols)
    throw ValueError("the CLS vector has " + std::to_string(q.cols) + " values, the bank's rows " +
                     std::to_string(bank.cols));
  // In double throughout: the query as given, each bank row widened exactly.
  cv::Mat qd, bd;
  q.convertTo(qd, CV_64F);
  bank.convertTo(bd, CV_64F);
  std::vector<double> d;
  d.reserve(static_cast<std::size_t>(bank.rows));
  for (int i = 0; i < bank.rows; ++i) d.push_back(exact_distance(qd.ptr<double>(), bd.ptr<double>(i), bd.cols));
  // With 3 rows and k = 5 all 3 are used; k = 0 still uses one.
  const int kk = std::min(bank.rows, std::max(k, 1));
  std::partial_sort(d.begin(), d.begin() + kk, d.end(), nan_last);
  return std::accumulate(d.begin(), d.begin() + kk, 0.0) / kk;
}

std::vector<cv::Mat> memory_from_state(const ModelState& state) {
  std::vector<std::pair<long long, cv::Mat>> found;
  for (const auto& [name, array] : state.arrays) {
    // Other arrays, such as the CLS bank, are passed over.
    if (name.rfind(MEMORY_PREFIX, 0) != 0) continue;
    const std::string rest = name.substr(std::string(MEMORY_PREFIX).size());
    // Only the part up to the next underscore counts, so "memory_10_x" belongs to layer 10.
    const std::string digits = rest.substr(0, rest.find('_'));
    try {
      found.emplace_back(io::to_int(Json(digits)), array);
    } catch (const std::exception&) {
      throw ValueError("memory array '" + name + "' has no layer number: invalid literal for int() with base 10: " +
                       py::repr(digits));
    }
  }
  // Sorting by number puts layer 2 before layer 10, which the order of the names as text would
  // reverse. Entries with equal numbers keep the order in which they were found.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<cv::Mat> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

// Sets the threshold from the scores of good images alone and returns it with a label naming the
// rule used. Any method other than "adaptive" takes the highest score times `margin`.
std::pair<double, std::string> calibrate_threshold(const std::vector<double>& fused_good, const std::string& method,
                                                   double margin, double iqr_k) {
  if (fused_good.empty()) throw ValueError("no threshold scores to set a threshold from");
  std::vector<double> sorted(fused_good);
  std::sort(sorted.begin(), sorted.end());
  const double gmax = sorted.back();
  if (method == "adaptive") {
    const double q1 = percentile(sorted, 25.0), q3 = percentile(sorted, 75.0);
    // For {1, 2, 3, 10} and iqr_k = 1.5 the quartiles are 1.75 and 4.75, so `upper` is 4.75 + 1.5
    // x 3 = 9.25. That is below the maximum of 10 and becomes the threshold, so a single outlier
    // does not set it. `margin` plays no part in this rule.
    const double upper = q3 + iqr_k * (q3 - q1);
    return {upper < gmax ? upper : gmax, "adaptive(min(max,iqr))"};
  }
  return {gmax * margin, "good_fused_max"};
}

std::pair<double, Json> youden_threshold(const std::vector<double>& good, const std::vector<double>& defect) {
  Json rec = Json::object();
  // Also the branch for two empty lists, which then returns the default threshold. Good scores
  // {0.1, 0.3} alone give 0.2 + 3 x 0.1 = 0.5.
  if (defect.empty()) {
    rec["method"] = "good_only";
    rec["n_good"] = good.size();
    rec["n_defect"] = 0;
    return {good.empty() ? DEFAULT_THRESHOLD : mean_of(good) + 3.0 * pstd_of(good), rec};
  }
  if (good.empty()) {
    rec["method"] = "defect_only";
    rec["n_good"] = 0;
    rec["n_defect"] = defect.size();
    return {*std::min_element(defect.begin(), defect.end()), rec};
  }
  const anomaly::YoudenPick pick = anomaly::youden_search(good, defect);
  rec["method"] = "youden";
  // Only the record is rounded; the threshold is returned at full precision.
  rec["youden_j"] = round4(pick.j);
  rec["n_good"] = good.size();
  rec["n_defect"] = defect.size();
  rec["good_max"] = round4(*std::max_element(good.begin(), good.end()));
  rec["defect_min"] = round4(*std::min_element(defect.begin(), defect.end()));
  return {pick.threshold, rec};
}

}  // namespace detail

// Merges settings with rising priority: defaults, then the taught state, then the caller's config.
Json CraneInspector::cfg_(const Json& config, const Json& state_params) const {
  Json cfg = detail::DEFAULTS();
  // Only keys known to DEFAULTS are taken, so results stored in the state, such as the score
  // lists, do not leak into the settings.
  if (state_params.is_object() && !state_params.empty())
    for (auto it = cfg.begin(); it != cfg.end(); ++it)
      if (const auto p = state_params.find(it.key()); p != state_params.end()) it.value() = *p;
  // Null in the config means "not given" and leaves the value below it. Keys unknown to DEFAULTS
  // are kept, so "threshold" or "product_id" also end up in the params teaching saves.
  if (config.is_object())
    for (auto it = config.begin(); it != config.end(); ++it)
      if (!it.value().is_null()) cfg[it.key()] = it.value();
  return cfg;
}

// Variant, training source and image size select the engine. Since they are saved with the state,
// inspection asks for the same engine as teaching did. The inspector only borrows the reference.
CraneEngine& CraneInspector::engine_(const Json& cfg) const {
  return get_crane(io::to_text(at(cfg, "variant")), io::to_text(at(cfg, "train_src")),
                   static_cast<int>(io::to_int(at(cfg, "image_size"), "image_size")));
}

// Teaches a threshold but no memory. It also serves when there are no good images or when few-shot
// teaching got no memory from the engine, so `images` may be empty.
ModelState CraneInspector::teach_zeroshot_(const CraneEngine& engine, const std::vector<cv::Mat>& images,
                                           const Json& cfg, const Json& product_id, const Json& manual) const {
  std::vector<double> scores;
  for (const cv::Mat& image : images) scores.push_back(engine.predict(image).first);
  double threshold = detail::DEFAULT_THRESHOLD;
  std::string source = "zero_shot_default";
  if (!manual.is_null()) {
    threshold = io::to_float(manual, "threshold");
    source = "manual";
  } else if (!scores.empty()) {
    // Scores {0.1, 0.3} with cal_sigma 3 give 0.2 + 3 x 0.1 = 0.5. Only this computed value is
    // limited to 0..1; a manual threshold is taken as given.
    threshold = std::clamp(mean_of(scores) + pstd_of(scores) * number(cfg, "cal_sigma"), 0.0, 1.0);
    source = "good_dist";
  }
  ModelState state;
  state.module = MODULE_NAME;
  state.product_id = product_id.is_string() ? product_id.get<std::string>() : io::to_text(product_id);
  state.threshold = threshold;
  // The settings go in first and the results are added to them, so a result wins where both use
  // the same key.
  state.params = cfg;
  state.params["product_id"] = product_id;
  state.params["mode"] = "zeroshot";
  state.params["n_good"] = scores.size();
  state.params["good_score_mean"] = scores.empty() ? Json(nullptr) : Json(mean_of(scores));
  state.params["good_score_max"] = scores.empty() ? Json(nullptr) : Json(*std::max_element(scores.begin(), scores.end()));
  state.params["good_scores"] = rounded4(scores);
  state.params["threshold_source"] = source;
  return state;
}

ModelState CraneInspector::teach_fewshot_(const CraneEngine& engine, const std::vector<cv::Mat>& images,
                                          const Json& cfg, const Json& product_id, const Json& manual) const {
  const FewshotMemory taught = engine.fewshot_teach(images, number(cfg, "topk_ratio"));
  // The state then has no arrays, which is what makes inspect choose the zero-shot path although
  // "fewshot" is still true in its settings.
  if (taught.memory.empty()) return teach_zeroshot_(engine, images, cfg, product_id, manual);
  if (taught.text_raw.empty() || taught.ref_raw.empty())
    throw ValueError("the CRANE engine built a patch memory but gave no text or reference scores");
  // The ranges of the good images' raw scores; FewshotModel later normalises every inspected image
  // with them.
  const auto [t_min, t_max] = std::minmax_element(taught.text_raw.begin(), taught.text_raw.end());
  const auto [r_min, r_max] = std::minmax_element(taught.ref_raw.begin(), taught.ref_raw.end());
  Json stat = Json::object();
  stat["t_min"] = *t_min;
  stat["t_max"] = *t_max;
  stat["r_min"] = *r_min;
  stat["r_max"] = *r_max;
  const double w = number(cfg, "fusion_w");
  const std::vector<double> fused = detail::fuse_array(taught.text_raw, taught.ref_raw, stat, w);

  double beta = number(cfg, "global_beta");
  Json global_stat = nullptr;
  // Stays equal to `fused` unless the global term succeeds, so dropping the term needs no undoing.
  std::vector<double> scores = fused;
  cv::Mat bank;
  if (beta > 0) {
    // One image has no other to measure its global distance against (an infinite distance): the
    // term is dropped as when the engine cannot encode.
    if (images.size() < 2) {
      beta = 0.0;  // no cls_bank, no global_stat: the threshold comes from the fused scores
    } else {
      try {
        std::vector<cv::Mat> rows;
        for (const cv::Mat& image : images) rows.push_back(as_row(engine.encode_cls(image)));
        for (const cv::Mat& r : rows)
          if (r.cols != rows[0].cols || r.type() != rows[0].type())
            throw CraneError("the CRANE engine gave global feature vectors of different lengths or types");
        cv::vconcat(rows, bank);
      } catch (const CraneError&) {
        // An engine that cannot encode, or gives vectors that do not stack, costs only the global
        // term and not the teaching. Other exception types still reach the caller.
        beta = 0.0;
        bank.release();
      }
      if (beta > 0) {
        const int k = static_cast<int>(io::to_int(at(cfg, "global_knn_k"), "global_knn_k"));
        // Leave-one-out, because each of these images is itself a row of the bank.
        const cv::Mat loo = detail::global_loo(bank, k);
        std::vector<double> dist;
        for (int i = 0; i < loo.rows; ++i)
          dist.push_back(loo.depth() == CV_64F ? loo.at<double>(i) : static_cast<double>(loo.at<float>(i)));
        const auto [g_min, g_max] = std::minmax_element(dist.begin(), dist.end());
        global_stat = Json::object();
        global_stat["g_min"] = *g_min;
        global_stat["g_max"] = *g_max;
        // The smallest distance becomes 0 and the largest about 1, using the same g_min and g_max
        // that are stored for inspection.
        const std::vector<double> g = detail::minmax_stat(dist, *g_min, *g_max);
        for (std::size_t i = 0; i < scores.size(); ++i) scores[i] = (1.0 - beta) * fused[i] + beta * g[i];
      }
    }
  }

  double threshold = 0.0;
  std::string source;
  // A manual threshold skips the calibration only; the scores and ranges are still stored with the
  // state.
  if (!manual.is_null()) {
    threshold = io::to_float(manual, "threshold");
    source = "manual";
  } else {
    std::tie(threshold, source) = detail::calibrate_threshold(scores, io::to_text(at(cfg, "cal_method")),
                                                              number(cfg, "threshold_margin"), number(cfg, "cal_iqr_k"));
  }

  ModelState state;
  state.module = MODULE_NAME;
  state.product_id = product_id.is_string() ? product_id.get<std::string>() : io::to_text(product_id);
  state.threshold = threshold;
  // The index in the name is the layer order that memory_from_state restores.
  for (std::size_t i = 0; i < taught.memory.size(); ++i)
    state.arrays[MEMORY_PREFIX + std::to_string(i)] = taught.memory[i];
  if (beta > 0) state.arrays[CLS_BANK] = bank;
  state.params = cfg;
  state.params["product_id"] = product_id;
  state.params["mode"] = "fewshot";
  state.params["n_good"] = images.size();
  state.params["n_mem_layers"] = taught.memory.size();
  state.params["mem_size"] = taught.memory[0].rows;
  state.params["fusion_stat"] = stat;
  // Taken from the fused scores before the global blend, whereas "good_scores" holds the blended
  // ones the threshold was set from.
  state.params["good_fused_max"] = *std::max_element(fused.begin(), fused.end());
  state.params["good_fused_mean"] = mean_of(fused);
  state.params["good_scores"] = rounded4(scores);
  state.params["threshold_source"] = source;
  // Replaces the configured weight with the one really used, which is 0 when the term was dropped.
  state.params["global_beta"] = beta;
  state.params["global_stat"] = global_stat;
  return state;
}

InspectionResult CraneInspector::inspect_zeroshot_(const CraneEngine& engine, const cv::Mat& image,
                                                   const ModelState* state, const Json& cfg, double threshold,
                                                   bool with_overlay) const {
  const auto [score, map] = engine.predict(image);
  InspectionResult r;
  r.verdict = verdict_of(score, threshold);
  r.score = round4(score);
  r.threshold = round4(threshold);
  r.module = MODULE_NAME;
  double map_max = 0.0;
  cv::minMaxIdx(map, nullptr, &map_max);
  r.details["mode"] = "zeroshot";
  r.details["variant"] = at(cfg, "variant");
  r.details["train_src"] = at(cfg, "train_src");
  // True only without any state; a taught zero-shot state reports false because its threshold was
  // learned or set by hand.
  r.details["zero_shot"] = state == nullptr;
  r.details["ratio_over_threshold"] = ratio_over(score, threshold);
  r.details["score_map_max"] = round4(map_max);
  if (with_overlay) r.overlay = render_overlay(image, map, number(cfg, "overlay_sigma"));
  return r;
}

InspectionResult CraneInspector::inspect_fewshot_(const CraneEngine& engine, const cv::Mat& image,
                                                  const ModelState& state, const Json& cfg, double threshold,
                                                  bool with_overlay) const {
  const FewshotModel model(state, cfg);
  const FewshotScore s = model.score(engine, image);
  InspectionResult r;
  // Judged before rounding, and a NaN score throws CraneError here, which inspect turns into an
  // error result.
  r.verdict = verdict_of(s.score, threshold);
  r.score = round4(s.score);
  r.threshold = round4(threshold);
  r.module = MODULE_NAME;
  r.details["mode"] = "fewshot";
  r.details["variant"] = at(cfg, "variant");
  r.details["train_src"] = at(cfg, "train_src");
  r.details["text_score"] = round4(s.raw.text_score);
  r.details["ref_score"] = round4(s.raw.ref_score);
  r.details["fusion_w"] = model.w;
  // Null when the term did not apply, so it cannot be mistaken for a distance score of 0.
  r.details["global_score"] = s.global ? Json(round4(*s.global)) : Json(nullptr);
  r.details["global_beta"] = model.beta > 0 ? Json(model.beta) : Json(nullptr);
  r.details["ratio_over_threshold"] = ratio_over(s.score, threshold);
  if (with_overlay) {
    // Each map is scaled by its own extremes, so the picture shows the hottest places within this
    // image and its colours do not follow the score.
    const cv::Mat fused = model.w * detail::minmax(s.raw.text_map) + (1.0 - model.w) * detail::minmax(s.raw.ref_map);
    r.overlay = render_overlay(image, fused, number(cfg, "overlay_sigma"));
  }
  return r;
}

ModelState CraneInspector::teach(const std::vector<cv::Mat>& good_images, const Json& config) {
  const Json cfg = cfg_(config);
  Json product_id = "unknown";
  // Null stands for no manual threshold, whether the key is absent or itself null.
  Json manual = nullptr;
  if (config.is_object()) {
    if (const auto it = config.find("product_id"); it != config.end()) product_id = *it;
    if (const auto it = config.find("threshold"); it != config.end()) manual = *it;
  }
  const CraneEngine& engine = engine_(cfg);
  // Every image is checked before the first one is scored, so a bad image stops teaching early.
  for (const cv::Mat& image : good_images) utils::validate_image(image);
  if (io::truthy(at(cfg, "fewshot")) && !good_images.empty())
    return teach_fewshot_(engine, good_images, cfg, product_id, manual);
  return teach_zeroshot_(engine, good_images, cfg, product_id, manual);
}

InspectionResult CraneInspector::inspect(const cv::Mat& image, const ModelState* state, bool with_overlay) {
  // Outside the try block, so an invalid image throws to the caller instead of becoming an error
  // result.
  utils::validate_image(image);
  const Json cfg = cfg_(Json::object(), state ? state->params : Json(nullptr));
  const double threshold = state ? state->threshold : detail::DEFAULT_THRESHOLD;
  // The arrays decide the mode: a state without them holds no patch memory to compare with.
  const bool has_memory = state != nullptr && !state->arrays.empty();
  try {
    const CraneEngine& engine = engine_(cfg);
    if (has_memory && io::truthy(at(cfg, "fewshot")))
      return inspect_fewshot_(engine, image, *state, cfg, threshold, with_overlay);
    return inspect_zeroshot_(engine, image, state, cfg, threshold, with_overlay);
  } catch (const CraneError& e) {
    // Covers creating the engine as well as scoring. Other exceptions, such as a KeyError for a
    // missing "fusion_stat", pass through unless they derive from CraneError.
    return InspectionResult::error(name(), e.what());
  }
}

// Scores good and defective images again and replaces the threshold with one that separates them.
// Unlike inspect it lets CraneError through, and `state` is written only at the end, so a failure
// while scoring leaves it as it was.
ModelState& CraneInspector::calibrate_threshold(ModelState& state, const std::vector<cv::Mat>& good,
                                                const std::vector<cv::Mat>& defects) {
  const Json cfg = cfg_(Json::object(), state.params);
  const CraneEngine& engine = engine_(cfg);
  std::function<double(const cv::Mat&)> score_of;
  std::optional<FewshotModel> model;
  // The same condition as in inspect; if the two differed, the new threshold would apply to
  // another kind of score.
  if (!state.arrays.empty() && io::truthy(at(cfg, "fewshot"))) {
    // Built once, so the state's memory is not collected again for each image. The lambda refers
    // to it, and it lives until the function returns.
    model.emplace(state, cfg);
    score_of = [&](const cv::Mat& image) {
      utils::validate_image(image);
      return model->score(engine, image).score;
    };
  } else {
    score_of = [&](const cv::Mat& image) {
      utils::validate_image(image);
      return engine.predict(image).first;
    };
  }
  std::vector<double> good_scores, defect_scores;
  for (const cv::Mat& image : good) good_scores.push_back(score_of(image));
  for (const cv::Mat& image : defects) defect_scores.push_back(score_of(image));
  const auto [threshold, record] = detail::youden_threshold(good_scores, defect_scores);

  Json params = state.params;
  // Only the first calibration saves the taught threshold; later ones would otherwise overwrite it
  // with an already calibrated value.
  if (!params.contains("teach_threshold")) params["teach_threshold"] = state.threshold;
  // Its "method" entry tells which of the branches in youden_threshold chose the value.
  params["calibration"] = record;
  params["threshold_source"] = "youden";
  params["n_defect"] = defects.size();
  params["cal_good_scores"] = rounded4(good_scores);
  params["defect_scores"] = rounded4(defect_scores);
  state.params = std::move(params);
  state.threshold = threshold;
  return state;
}

Json CraneInspector::settings_schema() const {
  // Built once and then copied out. cfg_ takes its defaults from DEFAULTS and not from here, so a
  // changed default has to be changed in both places.
  static const Json schema = make_schema({
      {"threshold", "number", nullptr, "NG above this score; empty: learned from the good images"},
      {"fewshot", "boolean", true, "learn from the good images too (else zero-shot from text prompts)"},
      {"variant", "text", DEFAULT_VARIANT, "CRANE model variant"},
      {"train_src", "text", DEFAULT_TRAIN_SRC, "data set the CRANE model was trained on"},
      {"image_size", "integer", DEFAULT_IMAGE_SIZE, "side of the image fed to the model, in pixels", 1, 4096},
      {"fusion_w", "number", 0.3, "weight of the good-image reference against the text score", 0.0, 1.0},
      {"topk_ratio", "number", 0.01, "share of the hottest patches that make the score", 0.0, 1.0},
      {"threshold_margin", "number", 1.0, "factor on the learned threshold", 0.0},
      {"cal_method", "text", "good_max", "how the threshold is learned from the good scores"},
      {"cal_iqr_k", "number", 1.5, "adaptive threshold: interquartile factor", 0.0},
      {"cal_sigma", "number", 3.0, "zero-shot threshold: mean + sigma x spread of the good scores", 0.0},
      {"global_beta", "number", 0.0, "weight of the whole-image score (0: off)", 0.0},
      {"global_knn_k", "integer", 5, "neighbours of the whole-image score", 1},
      {"overlay_sigma", "number", 4.0, "blur of the heat map drawn over the image", 0.0},
  });
  return schema;
}

void register_inspector() {
  // Passes a factory, so no inspector is built by registering. The ostra:: prefix is needed
  // because the plain name would find this function, which takes no arguments.
  ostra::register_inspector(MODULE_NAME, [] { return std::make_unique<CraneInspector>(); });
}

}  // namespace ostra::crane
