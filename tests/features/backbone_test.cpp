// DINOv2 patch features on real ONNX Runtime sessions of tiny generated models (see
// tools/make_test_models.py: channel k of a patch embedding is the mean of input channel k over
// the patch, channel 3 the mean of all three, five leading tokens of 1000, layer l = (l+1) x).
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>


#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "ostra/core/logging.h"
#include "ostra/inspection/modules/patchcore/backbone.h"
#include "ostra/inspection/ort_runtime.h"
#include "ostra/weights.h"
#include "../support/support.h"
#include "../support/test_models.h"

namespace ostra::patchcore {
namespace {

namespace fs = std::filesystem;
const char* const CPU = "CPUExecutionProvider";

// The models, once per process, in <tmp>/weights/patchcore; the weights lookup and the cache
// root point into the same temporary folder for the whole run (runners are cached for the
// process, so the folder must not move).
const fs::path* models() {
  static test::TempDir* dir = nullptr;
  // The initialiser of a function-level static runs once, also when threads race for it. A failure
  // is remembered too: later tests skip at once instead of trying to generate the models again.
  static bool ok = [] {
    if (!test::debian_python("numpy,onnx")) return false;
    dir = new test::TempDir();  // lives until the process ends: the cached runners point into it
    fs::create_directories(*dir / "weights/patchcore");
    if (!test::generate_models(*dir / "weights/patchcore")) return false;
    setenv("OSTRA_WEIGHTS_DIR", (*dir / "weights").c_str(), 1);
    setenv("OSTRA_CACHE_DIR", (*dir / "cache").c_str(), 1);
    return true;
  }();
  // The condition is tested before dir is dereferenced, because dir is still null when Python or
  // its packages are missing.
  static fs::path patchcore = ok ? *dir / "weights/patchcore" : fs::path();
  return ok ? &patchcore : nullptr;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave the test running. It declares dir in the calling scope, and the cast to void quiets
// the warning in tests that do not use it.
#define NEED_MODELS()                                                                    \
  const fs::path* dir = models();                                                       \
  if (dir == nullptr) GTEST_SKIP() << "needs /usr/bin/python3 with onnx (python3-onnx)"; \
  (void)dir

// Normalised value of an 8-bit sample in channel ch (0 R, 1 G, 2 B), as the model sees it.
float norm(int v, int ch) { return (static_cast<float>(v) / 255.0f - detail::MEAN[ch]) / detail::STD[ch]; }

// A size x size BGR image whose 14 x 14 patch (py, px) is R = 8*py, G = 8*px, B = 200.
cv::Mat patch_image(int size) {
  cv::Mat img(size, size, CV_8UC3);
  // Integer division keeps the colour constant within a patch, so the mean over a patch equals its
  // colour. Sizes up to 448 fit into a byte: the last patch index is 31 and 8 * 31 = 248, while
  // index 32 would wrap to 0.
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) img.at<cv::Vec3b>(y, x) = cv::Vec3b(200, 8 * (x / 14), 8 * (y / 14));  // B, G, R
  return img;
}

// The hand-computed embedding of patch (py, px) of patch_image, times `scale`.
std::array<float, 4> expected_cell(int py, int px, float scale) {
  // The row drives red and the column green, so a swap of rows and columns or of the colour order
  // shows in the values. For patch (1, 2) the samples are R = 8, G = 16, B = 200. The fourth
  // channel is expected as the sum of the three normalised values.
  float r = norm(8 * py, 0), g = norm(8 * px, 1), b = norm(200, 2);
  return {scale * r, scale * g, scale * b, scale * (r + g + b)};
}

// Every slash and colon is replaced, not just the first, so a model name cannot lead into a
// subfolder of the weights directory.
TEST(OnnxFilename, SlashAndColonBecomeDoubleUnderscore) {
  EXPECT_EQ(onnx_filename("facebook/dinov2-small"), "facebook__dinov2-small.onnx");
  EXPECT_EQ(onnx_filename("org/model:v2"), "org__model__v2.onnx");
  EXPECT_EQ(onnx_filename("a/b/c:d:e"), "a__b__c__d__e.onnx");
  EXPECT_EQ(onnx_filename("plain"), "plain.onnx");
}

// The offered list comes through a callback, which lets the test play any host and count the
// questions. CUDA is kept when it is offered, with CPU behind it as the fallback; TensorRT is left
// out even though it stands first in the offer.
TEST(RequestedProviders, DeviceWishAgainstOfferedProviders) {
  const std::vector<std::string> with_cuda = {"TensorrtExecutionProvider", "CUDAExecutionProvider", CPU};
  const std::vector<std::string> cpu_only = {CPU};
  const std::vector<std::string> cuda_cpu = {"CUDAExecutionProvider", CPU};
  struct Case {
    std::optional<std::string> device;
    std::vector<std::string> offered;
    std::vector<std::string> expected;
    int queries;
    bool warns;
  };
  const Case cases[] = {
      {"cpu", with_cuda, cpu_only, 0, false},  // never asks the runtime
      {std::nullopt, with_cuda, cuda_cpu, 1, false},
      {"auto", with_cuda, cuda_cpu, 1, false},
      {"gpu", with_cuda, cuda_cpu, 1, false},
      {"cuda", with_cuda, cuda_cpu, 1, false},
      {std::nullopt, cpu_only, cpu_only, 1, false},
      {"cuda", cpu_only, cpu_only, 1, true},
      {"CUDA", cpu_only, cpu_only, 1, false},  // only the exact word warns
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps the warning of one device wish out of the check of the
    // next.
    LogCapture logs;
    int queries = 0;
    auto got = ort::detail::requested_providers(c.device, *get_logger("ostra.patchcore.backbone"), [&] {
      ++queries;
      return c.offered;
    });
    const std::string label = c.device.value_or("<absent>");
    EXPECT_EQ(got, c.expected) << label;
    EXPECT_EQ(queries, c.queries) << label;
    auto warnings = logs.messages("ostra.patchcore.backbone", spdlog::level::warn);
    if (c.warns) {
      EXPECT_EQ(warnings, std::vector<std::string>{"CUDA requested but onnxruntime-gpu is not installed; running on CPU"});
    } else {
      EXPECT_TRUE(warnings.empty()) << label;
    }
  }
}

// A provider counts as "cuda" by the exact spelling of its name. Unknown providers, a lower-case
// variant and the empty name fall back to "cpu".
TEST(DeviceOf, CaseSensitivePrefixes) {
  const std::pair<const char*, const char*> cases[] = {
      {"CUDAExecutionProvider", "cuda"}, {"TensorrtExecutionProvider", "cuda"}, {CPU, "cpu"},
      {"cudaExecutionProvider", "cpu"},  {"DmlExecutionProvider", "cpu"},       {"", "cpu"},
  };
  for (auto [provider, device] : cases) EXPECT_EQ(ort::detail::device_of(provider), device) << provider;
}

// The divisor stays k * k = 9 at the border, where part of the window lies on zeros. With a
// constant 9, an edge cell has six real cells and gives 54 / 9 = 6, a corner has four and gives 36
// / 9 = 4.
TEST(AvgPoolSame, BorderCellsCountTheZeroPadding) {
  const float v = 9.0f;
  // A cv::Mat holds at most CV_CN_MAX channels per element, so 600 features need a third dimension
  // instead.
  for (int c : {3, 600}) {  // a multi-channel Mat and the n-dimensional layout
    cv::Mat m = c <= CV_CN_MAX ? cv::Mat(5, 6, CV_32FC(c), cv::Scalar::all(v)) : [&] {
      int sizes[] = {5, 6, c};
      return cv::Mat(3, sizes, CV_32F, cv::Scalar(v));
    }();
    cv::Mat p = detail::avg_pool_same(m, 3);
    // Both layouts store row, column, channel in the same order, so one flat index reads either of
    // them.
    const float* d = p.ptr<float>();
    auto at = [&](int y, int x, int k) { return d[(y * 6 + x) * c + k]; };
    struct Case {
      int y, x;
      float expected;
    };
    const Case cells[] = {{2, 2, v}, {0, 2, 6 * v / 9}, {2, 5, 6 * v / 9}, {0, 0, 4 * v / 9}, {4, 5, 4 * v / 9}};
    for (const Case& cell : cells) {
      EXPECT_FLOAT_EQ(at(cell.y, cell.x, 0), cell.expected) << c << " channels, cell " << cell.y << "," << cell.x;
      EXPECT_FLOAT_EQ(at(cell.y, cell.x, c - 1), cell.expected);
    }
  }
  // A single cell is its own corner on all four sides: one real cell out of nine, so 4.5 / 9 = 0.5
  // and -9 / 9 = -1.
  cv::Mat one(1, 1, CV_32FC2, cv::Scalar(4.5, -9));
  cv::Mat p1 = detail::avg_pool_same(one, 3);
  EXPECT_FLOAT_EQ(p1.at<cv::Vec2f>(0, 0)[0], 0.5f);
  EXPECT_FLOAT_EQ(p1.at<cv::Vec2f>(0, 0)[1], -1.0f);
}

// With k = 2 the padding is 1 on both sides, so the window of cell i starts at i - 1 and ends at
// i. The padded map has room for one more window position per axis, which is dropped to keep the H
// x W size.
TEST(AvgPoolSame, EvenWindowCoversCellAndThoseBefore) {
  cv::Mat m(4, 5, CV_32FC2);
  cv::randu(m, -1.0, 1.0);
  cv::Mat p = detail::avg_pool_same(m, 2);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 5; ++j)
      for (int k = 0; k < 2; ++k) {
        float s = 0;
        for (int y = i - 1; y <= i; ++y)
          for (int x = j - 1; x <= j; ++x)
            if (y >= 0 && x >= 0) s += m.at<cv::Vec2f>(y, x)[k];
        EXPECT_NEAR(p.at<cv::Vec2f>(i, j)[k], s / 4, 1e-6) << i << "," << j;
      }
}

// Float32 addition is not associative, so a running sum or another loop order would give slightly
// different bits. An optimised pool must therefore add the terms of a cell in the order used here.
TEST(AvgPoolSame, TheLiteralBlockSumsBitForBit) {
  // The algorithm as written: a zero-bordered copy, then for dy outer and dx inner the H x W
  // block at (dy, dx) added to a zero map in float32, then divided by k * k.
  auto literal = [](const cv::Mat& m, int h, int w, int c, int k) {
    // The border is k / 2 for odd and even k alike; for k = 3 it is 1 and for k = 4 and 5 it is 2.
    // Shifts dy and dx below k then stay inside the bordered copy.
    const int pad = k / 2;
    std::vector<float> bordered(static_cast<std::size_t>(h + 2 * pad) * (w + 2 * pad) * c, 0.0f);
    const float* src = m.ptr<float>();
    for (int y = 0; y < h; ++y)
      std::copy(src + static_cast<std::size_t>(y) * w * c, src + static_cast<std::size_t>(y + 1) * w * c,
                bordered.begin() + (static_cast<std::size_t>(y + pad) * (w + 2 * pad) + pad) * c);
    std::vector<float> acc(static_cast<std::size_t>(h) * w * c, 0.0f);
    for (int dy = 0; dy < k; ++dy)
      for (int dx = 0; dx < k; ++dx)
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            for (int ch = 0; ch < c; ++ch)
              acc[(static_cast<std::size_t>(y) * w + x) * c + ch] +=
                  bordered[(static_cast<std::size_t>(y + dy) * (w + 2 * pad) + x + dx) * c + ch];
    // One division after the summing, not one per term: dividing each term first would round k * k
    // times.
    for (float& v : acc) v /= static_cast<float>(k * k);
    return acc;
  };
  cv::RNG rng(5);
  for (int c : {1, 7, 384, 600})
    for (int k : {2, 3, 4, 5}) {
      const int h = 6, w = 9;
      cv::Mat m = c <= CV_CN_MAX ? cv::Mat(h, w, CV_32FC(c)) : [&] {
        int sizes[] = {h, w, c};
        return cv::Mat(3, sizes, CV_32F);
      }();
      rng.fill(m, cv::RNG::NORMAL, 0.0, 3.0);
      const std::vector<float> want = literal(m, h, w, c, k);
      const cv::Mat got = detail::avg_pool_same(m, k);
      // Comparing bytes is stricter than comparing floats, since it also tells -0.0 from 0.0.
      EXPECT_EQ(std::memcmp(got.ptr<float>(), want.data(), want.size() * sizeof(float)), 0)
          << c << " channels, k " << k;
    }
}

TEST(Extractor, FeaturesComputedByHand) {
  NEED_MODELS();
  DinoV2Extractor& ex = get_extractor("tiny", "cpu");
  EXPECT_EQ(ex.hidden, 4);
  EXPECT_EQ(ex.patch_size, 14);
  EXPECT_EQ(ex.input_name(), "pixel_values");
  EXPECT_FALSE(ex.input_is_float16());
  const cv::Mat img = patch_image(224);
  struct Case {
    std::vector<int> layers;
    float scale;
  };
  // Layer l is scaled by l + 1 and negative indices count from the end of the three layers, so
  // {-2, -1} gives (2 + 3) / 2 = 2.5. Repeated layers count each time: {0, 2, 2} gives (1 + 3 + 3)
  // / 3 = 7/3.
  const Case cases[] = {{{-1}, 3.f}, {{-1, -1}, 3.f}, {{-2, -1}, 2.5f}, {{0}, 1.f}, {{0, 2, 2}, 7.f / 3.f}, {{-3}, 1.f}};
  for (const Case& c : cases) {
    // The last argument 0 turns pooling off, so a cell holds the values of its own patch. 224 / 14
    // gives the 16 x 16 grid.
    cv::Mat f = ex.extract(img, 224, c.layers, 0);
    ASSERT_EQ(f.type(), CV_32FC4);
    ASSERT_EQ(f.size(), cv::Size(16, 16));
    ASSERT_TRUE(f.isContinuous());
    for (int py = 0; py < 16; ++py)
      for (int px = 0; px < 16; ++px) {
        auto want = expected_cell(py, px, c.scale);
        cv::Vec4f got = f.at<cv::Vec4f>(py, px);
        for (int k = 0; k < 4; ++k) {
          // The tolerance grows with the expected value because float32 errors are relative. The
          // check is fatal, since one misplaced token would otherwise report up to 256 cells with
          // four channels each.
          ASSERT_NEAR(got[k], want[k], 2e-5f * (1 + std::abs(want[k])))
              << "layers " << testing::PrintToString(c.layers) << " cell " << py << "," << px << " ch " << k;
        }
      }
  }
}

// The input tensor by the literal steps: to RGB, area resize, float32 / 255, minus mean, over std,
// channels first.
cv::Mat reference_input(const cv::Mat& image, int size) {
  cv::Mat rgb, resized, f;
  cv::cvtColor(image, rgb, image.channels() == 1 ? cv::COLOR_GRAY2RGB : cv::COLOR_BGR2RGB);
  // The resize runs on the integer samples, before the conversion to float, so its rounding to
  // whole levels is part of the result. Converting first would give other bits.
  cv::resize(rgb, resized, cv::Size(size, size), 0, 0, cv::INTER_AREA);
  resized.convertTo(f, CV_32F);
  const int sizes[] = {1, 3, size, size};
  cv::Mat out(4, sizes, CV_32F);
  float* dst = out.ptr<float>();
  // The pixels are interleaved and the model wants whole channel planes, so the channel is the
  // slowest index in the target. Division, subtraction and division stay in this order and in
  // float32; a combined scale and offset would round differently.
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      for (int ch = 0; ch < 3; ++ch)
        dst[(static_cast<std::size_t>(ch) * size + y) * size + x] =
            (f.ptr<float>(y)[x * 3 + ch] / 255.0f - detail::MEAN[ch]) / detail::STD[ch];
  return out;
}

// preprocess is static and needs no session, so this test also runs on machines where the
// generated models are not available.
TEST(Extractor, PreprocessIsTheLiteralStepsBitForBit) {
  cv::RNG rng(11);
  auto random = [&](int rows, int cols, int type) {
    cv::Mat m(rows, cols, type);
    // The upper bound of a uniform fill is exclusive, so 256 and 65536 cover the full range of
    // each depth.
    rng.fill(m, cv::RNG::UNIFORM, 0, type == CV_16UC3 ? 65536 : 256);
    return m;
  };
  struct Case {
    cv::Mat image;
    int size;
  };
  // Non-integer and integer downscales, an upscale, odd shapes, grey and a 16-bit frame.
  const Case cases[] = {{random(480, 640, CV_8UC3), 448}, {random(480, 640, CV_8UC3), 224},
                        {random(896, 896, CV_8UC3), 448}, {random(100, 150, CV_8UC3), 224},
                        {random(37, 53, CV_8UC3), 28},    {random(480, 640, CV_8UC1), 224},
                        {random(61, 29, CV_8UC1), 42},    {random(50, 70, CV_16UC3), 28}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.image.cols << "x" << c.image.rows << "x" << c.image.channels() << " -> "
                                    << c.size);
    const cv::Mat got = DinoV2Extractor::preprocess(c.image, c.size);
    const cv::Mat want = reference_input(c.image, c.size);
    ASSERT_EQ(got.dims, 4);
    // The dimensions are checked first because memcmp reads as many bytes from got as the
    // reference holds.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(got.size[i], want.size[i]);
    EXPECT_EQ(std::memcmp(got.data, want.data, want.total() * sizeof(float)), 0);
  }
}

TEST(Extractor, PooledFeaturesAreThePoolOfTheLayerMean) {
  NEED_MODELS();
  DinoV2Extractor& ex = get_extractor("tiny", "cpu");
  // Scaled to 112 the image has 112 / 14 = 8 patches per side, so even a window of 5 meets inner
  // cells as well as border cells.
  cv::Mat img(150, 170, CV_8UC3);
  cv::randu(img, 0, 256);
  // One layer is pooled straight from the model's output, a list of layers from their mean:
  // both equal the pool of the unpooled map, bit for bit.
  for (const std::vector<int>& layers : {std::vector<int>{-1}, std::vector<int>{-1, -1}, std::vector<int>{0, 2, 2}})
    for (int k : {2, 3, 5}) {
      SCOPED_TRACE(testing::Message() << testing::PrintToString(layers) << " k " << k);
      const cv::Mat plain = ex.extract(img, 112, layers, 0);
      const cv::Mat pooled = ex.extract(img, 112, layers, k);
      const cv::Mat want = detail::avg_pool_same(plain, k);
      ASSERT_EQ(pooled.type(), want.type());
      ASSERT_EQ(pooled.size(), want.size());
      EXPECT_EQ(std::memcmp(pooled.data, want.data, want.total() * want.elemSize()), 0);
    }
}

TEST(Extractor, SizesGreyAndSqueeze) {
  NEED_MODELS();
  DinoV2Extractor& ex = get_extractor("tiny", "cpu");
  // The grid is the size divided by 14, rounded down: 230 / 14 = 16.4 gives 16, and 27 still gives
  // one patch.
  const std::pair<int, int> sizes[] = {{224, 16}, {230, 16}, {448, 32}, {14, 1}, {27, 1}};
  for (auto [img_size, grid] : sizes) {
    EXPECT_EQ(ex.grid_for(img_size), grid);
    cv::Mat f = ex.extract(patch_image(img_size), img_size);
    EXPECT_EQ(f.size(), cv::Size(grid, grid)) << img_size;
    EXPECT_EQ(f.channels(), 4);
  }

  cv::Mat grey(100, 150, CV_8UC1);
  cv::randu(grey, 0, 256);
  cv::Mat bgr;
  cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
  // Grey goes in as three equal channels, so it must match its BGR copy exactly, not just closely.
  EXPECT_EQ(cv::norm(ex.extract(grey), ex.extract(bgr), cv::NORM_INF), 0.0);

  // Samples of other depths are scaled by 255 the same way (no byte reinterpretation).
  cv::Mat deep(60, 60, CV_16UC3, cv::Scalar(255, 255, 255));
  // Layer 0 has the factor 1, so the output can be compared with norm directly. A 16-bit 255 must
  // come out as 1.0 before normalisation, just like an 8-bit one.
  cv::Mat deep_f = ex.extract(deep, 28, {0}, 0);
  EXPECT_NEAR(deep_f.at<cv::Vec4f>(1, 1)[1], norm(255, 1), 1e-4);

  // 224 rows x 448 columns: left half one colour, right half another. Squeezed, the left eight
  // patch columns see the first colour; a centre crop would see only the border of the two.
  cv::Mat wide(224, 448, CV_8UC3, cv::Scalar(0, 0, 255));
  wide.colRange(224, 448).setTo(cv::Scalar(255, 0, 0));
  // Squeezing 448 columns to 224 moves the colour change to column 112 = 8 * 14, a patch boundary,
  // so no patch mixes the two colours.
  cv::Mat f = ex.extract(wide, 224, {0}, 0);
  EXPECT_NEAR(f.at<cv::Vec4f>(5, 0)[0], norm(255, 0), 1e-4);  // red
  EXPECT_NEAR(f.at<cv::Vec4f>(5, 7)[0], norm(255, 0), 1e-4);
  EXPECT_NEAR(f.at<cv::Vec4f>(5, 8)[2], norm(255, 2), 1e-4);  // blue
  EXPECT_NEAR(f.at<cv::Vec4f>(5, 15)[0], norm(0, 0), 1e-4);
}

TEST(Extractor, NeighbourhoodPooling) {
  NEED_MODELS();
  DinoV2Extractor& ex = get_extractor("tiny", "cpu");
  cv::Mat flat(224, 224, CV_8UC3, cv::Scalar(60, 120, 180));
  const float v = 3.f * norm(180, 0);  // layer -1, R channel
  // Pooling comes on top of the layer scale: the edge cell keeps 6/9 and the corner 4/9 of the
  // value, because the padding is zero and not a repeat of the border.
  cv::Mat f = ex.extract(flat, 224, {-1}, 3);
  EXPECT_NEAR(f.at<cv::Vec4f>(7, 7)[0], v, 1e-4);
  EXPECT_NEAR(f.at<cv::Vec4f>(0, 7)[0], 6 * v / 9, 1e-4);
  EXPECT_NEAR(f.at<cv::Vec4f>(15, 15)[0], 4 * v / 9, 1e-4);
  EXPECT_EQ(cv::norm(ex.extract(flat, 224, {-1}, 3.7), f, cv::NORM_INF), 0.0);  // k = trunc(3.7)
  const cv::Mat plain = ex.extract(flat, 224, {-1}, 0);
  // A window that truncates to 1 or less means no pooling: 0.5 becomes 0, and negative values are
  // accepted rather than refused.
  for (double k : {1.0, 0.5, -2.0}) EXPECT_EQ(cv::norm(ex.extract(flat, 224, {-1}, k), plain, cv::NORM_INF), 0.0);
}

TEST(Extractor, BadSettingsAreValueErrors) {
  NEED_MODELS();
  DinoV2Extractor& ex = get_extractor("tiny", "cpu");
  const cv::Mat img = patch_image(224);
  struct Case {
    int img_size;
    std::vector<int> layers;
    const char* text;
  };
  // The rejected values lie just outside the valid ranges: 13 is one below the patch size, and
  // with three layers the indices run from -3 to 2, so 3 and -4 are the first to fail.
  const Case cases[] = {
      {13, {-1}, "below the patch size"},
      {0, {-1}, "below the patch size"},
      {224, {}, "nothing to average"},
      {224, {3}, "out of range for a model with 3 layers"},
      {224, {-4}, "out of range"},
  };
  for (const Case& c : cases) {
    try {
      ex.extract(img, c.img_size, c.layers);
      // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the test at
      // the first accepted one.
      ADD_FAILURE() << "accepted " << c.img_size << " " << testing::PrintToString(c.layers);
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
  // 224 / 16 = 14 patches per side give 196 tokens, while the grid derived from the patch size 14
  // needs 256. Without the check the extractor would read past the end of the model's output.
  DinoV2Extractor& shorter = get_extractor("tiny_short", "cpu");  // stride 16: 196 + 5 tokens
  try {
    shorter.extract(img, 224);
    ADD_FAILURE() << "a model with too few tokens was accepted";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("201 tokens, fewer than the 16x16 patch grid"), std::string::npos) << e.what();
  }
}

// Half precision carries about three decimal digits, hence a tolerance of 2 % instead of the 2e-5
// used for the float32 model. The caller still receives float32 features.
TEST(Extractor, Float16ModelAndUndeclaredHidden) {
  NEED_MODELS();
  DinoV2Extractor& f16 = get_extractor("tiny_f16", "cpu");
  EXPECT_TRUE(f16.input_is_float16());
  const cv::Mat img = patch_image(224);
  cv::Mat got = f16.extract(img, 224, {-2, -1}, 0);
  EXPECT_EQ(got.type(), CV_32FC4);
  // Steps of 5 and 3 both end on 15, so the sample includes the first and last row and column of
  // the grid.
  for (int py = 0; py < 16; py += 5)
    for (int px = 0; px < 16; px += 3) {
      auto want = expected_cell(py, px, 2.5f);
      for (int k = 0; k < 4; ++k) EXPECT_NEAR(got.at<cv::Vec4f>(py, px)[k], want[k], 0.02f * (1 + std::abs(want[k])));
    }
  DinoV2Extractor& sym = get_extractor("tiny_nohidden", "cpu");
  EXPECT_EQ(sym.hidden, 384);                       // a symbolic last axis counts as undeclared
  EXPECT_EQ(sym.extract(img).channels(), 4);        // the data decide C
}

TEST(Extractor, ConcurrentExtractOnOneRunner) {
  NEED_MODELS();
  DinoV2Extractor& ex = get_extractor("tiny", "cpu");
  const cv::Mat img = patch_image(224);
  const cv::Mat want = ex.extract(img);
  std::atomic<int> same{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        // The threads only add to an atomic counter; the verdict is given after they have ended.
        // Any difference from the single-threaded result leaves the count below 4 * 5 = 20.
        for (int i = 0; i < 5; ++i) same += cv::norm(ex.extract(img), want, cv::NORM_INF) == 0.0;
      });
  }
  EXPECT_EQ(same.load(), 20);
}

bool in_snapshot(const std::string& model, const std::string& key) {
  for (const RunnerInfo& r : cache_snapshot())
    if (r.model == model && r.device_key == key) return true;
  return false;
}

// The key is the device asked for, not the one in use. A missing device, an empty string and
// "auto" share one runner, while "cpu" gets its own even where both run on the CPU.
TEST(GetExtractor, OneRunnerPerModelAndDeviceKey) {
  NEED_MODELS();
  DinoV2Extractor& a = get_extractor();
  EXPECT_EQ(&get_extractor(), &a);
  EXPECT_EQ(&get_extractor(DEFAULT_MODEL, ""), &a);
  EXPECT_EQ(&get_extractor(DEFAULT_MODEL, "auto"), &a);
  EXPECT_NE(&get_extractor(DEFAULT_MODEL, "cpu"), &a);
  EXPECT_EQ(a.model_name, DEFAULT_MODEL);
  EXPECT_TRUE(in_snapshot(DEFAULT_MODEL, "auto"));
  EXPECT_TRUE(in_snapshot(DEFAULT_MODEL, "cpu"));
  // The cache lives as long as the process, so this loop also sees the runners left by earlier
  // tests.
  for (const RunnerInfo& r : cache_snapshot()) {
    EXPECT_EQ(r.provider, CPU) << r.model;  // no GPU here
    EXPECT_EQ(r.device, "cpu");
  }
}

TEST(GetExtractor, EightThreadsAtOnceLoadOnce) {
  NEED_MODELS();
  // The cache cannot be emptied here, so a copy under a new name provides a model that has not
  // been loaded yet.
  fs::copy_file(*dir / "tiny.onnx", *dir / "crowd.onnx", fs::copy_options::overwrite_existing);
  LogCapture logs;
  std::vector<DinoV2Extractor*> got(8, nullptr);
  {
    // The flag is declared before the threads, so it is destroyed after they have been joined and
    // no thread can read it too late. Holding them until it is set makes the eight calls overlap.
    std::atomic<bool> go{false};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        got[t] = &get_extractor("crowd", "cpu");
      });
    go = true;
  }
  for (DinoV2Extractor* p : got) EXPECT_EQ(p, got[0]);
  int entries = 0;
  for (const RunnerInfo& r : cache_snapshot()) entries += r.model == "crowd";
  EXPECT_EQ(entries, 1);
  // One entry alone would not prove a single load, since a late thread could load a second session
  // and throw it away. The single log line rules that out.
  EXPECT_EQ(logs.messages("ostra.patchcore.backbone", spdlog::level::info),
            std::vector<std::string>{"DINOv2 ONNX loaded: crowd.onnx (CPUExecutionProvider)"});
}

TEST(GetExtractor, CudaWishedOnCpuOnlyHostRunsOnCpu) {
  NEED_MODELS();
  const auto offered = ort::available_providers();
  // The runtime may list CUDA although the libraries behind it are missing. Then the session
  // itself falls back and warns differently from the case where CUDA is not offered, so the
  // expected text depends on this.
  const bool cuda_listed = std::find(offered.begin(), offered.end(), "CUDAExecutionProvider") != offered.end();
  LogCapture logs;
  DinoV2Extractor& ex = get_extractor("tiny", "cuda");
  EXPECT_EQ(ex.provider, CPU);
  EXPECT_EQ(ex.device, "cpu");
  const std::string expected =
      cuda_listed ? "CUDAExecutionProvider requested but CPUExecutionProvider is in use — CUDA runtime (cuBLAS/cuDNN) may be missing"
                  : "CUDA requested but onnxruntime-gpu is not installed; running on CPU";
  EXPECT_EQ(logs.messages("ostra.patchcore.backbone", spdlog::level::warn), std::vector<std::string>{expected});
  // ONNX Runtime's own account of the failed CUDA load reaches our logger, at debug only.
  EXPECT_TRUE(logs.messages("ostra.onnxruntime", spdlog::level::warn).empty());
  if (cuda_listed) EXPECT_FALSE(logs.messages("ostra.onnxruntime").empty());
  EXPECT_EQ(ex.extract(patch_image(224)).size(), cv::Size(16, 16));  // and it runs
}

TEST(GetExtractor, MissingFileLeavesNoEntryAndIsRetried) {
  NEED_MODELS();
  fs::remove(*dir / "late.onnx");
  EXPECT_FALSE(is_available("late"));
  // The expected text is taken from the weights lookup itself, so the test does not repeat its
  // wording and paths.
  std::string expected;
  try {
    weights::model_path("patchcore", "late.onnx");
  } catch (const weights::WeightsNotFound& e) {
    expected = e.what();
  }
  ASSERT_FALSE(expected.empty());
  try {
    get_extractor("late", "cpu");
    FAIL() << "a missing model file was accepted";
  } catch (const BackboneError& e) {
    EXPECT_EQ(std::string(e.what()), expected);
    // If nothing were nested, rethrow_if_nested would do nothing and the check would fail, so this
    // proves that the cause is kept inside the BackboneError.
    EXPECT_THROW(std::rethrow_if_nested(e), weights::WeightsNotFound);
  }
  EXPECT_FALSE(in_snapshot("late", "cpu"));

  // The same name must work once the file is there, without a restart: a failed load may not leave
  // anything in the cache that answers later calls.
  fs::copy_file(*dir / "tiny.onnx", *dir / "late.onnx");
  EXPECT_TRUE(is_available("late"));
  EXPECT_EQ(get_extractor("late", "cpu").provider, CPU);
  EXPECT_TRUE(in_snapshot("late", "cpu"));
}

TEST(GetExtractor, DamagedFileFailsWithOnnxRuntimeError) {
  NEED_MODELS();
  // The file is found here but cannot be loaded, and ONNX Runtime's own exception comes through
  // instead of a BackboneError. Callers have to expect both types.
  EXPECT_THROW(get_extractor("damaged", "cpu"), Ort::Exception);
  EXPECT_FALSE(in_snapshot("damaged", "cpu"));
}

TEST(OrtRuntime, VersionProvidersAndTelemetrySwitch) {
  // Loading here lets the test run alone as well as after tests that have already loaded the
  // library.
  ort::load();
  EXPECT_TRUE(ort::is_loaded());
  EXPECT_EQ(ort::version().rfind("1.", 0), 0u) << ort::version();
  auto providers = ort::available_providers();
  EXPECT_NE(std::find(providers.begin(), providers.end(), CPU), providers.end());
  const char* telemetry = std::getenv("ORT_DISABLE_TELEMETRY");
  ASSERT_NE(telemetry, nullptr);
  EXPECT_STREQ(telemetry, "1");
}

TEST(OrtRuntime, LibraryOverrideIsTheOnlyPlaceTried) {
  test::TempDir d;
  {
    test::ScopedEnv env(ort::LIBRARY_ENV, d.path().string());
    // An override that names a folder gets the library's file name appended; one that names a file
    // is used as it stands. In both cases the list has one entry, so there is no silent fallback
    // to another copy.
    EXPECT_EQ(ort::detail::library_candidates(), std::vector<std::string>{(d / "libonnxruntime.so.1").string()});
  }
  {
    test::ScopedEnv env(ort::LIBRARY_ENV, "/opt/x/libonnxruntime.so.1.30.0");
    EXPECT_EQ(ort::detail::library_candidates(), std::vector<std::string>{"/opt/x/libonnxruntime.so.1.30.0"});
  }
  test::ScopedEnv env(ort::LIBRARY_ENV, std::nullopt);
  auto usual = ort::detail::library_candidates();
  ASSERT_GE(usual.size(), 2u);
  EXPECT_EQ(usual.back(), "libonnxruntime.so.1");  // the loader's own search comes last
  // Every other place lies in this program's own prefix (the folder above its folder): none is a
  // path of the machine that built it.
  const std::filesystem::path prefix = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
  // The slash after the prefix matters: without it a sibling folder whose name merely starts the
  // same would pass. The last entry is left out because it is a bare file name.
  for (std::size_t i = 0; i + 1 < usual.size(); ++i)
    EXPECT_EQ(usual[i].rfind(prefix.string() + "/", 0), 0u) << usual[i] << " outside " << prefix;
}

// Runs in a child process whose ONNX Runtime cannot be found (the library, once loaded, stays).
TEST(OrtMissingChild, RunnerReportsReinstall) {
  if (std::getenv("OSTRA_FEATURES_ORT_MISSING") == nullptr) GTEST_SKIP() << "runs only as the child of OrtMissing";
  EXPECT_THROW(ort::load(), ort::RuntimeUnavailable);
  EXPECT_FALSE(ort::is_loaded());
  // Asking for "cpu" needs no provider list, yet it still fails here: the library is loaded before
  // the wish is looked at.
  EXPECT_THROW(ort::detail::requested_providers(std::string("cpu"), *get_logger("x")), ort::RuntimeUnavailable);
  try {
    // This process has generated no models, so the expected message also shows that a missing
    // runtime is reported before the model file is looked for.
    DinoV2Extractor ex("tiny", "cpu");
    FAIL() << "constructed without ONNX Runtime";
  } catch (const BackboneError& e) {
    EXPECT_STREQ(e.what(), "onnxruntime is required. Reinstall: scripts/setup");
    EXPECT_NE(describe(e).find("/nonexistent/libonnxruntime.so.1"), std::string::npos) << describe(e);
    EXPECT_THROW(std::rethrow_if_nested(e), ort::RuntimeUnavailable);
  }
  EXPECT_TRUE(cache_snapshot().empty());
}

TEST(OrtMissing, RunnerReportsReinstallInChildProcess) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  std::string out;
  // The variables are set for the child alone, so this process keeps its own library. The quotes
  // protect a path with spaces, and the filter keeps the child from starting this test again.
  const int rc = test::run_command("OSTRA_FEATURES_ORT_MISSING=1 OSTRA_ONNXRUNTIME_LIB=/nonexistent/libonnxruntime.so.1 '" +
                                       self.string() + "' --gtest_filter=OrtMissingChild.* 2>&1",
                                   &out);
  EXPECT_EQ(rc, 0) << out;
  // The exit code is not enough: a skipped test also ends with 0. Had the child skipped, the
  // summary would count 0 passed tests.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace ostra::patchcore
