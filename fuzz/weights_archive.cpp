// Weight archives: the input is unpacked as a module's archive (zip or tar, plain or
// compressed: the reader recognises the format from the content) into a fresh folder. After
// every run nothing may exist outside that folder, and no link inside it may lead outside.
#include "fuzz/fuzz_util.h"
#include "ostra/core/errors.h"
#include "ostra/weights.h"

using namespace ostra;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path top = fs::canonical(fuzz::fresh_dir("weights"));
  const fs::path module = top / "module";
  fs::create_directories(module);
  const fs::path src = top / "weights.tar";
  fuzz::write_file(src, fuzz::as_text(data, size));
  try {
    weights::detail::extract_archive(src, module, Json{{"sha256", "0"}, {"extract_to", "w"}}, false);
  } catch (const RuntimeError&) {
    // Unsafe, damaged or unreadable: the download reports it (WeightsError is a RuntimeError).
  }
  fuzz::check_contained(top, module, {"weights.tar"});
  return 0;
}
