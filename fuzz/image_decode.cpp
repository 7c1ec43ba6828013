// Image decoding: the input as an encoded picture, as the drop-folder camera and the uploads
// hand it over.
#include "fuzz/fuzz_util.h"
#include "ostra/core/errors.h"
#include "ostra/utils/imaging.h"

using namespace ostra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const cv::Mat img = utils::decode_image(std::span<const std::uint8_t>(data, size));
    if (img.type() != CV_8UC3 || img.empty()) std::abort();
  } catch (const ValueError&) {
    // Not a picture: the camera skips the file, the upload is refused.
  } catch (const cv::Exception&) {
    // OpenCV's errors pass unchanged, by the contract.
  }
  return 0;
}
