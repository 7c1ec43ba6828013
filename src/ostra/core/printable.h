// Outside text (ids, file names, peer replies) made safe to put in a message or a log line:
// control characters are written as escapes, so a newline cannot forge a log line and a NUL
// cannot cut a message short. Pure function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace ostra {

// `text` with each ASCII control character (0x00-0x1F, 0x7F) escaped as Python writes it in a
// repr: \n, \r, \t, else \xNN (lower-case hex). Every other byte, backslashes and non-ASCII
// bytes included, is kept, so a name without control characters comes back unchanged.
std::string printable(std::string_view text);

}  // namespace ostra
