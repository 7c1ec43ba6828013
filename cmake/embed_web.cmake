# Turns every file under WEB_DIR into one C++ source OUT: the table of api/web_files.h, each
# file with its URL path ("/" for index.html, "/<path>" for the rest), its bytes and an ETag
# made from its SHA-256. Run at build time (cmake -P); the output is only rewritten when it
# changes, so an unchanged dashboard rebuilds nothing.
file(GLOB_RECURSE files RELATIVE "${WEB_DIR}" "${WEB_DIR}/*")
list(SORT files)
set(data "")
set(rows "")
set(i 0)
foreach(rel IN LISTS files)
  file(READ "${WEB_DIR}/${rel}" hex HEX)
  file(SHA256 "${WEB_DIR}/${rel}" sum)
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A trailing zero keeps an empty file's array legal; it is not counted in the size.
  string(APPEND data "const unsigned char F${i}[] = {${bytes}0};\n")
  if(rel STREQUAL "index.html")
    set(url "/")
  else()
    set(url "/${rel}")
  endif()
  string(SUBSTRING "${sum}" 0 20 tag)
  string(APPEND rows "    {\"${url}\", {reinterpret_cast<const char*>(F${i}), ${size}}, \"\\\"${tag}\\\"\"},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from web/ by cmake/embed_web.cmake; do not edit.
#include \"ostra/api/web_files.h\"

namespace ostra::api {
namespace {
${data}const WebFile FILES[] = {
${rows}};
}  // namespace

std::span<const WebFile> web_files() { return FILES; }

}  // namespace ostra::api
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
