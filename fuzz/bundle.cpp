// Product bundles: the input is a bundle file brought from another PC, first peeked at (as the
// import's preview does), then imported into a fresh artifacts root with force on. After every
// run nothing may exist outside the root's products folder, and no link inside it may lead out.
#include "fuzz/fuzz_util.h"
#include "ostra/core/errors.h"
#include "ostra/portability.h"

using namespace ostra;
namespace fs = std::filesystem;

namespace {

// Every refusal the import documents: its own PortabilityError (a RuntimeError), KeyError and
// TypeError for a malformed manifest, ValueError for an unusable id or a CRC failure.
template <typename F>
void refused_is_fine(F&& step) {
  try {
    step();
  } catch (const RuntimeError&) {
  } catch (const ValueError&) {
  } catch (const KeyError&) {
  } catch (const TypeError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path top = fs::canonical(fuzz::fresh_dir("bundle"));
  const fs::path root = top / "root";
  fs::create_directories(root / "products");
  const fs::path file = top / "p.zip";
  fuzz::write_file(file, fuzz::as_text(data, size));
  refused_is_fine([&] { (void)portability::peek(file); });
  portability::ImportOptions options;
  options.force = true;
  options.root = root;
  refused_is_fine([&] { (void)portability::import_product(file, options); });
  fuzz::check_contained(top, root / "products", {"p.zip"});
  return 0;
}
