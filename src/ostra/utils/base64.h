// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks). Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostra::utils {

// The Base64 text of `bytes`; empty input gives empty text. Never throws but for memory.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// The bytes of padded Base64 text, or none when `text` is not valid padded Base64 (wrong length,
// a character outside the alphabet, misplaced "="). Whitespace is not accepted.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace ostra::utils
