// A fake CRANE engine for the inspector, calibration and service tests, behind the runner's
// real cache (detail::set_engine_factory): scripted (answers queued per operation, taken first)
// and otherwise deterministic from the image:
//   predict        score = mean grey / 255, map = grey / 255;
//   fewshot_teach  memory: two layers, one row per 4 x 4 block of each image, [g, 1 - g] with g
//                  the block's mean grey / 255 (layer 1 the same rows doubled); text_raw the
//                  predict scores; ref_raw each image's mean block distance to the other images'
//                  rows (0.0 for one image);
//   fewshot_scores text as predict; reference value of a block = its smallest L1 distance to a
//                  row of memory layer 0, the map of these values resized to the image, the score
//                  their mean;
//   encode_cls     the B, G, R means / 255 as a 1 x 3 row.
// Every call is logged by name. Thread-safe.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "ostra/inspection/modules/crane/runner.h"

namespace ostra::crane::test {

inline cv::Mat grey_of(const cv::Mat& image) {
  cv::Mat g;
  if (image.channels() == 1)
    g = image;
  else
    cv::cvtColor(image, g, image.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
  cv::Mat f;
  g.convertTo(f, CV_32F, 1.0 / 255.0);
  return f;
}

// One row [g, 1 - g] per 4 x 4 block.
inline cv::Mat block_rows(const cv::Mat& image) {
  cv::Mat blocks;
  cv::resize(grey_of(image), blocks, cv::Size(4, 4), 0, 0, cv::INTER_AREA);
  cv::Mat rows(16, 2, CV_32F);
  for (int i = 0; i < 16; ++i) {
    const float g = blocks.at<float>(i / 4, i % 4);
    rows.at<float>(i, 0) = g;
    rows.at<float>(i, 1) = 1.0f - g;
  }
  return rows;
}

// Each row's smallest L1 distance to a row of `memory` outside rows [skip_from, skip_to).
inline cv::Mat block_distances(const cv::Mat& rows, const cv::Mat& memory, int skip_from = 0, int skip_to = 0) {
  cv::Mat out(rows.rows, 1, CV_32F);
  for (int i = 0; i < rows.rows; ++i) {
    float best = 1e30f;
    for (int j = 0; j < memory.rows; ++j)
      if (j < skip_from || j >= skip_to) best = std::min(best, static_cast<float>(cv::norm(rows.row(i), memory.row(j), cv::NORM_L1)));
    out.at<float>(i) = best;
  }
  return out;
}

class FakeCraneEngine : public CraneEngine {
 public:
  FakeCraneEngine() {
    provider = "FakeExecutionProvider";
    device = "cpu";
  }

  // Scripts: the next call of the operation runs the queued function instead.
  void queue_predict(std::function<std::pair<double, cv::Mat>(const cv::Mat&)> f) { push(predict_q_, std::move(f)); }
  void queue_predict_score(double score) {
    queue_predict([score](const cv::Mat& img) { return std::make_pair(score, grey_of(img)); });
  }
  void queue_teach(std::function<FewshotMemory()> f) { push(teach_q_, std::move(f)); }
  void queue_scores(std::function<FewshotScores(const cv::Mat&)> f) { push(scores_q_, std::move(f)); }
  // Scores t and r with flat maps of the image's size.
  void queue_scores_tr(double t, double r) {
    queue_scores([t, r](const cv::Mat& img) {
      return FewshotScores{t, r, cv::Mat(img.size(), CV_32F, cv::Scalar(t)), cv::Mat(img.size(), CV_32F, cv::Scalar(r))};
    });
  }
  void queue_cls(std::function<cv::Mat(const cv::Mat&)> f) { push(cls_q_, std::move(f)); }
  // Every encode_cls call fails with CraneError(message) (empty: works again).
  void fail_cls(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    cls_failure_ = message;
  }

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  int count(const std::string& op) const {
    const auto c = calls();
    return static_cast<int>(std::count(c.begin(), c.end(), op));
  }

  std::pair<double, cv::Mat> predict(const cv::Mat& image) const override {
    if (auto f = take(predict_q_, "predict")) return f(image);
    const cv::Mat g = grey_of(image);
    return {cv::mean(g)[0], g};
  }

  FewshotMemory fewshot_teach(const std::vector<cv::Mat>& images, double) const override {
    if (auto f = take(teach_q_, "fewshot_teach")) return f();
    FewshotMemory m;
    if (images.empty()) return m;
    std::vector<cv::Mat> rows;
    for (const cv::Mat& img : images) {
      rows.push_back(block_rows(img));
      m.text_raw.push_back(cv::mean(grey_of(img))[0]);
    }
    cv::Mat layer0;
    cv::vconcat(rows, layer0);
    m.memory = {layer0, layer0 * 2.0};
    for (std::size_t i = 0; i < images.size(); ++i) {
      if (images.size() == 1) {
        m.ref_raw.push_back(0.0);
        break;
      }
      const int from = static_cast<int>(i) * 16;
      m.ref_raw.push_back(cv::mean(block_distances(rows[i], layer0, from, from + 16))[0]);
    }
    return m;
  }

  FewshotScores fewshot_scores(const cv::Mat& image, const std::vector<cv::Mat>& memory, double) const override {
    if (auto f = take(scores_q_, "fewshot_scores")) return f(image);
    if (memory.empty()) throw CraneError("fake: empty memory");
    const cv::Mat g = grey_of(image);
    const cv::Mat d = block_distances(block_rows(image), memory[0]);
    FewshotScores s;
    s.text_score = cv::mean(g)[0];
    s.ref_score = cv::mean(d)[0];
    s.text_map = g;
    cv::resize(d.reshape(1, 4), s.ref_map, image.size(), 0, 0, cv::INTER_LINEAR);
    return s;
  }

  cv::Mat encode_cls(const cv::Mat& image) const override {
    std::string failure;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      failure = cls_failure_;
    }
    if (!failure.empty()) {
      log("encode_cls");
      throw CraneError(failure);
    }
    if (auto f = take(cls_q_, "encode_cls")) return f(image);
    const cv::Scalar m = cv::mean(image);
    cv::Mat row(1, 3, CV_32F);
    for (int c = 0; c < 3; ++c) row.at<float>(c) = static_cast<float>(m[image.channels() == 1 ? 0 : c] / 255.0);
    return row;
  }

 private:
  template <typename F>
  void push(std::deque<F>& q, F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    q.push_back(std::move(f));
  }
  // Logs the call, and hands out its queued script (an empty function when none is queued).
  template <typename F>
  F take(std::deque<F>& q, const char* op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(op);
    if (q.empty()) return F();
    F f = std::move(q.front());
    q.pop_front();
    return f;
  }
  void log(const char* op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(op);
  }

  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  mutable std::deque<std::function<std::pair<double, cv::Mat>(const cv::Mat&)>> predict_q_;
  mutable std::deque<std::function<FewshotMemory()>> teach_q_;
  mutable std::deque<std::function<FewshotScores(const cv::Mat&)>> scores_q_;
  mutable std::deque<std::function<cv::Mat(const cv::Mat&)>> cls_q_;
  std::string cls_failure_;
};

// The fake engine every cached entry forwards to (the cache keeps its entries for the process, so
// the entries are thin forwarders and each test installs a fresh fake).
inline std::shared_ptr<FakeCraneEngine>& current_fake() {
  static std::shared_ptr<FakeCraneEngine> fake;
  return fake;
}
inline std::mutex& current_mutex() {
  static std::mutex m;
  return m;
}
inline std::shared_ptr<FakeCraneEngine> fake() {
  std::lock_guard<std::mutex> lock(current_mutex());
  return current_fake();
}

class ForwardingEngine : public CraneEngine {
 public:
  ForwardingEngine() {
    provider = "FakeExecutionProvider";
    device = "cpu";
  }
  std::pair<double, cv::Mat> predict(const cv::Mat& image) const override { return fake()->predict(image); }
  FewshotMemory fewshot_teach(const std::vector<cv::Mat>& images, double topk) const override {
    return fake()->fewshot_teach(images, topk);
  }
  FewshotScores fewshot_scores(const cv::Mat& image, const std::vector<cv::Mat>& memory, double topk) const override {
    return fake()->fewshot_scores(image, memory, topk);
  }
  cv::Mat encode_cls(const cv::Mat& image) const override { return fake()->encode_cls(image); }
};

// The runner's text when the fake runner cannot make an engine (variant "broken").
inline constexpr const char* BROKEN = "fake: no CRANE engine can be made for variant 'broken'";

// Installs a fresh fake as the current engine and the factory that forwards to it; returns it.
inline std::shared_ptr<FakeCraneEngine> install_fake() {
  auto f = std::make_shared<FakeCraneEngine>();
  {
    std::lock_guard<std::mutex> lock(current_mutex());
    current_fake() = f;
  }
  detail::set_engine_factory([](const std::string& variant, const std::string&, int) -> std::unique_ptr<CraneEngine> {
    if (variant == "broken") throw CraneError(BROKEN);
    return std::make_unique<ForwardingEngine>();
  });
  return f;
}

}  // namespace ostra::crane::test
