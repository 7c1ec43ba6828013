#if OSTRA_HAVE_LIBDMTX

#include <algorithm>
#include <cmath>
#include <memory>

#include <dmtx.h>
#include <opencv2/imgproc.hpp>

#include "ostra/core/errors.h"
#include "ostra/core/utf8.h"
#include "ostra/inspection/modules/barcode/backends.h"

namespace ostra::barcode::detail {
namespace {

// libdmtx's handles, each owned once (its destroy functions take the address of the pointer).
template <typename T, DmtxPassFail (*Destroy)(T**)>
struct DmtxFree {
  void operator()(T* p) const { Destroy(&p); }
};
using DmtxImagePtr = std::unique_ptr<DmtxImage, DmtxFree<DmtxImage, dmtxImageDestroy>>;
using DmtxDecodePtr = std::unique_ptr<DmtxDecode, DmtxFree<DmtxDecode, dmtxDecodeDestroy>>;
using DmtxRegionPtr = std::unique_ptr<DmtxRegion, DmtxFree<DmtxRegion, dmtxRegionDestroy>>;
using DmtxMessagePtr = std::unique_ptr<DmtxMessage, DmtxFree<DmtxMessage, dmtxMessageDestroy>>;

// The one place where a libdmtx null result becomes our error.
template <typename P>
P check(P p, const char* call) {
  if (!p) throw RuntimeError(std::string("libdmtx: ") + call + " failed");
  return p;
}

cv::Mat to_grey(const cv::Mat& image) {
  if (image.dims != 2) throw ValueError("libdmtx needs an image of rows x columns");
  if (image.empty() || image.depth() != CV_8U)
    throw ValueError("libdmtx needs a non-empty 8-bit image, got " + cv::typeToString(image.type()));
  cv::Mat grey;
  switch (image.channels()) {
    case 1: grey = image; break;
    case 3: cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY); break;
    case 4: cv::cvtColor(image, grey, cv::COLOR_BGRA2GRAY); break;
    default: throw ValueError("libdmtx needs a grey, BGR or BGRA image, got " + std::to_string(image.channels()) + " channels");
  }
  return grey.isContinuous() ? grey : grey.clone();
}

// The symbol's upright bounding rectangle in pixels of the shrunk image, top measured from the
// first row (libdmtx itself counts y from the bottom row).
std::vector<Point> symbol_corners(const DmtxRegion& reg, int shrunk_height, int shrink) {
  double xs[4], ys[4];
  const double fit[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  for (int i = 0; i < 4; ++i) {
    DmtxVector2 in{fit[i][0], fit[i][1]}, out{};
    dmtxMatrix3VMultiply(&out, &in, const_cast<double (*)[3]>(reg.fit2raw));
    xs[i] = out.X;
    ys[i] = out.Y;
  }
  const auto [xmin, xmax] = std::minmax_element(xs, xs + 4);
  const auto [ymin, ymax] = std::minmax_element(ys, ys + 4);
  const auto pixel = [](double v) {
    if (!std::isfinite(v) || std::fabs(v) > 1e8) throw RuntimeError("libdmtx: symbol outside the image");
    return static_cast<int>(std::floor(v + 0.5));
  };
  const int left = pixel(*xmin), right = pixel(*xmax);
  const int top = shrunk_height - 1 - pixel(*ymax), bottom = shrunk_height - 1 - pixel(*ymin);
  return dmtx_corners(left, top, right - left, bottom - top, shrink);
}

}  // namespace

std::vector<DecodedCode> decode_libdmtx(const cv::Mat& image) {
  std::vector<DecodedCode> out;
  guarded("libdmtx", out, [&] {
    const cv::Mat grey = to_grey(image);
    const int shrink = dmtx_shrink(grey.rows, grey.cols);
    // Borrowed pixels: `grey` outlives every libdmtx handle made from it.
    DmtxImagePtr img(check(dmtxImageCreate(grey.data, grey.cols, grey.rows, DmtxPack8bppK), "dmtxImageCreate"));
    DmtxDecodePtr dec(check(dmtxDecodeCreate(img.get(), shrink), "dmtxDecodeCreate"));
    const int shrunk_height = dmtxDecodeGetProp(dec.get(), DmtxPropHeight);
    // One deadline for the whole search, so many candidate regions cannot add up.
    DmtxTime deadline = dmtxTimeAdd(dmtxTimeNow(), DMTX_TIMEOUT_MS);
    while (true) {
      DmtxRegionPtr reg(dmtxRegionFindNext(dec.get(), &deadline));
      if (!reg) break;
      DmtxMessagePtr msg(dmtxDecodeMatrixRegion(dec.get(), reg.get(), DmtxUndefined));
      if (!msg) continue;
      const std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(std::max(msg->outputIdx, 0)), msg->outputSize);
      const std::string_view bytes(reinterpret_cast<const char*>(msg->output), len);
      out.push_back({decode_utf8_replace(bytes), "DATA_MATRIX", "libdmtx", symbol_corners(*reg, shrunk_height, shrink)});
    }
  });
  return out;
}

}  // namespace ostra::barcode::detail

#endif
