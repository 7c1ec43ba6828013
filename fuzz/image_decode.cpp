// Image decoding: the input as an encoded picture, as the drop-folder camera and the uploads
// hand it over.
#include "fuzz/fuzz_util.h"
#include "ostra/core/errors.h"
#include "ostra/utils/imaging.h"

using namespace ostra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    const cv::Mat img = utils::decode_image(bytes);
    if (img.type() != CV_8UC3 || img.empty()) std::abort();
    // The size limit is checked on the header before decoding, so a decoded picture must have
    // exactly the size its header states (turned, for a JPEG's EXIF orientation).
    const auto claimed = utils::image_header_size(bytes);
    const auto w = static_cast<std::uint64_t>(img.cols), h = static_cast<std::uint64_t>(img.rows);
    if (!claimed || !((claimed->width == w && claimed->height == h) || (claimed->width == h && claimed->height == w)))
      std::abort();
  } catch (const ValueError&) {
    // Not a picture: the camera skips the file, the upload is refused.
  } catch (const cv::Exception&) {
    // OpenCV's errors pass unchanged, by the contract.
  }
  return 0;
}
