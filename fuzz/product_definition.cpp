// A product definition: the input is a product's product.json, read through the product store
// as every command and route reads it, then its modules listed as an export does and its ROIs
// applied to a frame as the inspection does.
#include <opencv2/core.hpp>

#include "fuzz/fuzz_util.h"
#include "ostra/core/errors.h"
#include "ostra/management/product.h"
#include "ostra/management/roi.h"
#include "ostra/portability.h"

using namespace ostra;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = fuzz::fresh_dir("artifacts");
  static const management::ProductStore store(root);
  static const cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(1, 2, 3));
  static const fs::path file = [] {
    fs::create_directories(store.product_dir("p"));
    return store.definition_path("p");
  }();
  fuzz::write_file(file, fuzz::as_text(data, size));
  management::ProductDefinition def;
  try {
    def = store.get("p");
  } catch (const ValueError&) {
    return 0;  // not JSON or not a definition: the caller shows the message
  }
  (void)portability::modules_in(def.raw);
  try {
    const cv::Mat cut = management::apply_roi(frame, def.roi);
    for (const management::RegionSpec& r : def.regions) (void)management::apply_roi(cut, r.roi);
  } catch (const ValueError&) {
    // An ROI value that does not convert: the inspection's ERROR verdict names it.
  } catch (const TypeError&) {
  }
  return 0;
}
