// The antialiasing resize against Pillow's own output, and the detector input preparation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ostra/core/errors.h"
#include "ostra/inspection/detect/pil_resize.h"
#include "ostra/inspection/detect/prepare.h"

namespace ostra::detect {
namespace {

namespace fs = std::filesystem;

// The pseudo-random RGB pattern of tools/make_resize_fixtures.py.
cv::Mat test_pattern(int width, int height) {
  // The long long constants keep the products from overflowing int: column 1919 alone gives about
  // 1.4e11. Only the low byte is stored, and channel 0 stands for red, so the fixtures match only
  // while the script and this function agree.
  cv::Mat m(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c)
        m.at<cv::Vec3b>(y, x)[c] = static_cast<std::uint8_t>(
            ((x * 73856093LL) ^ (y * 19349663LL) ^ (c * 83492791LL)) & 255);
  return m;
}

fs::path fixture_dir() {
  const char* src = std::getenv("OSTRA_SOURCE_DIR");
  // The environment variable wins over the path compiled in through the macro of the same name, so
  // a built test can be run against a source tree elsewhere.
  return fs::path(src ? src : OSTRA_SOURCE_DIR) / "tests" / "fixtures" / "resize";
}

struct PillowCase {
  int sw, sh, tw, th;
};

// gtest finds this by argument-dependent lookup and names a failing case as 301x157->64x40 instead
// of dumping its bytes.
void PrintTo(const PillowCase& c, std::ostream* os) { *os << c.sw << "x" << c.sh << "->" << c.tw << "x" << c.th; }

class MatchesPillow : public ::testing::TestWithParam<PillowCase> {};

// Catches any drift from Pillow's arithmetic (filter support, coefficient rounding, pass order,
// 8-bit rounding between passes): a single sample off by one fails.
TEST_P(MatchesPillow, BitIdentical) {
  const PillowCase c = GetParam();
  const std::string name = std::to_string(c.sw) + "x" + std::to_string(c.sh) + "_to_" + std::to_string(c.tw) + "x" +
                           std::to_string(c.th) + ".png";
  cv::Mat expected = cv::imread((fixture_dir() / name).string(), cv::IMREAD_COLOR);
  ASSERT_FALSE(expected.empty()) << "missing fixture " << name << ": run tools/make_resize_fixtures.py";
  cv::cvtColor(expected, expected, cv::COLOR_BGR2RGB);  // the fixture holds RGB samples
  const cv::Mat got = antialias_bilinear_resize(test_pattern(c.sw, c.sh), c.tw, c.th);
  ASSERT_EQ(got.size(), expected.size());
  ASSERT_EQ(got.type(), CV_8UC3);
  EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0.0) << name;
}

// The sizes cover columns alone (1920 to 640 with 3 rows kept), both axes shrinking, both
// enlarging, a single pixel spread out, and mixed directions (97 to 40, 20 to 45). A new entry
// needs a fixture of the matching name.
INSTANTIATE_TEST_SUITE_P(Fixtures, MatchesPillow,
                         ::testing::Values(PillowCase{1920, 3, 640, 3}, PillowCase{301, 157, 64, 40},
                                           PillowCase{13, 7, 50, 30}, PillowCase{1, 1, 640, 640},
                                           PillowCase{97, 20, 40, 45}));

struct WeightCase {
  int in, out, target, first;
  std::vector<double> weights;
};

TEST(BilinearWeights, WorkedTable) {
  // Triangle weights, divided by their sum. From 1920 to 640 the scale is 3 and so is the support:
  // target 0 is centred at 1.5 and sees pixel centres 0.5, 1.5, 2.5 and 3.5 with 2/3, 1, 2/3 and
  // 1/3, which over their sum 8/3 give the first row. When enlarging, the support stays 1: target
  // 1 of 320 to 640 is centred at 0.75 and takes 0.75 of pixel 0 and 0.25 of pixel 1.
  const std::vector<WeightCase> cases = {
      {1920, 640, 0, 0, {0.25, 0.375, 0.25, 0.125}},
      {1920, 640, 1, 2, {1.0 / 9, 2.0 / 9, 1.0 / 3, 2.0 / 9, 1.0 / 9}},
      {1920, 640, 639, 1916, {0.125, 0.25, 0.375, 0.25}},
      {320, 640, 0, 0, {1.0}},
      {320, 640, 1, 0, {0.75, 0.25}},
      {320, 640, 2, 0, {0.25, 0.75}},
  };
  for (const WeightCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + "->" + std::to_string(c.out) + " target " + std::to_string(c.target));
    const detail::AxisWeights w = detail::bilinear_weights(c.in, c.out);
    const std::size_t i = static_cast<std::size_t>(c.target);
    // Taps of weight 0 at the ends are left out, as in the table.
    std::vector<double> taps;
    int first = -1;
    // The weights lie flat with ksize slots per target, of which the first count[i] are in use;
    // first[i] is the source index of slot 0.
    for (int t = 0; t < w.count[i]; ++t) {
      const double v = w.weights[i * static_cast<std::size_t>(w.ksize) + static_cast<std::size_t>(t)];
      if (v == 0.0) continue;
      if (first < 0) first = w.first[i] + t;
      taps.push_back(v);
    }
    EXPECT_EQ(first, c.first);
    ASSERT_EQ(taps.size(), c.weights.size());
    for (std::size_t k = 0; k < taps.size(); ++k) EXPECT_NEAR(taps[k], c.weights[k], 1e-12);
  }
}

TEST(AntialiasResize, UniformStaysUniform) {
  for (const cv::Size src : {cv::Size(1920, 1080), cv::Size(7, 3), cv::Size(333, 1)}) {
    for (int v : {0, 1, 127, 128, 254, 255}) {
      // The channels differ, for example 127, 128 and 63 for v = 127. Rounded coefficients that
      // did not add up to one would show here as a step of one on a flat image.
      const cv::Mat img(src, CV_8UC3, cv::Scalar(v, 255 - v, v / 2));
      const cv::Mat out = antialias_bilinear_resize(img, 640, 640);
      EXPECT_EQ(cv::norm(out, cv::Mat(640, 640, CV_8UC3, cv::Scalar(v, 255 - v, v / 2)), cv::NORM_INF), 0.0)
          << src << " value " << v;
    }
  }
}

TEST(AntialiasResize, SameSizeIsACopyAndChannelsAreIndependent) {
  const cv::Mat img = test_pattern(640, 640);
  const cv::Mat same = antialias_bilinear_resize(img, 640, 640);
  EXPECT_EQ(cv::norm(same, img, cv::NORM_INF), 0.0);
  // Even with nothing to resample the result has its own buffer, so writing to it leaves the input
  // alone.
  EXPECT_NE(same.data, img.data);
  // One channel resized alone equals that channel of the three-channel resize.
  const cv::Mat src = test_pattern(301, 157);
  const cv::Mat all = antialias_bilinear_resize(src, 64, 40);
  cv::Mat one;
  cv::extractChannel(src, one, 1);
  cv::Mat expect;
  cv::extractChannel(all, expect, 1);
  EXPECT_EQ(cv::norm(antialias_bilinear_resize(one, 64, 40), expect, cv::NORM_INF), 0.0);
}

TEST(AntialiasResize, RefusesWhatItCannotResample) {
  EXPECT_THROW(antialias_bilinear_resize(cv::Mat(), 640, 640), ValueError);
  EXPECT_THROW(antialias_bilinear_resize(cv::Mat(4, 4, CV_16UC3), 640, 640), ValueError);
  EXPECT_THROW(antialias_bilinear_resize(cv::Mat(4, 4, CV_8UC(5)), 640, 640), ValueError);
  EXPECT_THROW(antialias_bilinear_resize(cv::Mat(4, 4, CV_8UC3), 0, 640), ValueError);
}

// The vectorised and banded paths against the plain two-pass loops on random images: sizes that
// shrink (windows of 3 to over 16 taps), enlarge or keep an axis, every channel count, a view into
// a larger image (rows not contiguous), and the camera frame the detector gets.
TEST(AntialiasResize, FastPathsEqualThePlainLoops) {
  // The fixed seed makes a failure repeatable. Images and sizes are drawn from this one stream, so
  // a case inserted early changes the random ones after it.
  cv::RNG rng(20240611);
  const auto random_image = [&](int w, int h, int cn) {
    cv::Mat m(h, w, CV_8UC(cn));
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
  };
  struct Case {
    cv::Mat src;
    int tw, th;
  };
  std::vector<Case> cases;
  cases.push_back({random_image(1920, 1080, 3), 640, 640});
  cases.push_back({random_image(1920, 1080, 3), 640, 1080});  // columns only
  cases.push_back({random_image(300, 200, 4), 300, 77});      // rows only
  const cv::Mat big = random_image(700, 300, 3);
  cases.push_back({big(cv::Rect(13, 9, 600, 280)), 200, 90});   // a view: rows not contiguous
  // These are rows 250 to 299 of 300, so a vector load that ran past the last pixel would leave
  // the allocation, not just read a neighbouring row.
  cases.push_back({big(cv::Rect(0, 250, 700, 50)), 100, 7});    // a view ending at the buffer's end
  cases.push_back({random_image(9, 40, 3), 1, 1});
  cases.push_back({random_image(255, 1, 3), 17, 3});            // 15-tap windows, one source row
  for (int i = 0; i < 60; ++i) {
    const int cn = 1 + i % 4;
    const int sw = rng.uniform(1, 400), sh = rng.uniform(1, 120);
    // Braced initialisers are evaluated left to right, so the pixels are drawn before the target
    // size and the sequence does not depend on the compiler.
    cases.push_back({random_image(sw, sh, cn), rng.uniform(1, 200), rng.uniform(1, 100)});
  }
  const int threads = cv::getNumThreads();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.src.cols) + "x" + std::to_string(c.src.rows) + "x" +
                 std::to_string(c.src.channels()) + " -> " + std::to_string(c.tw) + "x" + std::to_string(c.th));
    const cv::Mat expected = detail::reference_resize(c.src, c.tw, c.th);
    for (const int n : {1, 4}) {  // bands of different rows share nothing: any split gives the same bytes
      cv::setNumThreads(n);
      const cv::Mat got = antialias_bilinear_resize(c.src, c.tw, c.th);
      // The thread count is global to OpenCV. It is put back before the assertions because a
      // failing ASSERT leaves the function at once.
      cv::setNumThreads(threads);
      ASSERT_EQ(got.size(), expected.size());
      ASSERT_EQ(cv::norm(got, expected, cv::NORM_INF), 0.0) << n << " threads";
    }
  }
}

// ---- preparation ----

float at(const PreparedInput& p, int plane, int y, int x) {
  const int idx[] = {0, plane, y, x};
  return p.tensor.at<float>(idx);
}

TEST(Preprocess, ShapeAndSizeArray) {
  const PreparedInput p = preprocess(cv::Mat(1080, 1920, CV_8UC3, cv::Scalar(1, 2, 3)));
  ASSERT_EQ(p.tensor.dims, 4);
  EXPECT_EQ(p.tensor.size[0], 1);
  EXPECT_EQ(p.tensor.size[1], 3);
  EXPECT_EQ(p.tensor.size[2], 640);
  EXPECT_EQ(p.tensor.size[3], 640);
  EXPECT_EQ(p.tensor.type(), CV_32F);
  EXPECT_TRUE(p.tensor.isContinuous());
  // This array holds width first, while the tensor's axes put height before width; a frame that is
  // not square exposes a swap.
  EXPECT_EQ(p.size[0], 1920);
  EXPECT_EQ(p.size[1], 1080);
}

TEST(Preprocess, FullSizeImageKeepsItsSamplesInRgbOrder) {
  // Every byte value in every channel and column phase: the vectorised conversion must give
  // exactly s / 255.0f, as the plain division does.
  cv::Mat bgr = test_pattern(640, 640);
  // Since 7 is odd, x * 7 modulo 256 takes 256 different values, so the third channel covers the
  // byte range just as the two plain ramps do.
  for (int x = 0; x < 256; ++x) bgr.at<cv::Vec3b>(0, x) = cv::Vec3b(x, 255 - x, (x * 7) & 255);
  const PreparedInput p = preprocess(bgr);
  // Mismatches are all counted but only the first five reported, since a broken conversion could
  // fail on 640 * 640 * 3 = 1228800 samples.
  int wrong = 0;
  for (int y = 0; y < 640; ++y)
    for (int x = 0; x < 640; ++x) {
      const cv::Vec3b s = bgr.at<cv::Vec3b>(y, x);
      for (int c = 0; c < 3; ++c)
        if (at(p, c, y, x) != s[2 - c] / 255.0f && ++wrong <= 5)
          ADD_FAILURE() << "plane " << c << " at " << x << "," << y << ": " << at(p, c, y, x) << " for " << int(s[2 - c]);
    }
  EXPECT_EQ(wrong, 0);
}

TEST(Preprocess, BlueOnlyImageFillsPlaneTwo) {
  const PreparedInput p = preprocess(cv::Mat(300, 500, CV_8UC3, cv::Scalar(255, 0, 0)));
  double lo, hi;
  // Three rows of 640 * 640 = 409600 samples, one row per colour plane.
  const cv::Mat flat = p.tensor.reshape(1, 3);
  cv::minMaxLoc(flat.row(2), &lo, &hi);
  EXPECT_EQ(lo, 1.0);
  EXPECT_EQ(hi, 1.0);
  cv::minMaxLoc(flat.rowRange(0, 2), &lo, &hi);
  EXPECT_EQ(lo, 0.0);
  EXPECT_EQ(hi, 0.0);
}

TEST(Preprocess, GreyBgraAndOnePixelImages) {
  // reshape turns 200 colour pixels into 600 single-channel columns; the first 200 make a 200 x
  // 100 grey image, and clone packs its rows.
  const cv::Mat grey = test_pattern(200, 100).reshape(1, 100).colRange(0, 200).clone();
  const PreparedInput g = preprocess(grey);
  const cv::Mat planes = g.tensor.reshape(1, 3);
  EXPECT_EQ(cv::norm(planes.row(0), planes.row(1), cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(planes.row(0), planes.row(2), cv::NORM_INF), 0.0);

  const cv::Mat bgr = test_pattern(123, 77);
  cv::Mat bgra;
  cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
  // Alpha must have no effect on the tensor.
  EXPECT_EQ(cv::norm(preprocess(bgra).tensor, preprocess(bgr).tensor, cv::NORM_INF), 0.0);

  const PreparedInput one = preprocess(cv::Mat(1, 1, CV_8UC3, cv::Scalar(10, 20, 30)));
  const cv::Mat op = one.tensor.reshape(1, 3);
  for (int c = 0; c < 3; ++c) {
    double lo, hi;
    cv::minMaxLoc(op.row(c), &lo, &hi);
    EXPECT_EQ(lo, hi);
    EXPECT_EQ(static_cast<float>(lo), (c == 0 ? 30 : c == 1 ? 20 : 10) / 255.0f);
  }
}

TEST(Preprocess, MatchesResizeOfTheRgbImageAndIsDeterministic) {
  const cv::Mat bgr = test_pattern(1920, 1080);
  const PreparedInput a = preprocess(bgr);
  const PreparedInput b = preprocess(bgr);
  EXPECT_EQ(cv::norm(a.tensor, b.tensor, cv::NORM_INF), 0.0);
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  // However preprocess orders its steps, the result must equal converting to RGB, resizing to
  // 8-bit samples and only then dividing by 255.
  const cv::Mat small = antialias_bilinear_resize(rgb, 640, 640);
  for (const cv::Point pt : {cv::Point(0, 0), cv::Point(320, 200), cv::Point(639, 639)})
    for (int c = 0; c < 3; ++c) EXPECT_EQ(at(a, c, pt.y, pt.x), small.at<cv::Vec3b>(pt)[c] / 255.0f);
}

TEST(Preprocess, RefusesOtherLayouts) {
  EXPECT_THROW(preprocess(cv::Mat(10, 10, CV_8UC2)), ValueError);
  EXPECT_THROW(preprocess(cv::Mat(10, 10, CV_32FC3)), ValueError);
  EXPECT_THROW(preprocess(cv::Mat()), ValueError);
}

}  // namespace
}  // namespace ostra::detect
