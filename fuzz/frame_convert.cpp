// Frame conversion: a GenICam buffer component as the consumer fills it, described by the
// first bytes of the input (sizes, sample width, format names, PFNC code), with the rest of
// the input as the pixel buffer, converted as the camera converts every frame.
#include <opencv2/core.hpp>

#include "fuzz/fuzz_util.h"
#include "ostra/io/camera/base.h"
#include "ostra/io/camera/gentl/pixel_format.h"

using namespace ostra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ByteReader in(data, size);
  const std::uint8_t flags = in.byte();
  io::gentl::Component comp;
  comp.elem_bits = (flags & 1) ? 16 : 8;
  comp.width = in.uint(4);
  comp.height = in.uint(4);
  comp.x_padding = in.uint(2);
  if (flags & 2) comp.data_format = in.text();
  if (flags & 4) comp.num_components_per_pixel = in.byte();
  if (flags & 8) comp.pfnc_code = static_cast<std::uint32_t>(in.uint(4));
  const std::string node_fmt = (flags & 16) ? in.text() : std::string();
  const std::string bayer = (flags & 32) ? in.text() : std::string();
  // The buffer in its own allocation, so a read past its end is caught.
  const std::string_view rest = in.rest();
  std::vector<std::uint8_t> buffer(rest.begin(), rest.end());
  comp.data = buffer.empty() ? nullptr : buffer.data();
  comp.bytes = buffer.size();
  try {
    const cv::Mat bgr = io::gentl::to_bgr(comp, node_fmt, bayer);
    if (bgr.empty() || bgr.depth() != CV_8U) std::abort();
  } catch (const io::CameraError&) {
    // The camera logs the frame as unusable.
  } catch (const cv::Exception&) {
    // OpenCV's own conversion errors pass unchanged, by the contract.
  }
  return 0;
}
