// Teaching-image uploads: the input's first line is the request's Content-Type, the rest its
// body, parsed as the upload route parses it; every file part's stored-name stem is made and
// every part decoded, as the route does before it stores anything.
#include <cstdlib>

#include "fuzz/fuzz_util.h"
#include "ostra/api/uploads.h"
#include "ostra/core/errors.h"

using namespace ostra;

namespace {

// The stem becomes a file name: only [A-Za-z0-9_.-], no leading dot, 1-64 characters.
bool usable_stem(const std::string& stem) {
  if (stem.empty() || stem.size() > 64 || stem[0] == '.') return false;
  for (const char c : stem) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t eol = input.find('\n');
  const std::string_view content_type = input.substr(0, eol);
  const std::string_view body = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
  // The image routes read no longer body (they answer 413 first).
  if (body.size() > api::MAX_UPLOAD_BYTES) return 0;
  std::vector<api::UploadPart> parts;
  try {
    parts = api::parse_multipart(content_type, body);
  } catch (const ValueError&) {
    return 0;  // the route answers 400 with the message
  }
  for (const api::UploadPart& p : parts) {
    if (p.data.data() < body.data() || p.data.data() + p.data.size() > body.data() + body.size()) std::abort();
    if (!usable_stem(api::upload_stem(p.filename))) std::abort();
  }
  try {
    (void)api::decode_uploads(parts);
  } catch (const ValueError&) {
    // Not an image, or no file: 400 naming the file.
  }
  return 0;
}
