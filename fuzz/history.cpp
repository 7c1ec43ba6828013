// History files: the input is a product's results.jsonl (perhaps cut short by a crash), read
// backwards line by line as the history view reads it, with a small block so that lines cross
// block borders, and through ResultLog::tail with and without a time window.
#include "fuzz/fuzz_util.h"
#include "ostra/management/result_log.h"
#include "ostra/management/reversed_lines.h"
#include "ostra/paths.h"

using namespace ostra;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = fuzz::fresh_dir("history");
  static management::ResultLog log(root);
  static const fs::path file = log.log_dir("p") / management::RESULTS_FILENAME;
  fuzz::write_file(file, fuzz::as_text(data, size));
  for (const std::size_t block : {std::size_t{7}, management::REVERSED_LINES_BLOCK}) {
    management::ReversedLines lines(file, block);
    while (lines.next()) {
    }
  }
  (void)log.tail("p", 1000);
  (void)log.tail("p", 3, 1.0e9, 2.0e9);
  return 0;
}
