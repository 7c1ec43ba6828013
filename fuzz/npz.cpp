// NPZ: the input as a whole .npz file (a product's model state), opened and read the way a
// model load reads it, zip layer included.
#include <fcntl.h>
#include <unistd.h>

#include "fuzz/fuzz_util.h"
#include "ostra/core/errors.h"
#include "ostra/core/npy.h"

using namespace ostra;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path file = fuzz::fresh_dir("npz") / "state.npz";
  fuzz::write_file(file, fuzz::as_text(data, size));
  // A smaller unpack limit than the reader's default keeps a run inside the 2 GiB the fuzzer
  // allows; the code path is the same, and the default limit is what the model load passes.
  constexpr std::size_t LIMIT = std::size_t{256} << 20;
  try {
    (void)npy::load_npz(file, LIMIT);
  } catch (const ValueError&) {
    // Damaged or refused: the model load reports it as its error.
  }
  return 0;
}
