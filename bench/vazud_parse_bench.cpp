// The training progress parser over a mix of output lines, against its floor measured in the
// same run on the same lines: the bare trailing-space cut, the 80-line tail append and the
// tag-and-colon split, with no patterns and no record lock. Prints both rates and the ratio of
// the times per line (target <= 4), then feeds one 100 KB line (it must not crash).
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "ostra/core/errors.h"
#include "ostra/core/logging.h"
#include "ostra/inspection/modules/vazud/jobs.h"

#include "bench_util.h"

using namespace ostra;
namespace jobs = ostra::vazud::jobs;

namespace {

constexpr int LINES = 100000;

std::vector<std::string> mixed_lines() {
  const std::vector<std::string> kinds = {
      "[VAZUD-TRAIN] struct: step 1200/20000 loss 0.031  \r\n",
      "loading weights from /models/sam_hq_vit_l.pth ...",
      "12:00:01 [VAZUD-TRAIN] logic: epoch 3/40",
      "[VAZUD-TRAIN] struct: Intermediate image auc: 97.53 img 95.10 maha 88.00",
      "   ",
      "[VAZUD-TRAIN] logic: all 97.5, img 96.0, maha 90.25",
      "UserWarning: the default value of antialias will change",
      "[VAZUD-TRAIN] assemble: writing bundle",
  };
  std::vector<std::string> out;
  out.reserve(LINES);
  for (int i = 0; i < LINES; ++i) out.push_back(kinds[i % kinds.size()]);
  return out;
}

// The floor: what any parser of this protocol does per line.
double baseline_seconds(const std::vector<std::string>& lines) {
  std::vector<std::string> tail;
  std::size_t stages = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (const std::string& raw : lines) {
    const auto last = raw.find_last_not_of(" \t\r\n\v\f");
    if (last == std::string::npos) continue;
    const std::string_view line(raw.data(), last + 1);
    tail.emplace_back(line);
    if (tail.size() > jobs::TAIL_LINES) tail.erase(tail.begin(), tail.end() - jobs::TAIL_LINES);
    const auto at = line.find("[VAZUD-TRAIN]");
    if (at == std::string_view::npos) continue;
    const std::string_view report = line.substr(at + 13);
    const auto colon = report.find(':');
    stages += std::string(report.substr(0, colon)).size() + (colon == std::string_view::npos ? 0 : 1);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (tail.empty() || stages == 0) std::fprintf(stderr, "baseline did nothing\n");
  return s;
}

double parser_seconds(const std::vector<std::string>& lines) {
  jobs::TrainJob job("bench0000000", "bench");
  const auto t0 = std::chrono::steady_clock::now();
  for (const std::string& line : lines) jobs::detail::parse_line(job, line);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (job.snapshot().eval_history.size() != jobs::EVAL_HISTORY) std::fprintf(stderr, "the parser kept no evaluations\n");
  return s;
}

}  // namespace

int main() {
  set_log_level(spdlog::level::err);
  const auto lines = mixed_lines();
  std::vector<double> base, parser;
  for (int round = 0; round < 7; ++round) {
    base.push_back(baseline_seconds(lines));
    parser.push_back(parser_seconds(lines));
  }
  const double b = bench::median(base), p = bench::median(parser);
  std::printf("parse_line: %.2f M lines/s (%.0f ns/line); split + tail append: %.2f M lines/s (%.0f ns/line); "
              "ratio %.2f (target <= 4)\n",
              LINES / p / 1e6, p / LINES * 1e9, LINES / b / 1e6, b / LINES * 1e9, p / b);

  jobs::TrainJob job("bench0000001", "bench");
  const std::string huge = "[VAZUD-TRAIN] struct: step 1/2 " + std::string(100 * 1024, 'x') +
                           " Intermediate image auc: 97.5 img " + std::string(1000, '.');
  const auto t0 = std::chrono::steady_clock::now();
  try {
    jobs::detail::parse_line(job, huge);
  } catch (const ValueError&) {
    // a run of points is no number: the parser refuses it, as it must
  }
  jobs::detail::parse_line(job, std::string(100 * 1024, 'y'));
  std::printf("two 100 KB lines: %.2f ms, tail %zu lines\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(),
              job.snapshot().log_tail.size());
  return 0;
}
