// The operator dashboard's files (web/ in the source tree), built into the server: a source
// generated at build time (cmake/embed_web.cmake) defines web_files(). Constant data; any thread.
#pragma once

#include <span>
#include <string_view>

namespace ostra::api {

struct WebFile {
  std::string_view url;   // "/" for index.html, else "/" + the path under web/
  std::string_view body;  // the file's bytes, static storage
  std::string_view etag;  // quoted strong ETag from the content's SHA-256, e.g. "\"3fa1…\""
};

// Every file, sorted by its path under web/.
std::span<const WebFile> web_files();

}  // namespace ostra::api
