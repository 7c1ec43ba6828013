// NPY: the input as the bytes of one .npy array (a model state member), parsed and, when
// accepted, written back.
#include "fuzz/fuzz_util.h"
#include "ostra/core/errors.h"
#include "ostra/core/npy.h"

using namespace ostra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const cv::Mat m = npy::from_npy(fuzz::as_text(data, size));
    (void)npy::to_npy(m);
  } catch (const ValueError&) {
    // The model-state load reports the member and the reason.
  }
  return 0;
}
