#include "ostra/core/utf8.h"

namespace ostra {

namespace {
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD
}  // namespace

std::size_t decode_utf8_replace(std::string_view bytes, bool final, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0, valid_from = 0;  // bytes[valid_from, i) are valid and not yet copied
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      need = 2;
    } else if (c == 0xED) {
      need = 2, hi = 0x9F;  // no surrogates
    } else if (c == 0xF0) {
      need = 3, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      need = 3;
    } else if (c == 0xF4) {
      need = 3, hi = 0x8F;  // nothing above U+10FFFF
    } else {
      need = 0;  // a byte that starts nothing
    }
    std::size_t k = 1;  // length of the valid prefix of the sequence at i
    if (need != 0) {
      while (k <= need && i + k < n) {
        const unsigned char b = p[i + k];
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
        ++k;
      }
      if (k > need) {  // one whole valid sequence
        i += k;
        continue;
      }
      if (i + k == n && !final) {  // cut off by the end: left for the next call
        out.append(bytes.data() + valid_from, i - valid_from);
        return i;
      }
    }
    // bytes[i, i + k) are one maximal invalid subpart (at the end: the cut-off sequence).
    out.append(bytes.data() + valid_from, i - valid_from);
    out.append(REPLACEMENT);
    i += k;
    valid_from = i;
  }
  out.append(bytes.data() + valid_from, n - valid_from);
  return n;
}

std::string decode_utf8_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  decode_utf8_replace(bytes, true, out);
  return out;
}

}  // namespace ostra
