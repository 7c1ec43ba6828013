// The site file: the input is written as the file OSTRA_CONFIG names and read the ways the
// system reads it at start-up (the whole configuration, the VAZUD asset paths, the interpreter).
#include <cstdlib>

#include "fuzz/fuzz_util.h"
#include "ostra/config/config.h"
#include "ostra/core/errors.h"

using namespace ostra;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path file = [] {
    const fs::path f = fuzz::fresh_dir("site") / "site.yaml";
    ::setenv("OSTRA_CONFIG", f.c_str(), 1);
    for (const char* v : {"OSTRA_ARTIFACTS_DIR", "OSTRA_PYTHON", "OSTRA_VAZUD_SAM_DIR", "OSTRA_VAZUD_TEACHER",
                          "OSTRA_VAZUD_IMAGENET", "OSTRA_VAZUD_CKPT"})
      ::unsetenv(v);
    return f;
  }();
  fuzz::write_file(file, fuzz::as_text(data, size));
  try {
    const SiteConfig site = load_config();
    (void)json_to_yaml(site.raw);
    (void)site.raw.dump(-1, ' ', false, Json::error_handler_t::replace);
    (void)vazud_train_assets();
    (void)python_interpreter();
  } catch (const ValueError&) {
    // `ostra serve` and every command stop with the message, naming the file.
  }
  return 0;
}
