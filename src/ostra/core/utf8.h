// Turning outside bytes (child output, driver messages, barcode payloads, log files) into valid
// UTF-8 text the way Python's bytes.decode("utf-8", "replace") does. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostra {

// Appends `bytes` to `out` as UTF-8, each maximal invalid subpart (a byte that starts nothing,
// or the longest prefix of a valid sequence that breaks off) replaced by one U+FFFD: overlong
// forms, surrogates and code points above U+10FFFF are invalid. Unless `final`, an incomplete
// sequence at the end is left undecoded for the next call; returns the number of bytes consumed
// (all of them when `final`).
std::size_t decode_utf8_replace(std::string_view bytes, bool final, std::string& out);

// The whole of `bytes` decoded as above, an incomplete sequence at the end replaced too.
std::string decode_utf8_replace(std::string_view bytes);

}  // namespace ostra
