// GPU memory guard: the need of a chain, the status arithmetic and the operator messages.
#include <gtest/gtest.h>

#include "ostra/inspection/vram_check.h"

namespace ostra::inspection {
namespace {

TEST(RequiredMb, TakesLargestNeedPlusHeadroom) {
  struct Case {
    std::vector<std::string> modules;
    int expected;
  };
  const Case cases[] = {
      {{"crane"}, 4608},
      {{"patchcore", "barcode"}, 3072},
      {{"barcode", "count", "color"}, 768},  // the largest, not the sum
      {{}, 1536},
      {{"no_such_module"}, 1536},
      {{"Crane"}, 1536},  // names are case-sensitive
      {{"presence", "vazud", "anomaly"}, 3584},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(required_mb(c.modules), c.expected) << testing::PrintToString(c.modules);
  }
}

TEST(GpuStatus, FromBytesTruncatesAndRoundsHalfEven) {
  struct Case {
    std::uint64_t free_bytes, total_bytes;
    std::int64_t free_mb, total_mb, used_mb;
    double used_pct;
  };
  const std::uint64_t MB = 1048576;
  const Case cases[] = {
      {79 * MB, 80 * MB, 79, 80, 1, 1.2},    // 1.25 -> 1.2 (ties to even on the exact value)
      {77 * MB, 80 * MB, 77, 80, 3, 3.8},    // 3.75 -> 3.8
      {1048575, 0, 0, 0, 0, 0.0},            // total 0: no division; 2^20-1 bytes are 0 MB
      {1800 * MB + MB - 1, 8192 * MB, 1800, 8192, 6392, 78.0},
      {0, 3 * MB - 1, 0, 2, 2, 100.0},       // each figure truncated before the difference
  };
  for (const Case& c : cases) {
    GpuStatus s = GpuStatus::from_bytes(c.free_bytes, c.total_bytes);
    EXPECT_EQ(s.free_mb, c.free_mb);
    EXPECT_EQ(s.total_mb, c.total_mb);
    EXPECT_EQ(s.used_mb, c.used_mb);
    EXPECT_EQ(s.used_pct, c.used_pct) << c.free_bytes << "/" << c.total_bytes;
  }
}

TEST(Check, WithoutReadableGpuIsInactiveAndPasses) {
  // This host has no NVIDIA driver: the real query must give none, and the guard lets it pass.
  EXPECT_FALSE(gpu_status().has_value());
  GuardResult r = check({"crane"});
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.cuda);
  EXPECT_EQ(r.required_mb, 4608);
  EXPECT_EQ(r.message, "CPU 모드 또는 GPU 조회 불가 — 메모리 가드 비활성");
  const std::string expected =
      R"({"ok":true,"cuda":false,"required_mb":4608,"message":"CPU 모드 또는 GPU 조회 불가 — 메모리 가드 비활성"})";
  EXPECT_EQ(r.to_json().dump(), expected);
}

TEST(Check, FreeMemoryAgainstNeedAndMessage) {
  const std::uint64_t MB = 1048576;
  struct Case {
    std::uint64_t free_mb, total_mb;
    bool ok;
    const char* message;
  };
  const Case cases[] = {
      {1800, 8192, false,
       "GPU 여유 1800MB / 필요 추정 3072MB · 사용 6392/8192MB (78.0%) — 학습이 GPU 를 점유 중입니다. 학습 완료 후 다시 검사하세요."},
      {3072, 8192, true, "GPU 여유 3072MB / 필요 추정 3072MB · 사용 5120/8192MB (62.5%)"},  // equality passes
      {3071, 8192, false,
       "GPU 여유 3071MB / 필요 추정 3072MB · 사용 5121/8192MB (62.5%) — 학습이 GPU 를 점유 중입니다. 학습 완료 후 다시 검사하세요."},
      {8192, 8192, true, "GPU 여유 8192MB / 필요 추정 3072MB · 사용 0/8192MB (0.0%)"},
  };
  for (const Case& c : cases) {
    GuardResult r = detail::check_with({"patchcore"}, GpuStatus::from_bytes(c.free_mb * MB, c.total_mb * MB));
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_TRUE(r.cuda);
    EXPECT_EQ(r.required_mb, 3072);
    EXPECT_EQ(r.message, c.message);
  }
  GuardResult r = detail::check_with({"patchcore"}, GpuStatus::from_bytes(1800 * MB, 8192 * MB));
  Json j = r.to_json();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "cuda", "required_mb", "free_mb", "total_mb", "used_mb",
                                            "used_pct", "message"}));
  EXPECT_EQ(j["used_pct"].get<double>(), 78.0);
}

}  // namespace
}  // namespace ostra::inspection
