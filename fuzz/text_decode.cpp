// Text decoding: outside bytes turned into UTF-8 the way child output is (in pieces, the cut
// taken from the first input byte, an incomplete sequence carried over) and as a whole, and the
// producer stderr filter's line handling over the same bytes.
#include "fuzz/fuzz_util.h"
#include "ostra/core/utf8.h"
#include "ostra/io/camera/gentl/stderr_filter.h"

using namespace ostra;

namespace {

bool valid_utf8(std::string_view s) {
  std::string again;
  decode_utf8_replace(s, true, again);
  return again == s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const std::string_view bytes = fuzz::as_text(data + 1, size - 1);
  const std::string whole = decode_utf8_replace(bytes);
  // Decoding in pieces must give exactly the whole decoding, and its output is valid UTF-8.
  std::string streamed;
  std::string pending;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    pending.append(bytes.substr(at, piece));
    const std::size_t used = decode_utf8_replace(pending, false, streamed);
    pending.erase(0, used);
  }
  decode_utf8_replace(pending, true, streamed);
  if (streamed != whole || !valid_utf8(whole)) std::abort();
  const std::string kept = io::gentl::detail::filter_output(bytes);
  if (!valid_utf8(kept)) std::abort();
  return 0;
}
