/*
 * Turns the URL of a GenTL port into a file name plus a register range or a path, then turns the
 * bytes read from there into XML text. parse_port_url fills a PortUrl and throws on a form it does
 * not accept, so a returned Local value has a name and a non-zero length. node_map_text needs that
 * same PortUrl, because the name's ending decides whether the bytes are unpacked or cut at a NUL.
 * Neither function reads a device or file itself.
 */
#include "ostra/io/camera/gentl/port_url.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <vector>

#include "ostra/core/errors.h"
#include "ostra/core/zip_handle.h"

namespace ostra::io::gentl::detail {
namespace {

bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char a = text[i] >= 'A' && text[i] <= 'Z' ? char(text[i] - 'A' + 'a') : text[i];
    const char b = prefix[i] >= 'A' && prefix[i] <= 'Z' ? char(prefix[i] - 'A' + 'a') : prefix[i];
    if (a != b) return false;
  }
  return true;
}

std::string_view drop_query(std::string_view s) {
  const auto q = s.find('?');
  return q == std::string_view::npos ? s : s.substr(0, q);
}

}  // namespace

// The size test comes first because size() - 4 would wrap round for a shorter name.
bool PortUrl::zipped() const {
  return name.size() >= 4 && iequals_prefix(std::string_view(name).substr(name.size() - 4), ".zip");
}

PortUrl parse_port_url(std::string_view url) {
  const auto bad = [&]() -> ValueError { return ValueError("unsupported node-map URL: " + std::string(url)); };
  PortUrl out;
  if (iequals_prefix(url, "local:")) {
    std::string_view rest = url.substr(6);
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
      const auto semi = rest.find(';', start);
      // Both ends may be empty, so "a;;" gives three fields; empty hex fields are rejected further
      // down.
      fields.push_back(rest.substr(start, semi == std::string_view::npos ? semi : semi - start));
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
    if (fields.size() != 3 || fields[0].empty()) throw bad();
    // "Local:cam.zip;1000;2F0?SchemaVersion=1.1.0" gives address 4096 and length 752. The whole
    // field must be consumed: from_chars stops at the "x" of "0x10", and a value over 64 bits sets
    // ec, so both throw.
    const auto hex = [&](std::string_view f) {
      f = drop_query(f);
      std::uint64_t v = 0;
      const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v, 16);
      if (f.empty() || ec != std::errc() || end != f.data() + f.size()) throw bad();
      return v;
    };
    out.name = std::string(fields[0]);
    out.address = hex(fields[1]);
    out.length = hex(fields[2]);
    if (out.length == 0) throw bad();
    return out;
  }
  if (iequals_prefix(url, "file:")) {
    // Percent escapes are not decoded; the path is used as written.
    std::string_view path = drop_query(url.substr(5));
    // "file:///x" is the URL form of "/x"; a host part ("file://host/x") is not ours to read.
    if (path.substr(0, 3) == "///") path.remove_prefix(2);
    else if (path.substr(0, 2) == "//") throw bad();
    if (path.empty()) throw bad();
    out.scheme = PortUrl::Scheme::file;
    out.name = std::string(path);
    return out;
  }
  throw bad();
}

std::string node_map_text(std::string bytes, const PortUrl& where) {
  if (!where.zipped()) {
    // c_str() is NUL-terminated, so bytes without a NUL keep their full length.
    bytes.resize(std::strlen(bytes.c_str()));
    return bytes;
  }
  ZipArchive zip = ZipArchive::open_memory(std::move(bytes), where.name);
  const zip_int64_t n = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(zip.get(), static_cast<zip_uint64_t>(i), 0);
    // zip_get_name may return null; such a member gets an empty name and is passed over.
    const std::string_view member = name ? name : "";
    if (member.size() >= 4) {
      std::string ext(member.substr(member.size() - 4));
      // The unsigned char parameter matters: tolower is undefined for negative values other than
      // EOF.
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
      if (ext == ".xml") return zip.read_entry(static_cast<zip_uint64_t>(i), MAX_XML_BYTES);
    }
  }
  throw ValueError(where.name + ": the zip holds no .xml member");
}

}  // namespace ostra::io::gentl::detail
