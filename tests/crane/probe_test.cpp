// The CRANE runner's cache as the status endpoint reads it, and the CRANE overlay.
#include <gtest/gtest.h>

#include "crane/fake_crane_engine.h"
#include "ostra/api/system.h"
#include "ostra/inspection/modules/crane/overlay.h"
#include "ostra/inspection/registry.h"
#include "ostra/utils/base64.h"
#include "ostra/utils/imaging.h"

namespace ostra::crane {
namespace {

TEST(CraneProbe, StatusEndpointReadsTheCraneSlot) {
  if (!cache_snapshot().empty()) GTEST_SKIP() << "needs a process whose CRANE cache is empty (ctest runs tests alone)";
  load_builtin_modules();
  test::install_fake();
  // Before any engine: nothing cached in any runner module of this process.
  EXPECT_EQ(api::onnx_device()["device"], "unknown");
  get_crane();
  const Json block = api::onnx_device();
  EXPECT_EQ(block["provider"], "FakeExecutionProvider");  // only the CRANE cache holds a runner
  EXPECT_EQ(block["device"], "cpu");
  const auto probe = inspection::provider_probes()[static_cast<std::size_t>(inspection::ProbeSlot::crane)];
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe(), std::vector<std::string>{"FakeExecutionProvider"});
}

cv::Mat overlay_pixels(const cv::Mat& image, const cv::Mat& map, double sigma) {
  const auto png = utils::base64_decode(render_overlay(image, map, sigma));
  if (!png) return {};
  return utils::decode_image(std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
}

TEST(CraneOverlay, ZeroToOneSpansJetAndSigmaSmooths) {
  const cv::Mat image(60, 80, CV_8UC3, cv::Scalar::all(0));
  cv::Mat step(60, 80, CV_32F, cv::Scalar(0));  // left half 0, right half 1
  step.colRange(40, 80).setTo(1.0);
  const cv::Mat sharp = overlay_pixels(image, step, 0.0), smooth = overlay_pixels(image, step, 4.0);
  ASSERT_EQ(sharp.size(), image.size());
  ASSERT_EQ(sharp.type(), CV_8UC3);
  // 0.4 of JET's ends over black: dark blue at 0, dark red at 1.
  EXPECT_EQ(sharp.at<cv::Vec3b>(30, 0), cv::Vec3b(51, 0, 0));
  EXPECT_EQ(sharp.at<cv::Vec3b>(30, 79), cv::Vec3b(0, 0, 51));
  EXPECT_EQ(overlay_pixels(image, step, -1.0).at<cv::Vec3b>(30, 40), sharp.at<cv::Vec3b>(30, 40));  // no smoothing
  EXPECT_NE(smooth.at<cv::Vec3b>(30, 36), sharp.at<cv::Vec3b>(30, 36));  // the edge is blurred
  const cv::Mat grey(20, 20, CV_8UC1, cv::Scalar(100));
  EXPECT_EQ(overlay_pixels(grey, step, 2.0).size(), grey.size());  // a map of another size is resized
  EXPECT_THROW(render_overlay(cv::Mat(), step, 1.0), ValueError);
}

}  // namespace
}  // namespace ostra::crane
