// The node-map location a GenTL port names in its URL: "Local:<file>;<hex address>;<hex
// length>" (the XML, plain or zipped, in the device's register space) or "File:<path>" (a file
// of this PC). Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostra::io::gentl::detail {

struct PortUrl {
  enum class Scheme { local, file } scheme = Scheme::local;
  std::string name;           // Local: the file name ("camera.zip"); File: the path
  std::uint64_t address = 0;  // Local only
  std::uint64_t length = 0;   // Local only
  bool zipped() const;        // name ends with ".zip", any letter case
};

// Parses `url`. The scheme is matched without regard to letter case; a "?SchemaVersion=..."
// (or any "?..." query) after the length or path is dropped; the hex fields have no "0x".
// "File:///a/b.xml" and "File:/a/b.xml" both give "/a/b.xml". Throws ValueError
// "unsupported node-map URL: <url>" for another scheme, a missing field or a field that is not
// hex, and for a Local length of 0.
PortUrl parse_port_url(std::string_view url);

// The most node-map bytes read from a device or a file, or unpacked from a zip: far above any
// camera's description.
inline constexpr std::uint64_t MAX_XML_BYTES = 64ull << 20;

// The node-map XML in the bytes read from `where`: for a zipped name the first member whose
// name ends with ".xml" (any letter case), unpacked up to MAX_XML_BYTES; otherwise the bytes
// before the first NUL (the register space pads with NULs). Throws ValueError naming
// where.name for a damaged zip, one without a ".xml" member or a member over the limit, and
// RuntimeError for another failure of the zip reader.
std::string node_map_text(std::string bytes, const PortUrl& where);

}  // namespace ostra::io::gentl::detail
