// Python behaviour that stored texts and files depend on, written once: the text repr of
// values, Python's rounding, the shortest float repr and Python's json module (dumps/loads).
// Every function is pure and safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostra/core/json.h"

namespace ostra::py {

// Python's repr of a str: 'a'; double quotes when the text holds a single quote and no double
// quote; \\ \n \r \t escaped, other non-printable ASCII as \xNN; printable non-ASCII UTF-8
// kept as is. Non-printable non-ASCII characters a text plausibly holds (C1 controls, no-break
// and other Unicode spaces, zero-width and direction marks, BOM, private use) are escaped as
// Python does (\xNN, \uNNNN, \UNNNNNNNN); unassigned code points are kept, where Python would
// escape them. Invalid UTF-8 bytes (a Python str can't hold them) become \xNN.
std::string repr(const std::string& s);

// Python's repr of a list of str: ['a', 'b'] (an empty list is []).
std::string repr(const std::vector<std::string>& items);

// Python's repr of the value a JSON document stands for: None, True/False, ints, floats via
// float_repr, strings via repr(str), lists [1, 2], dicts {'k': 1} in stored order.
std::string repr(const Json& value);

// Python's round(x, ndigits): exact decimal rounding of the double's exact value, ties to even
// (0.125 -> 0.12, 2.675 -> 2.67 because 2.675 is stored below the tie). Negative ndigits round
// to tens, hundreds...; nan and inf come back unchanged.
double round_to(double x, int ndigits);

// Python's round(x) as a double: half to even (2.5 -> 2, 3.5 -> 4); nan/inf unchanged.
double round_half_even(double x);

// Python's repr(float): shortest digits that read back to the same double; "1.0", "0.1",
// "1e-05", "1e+16", "123456789012345.0", "nan", "inf", "-inf", "-0.0". Exponent form when the
// decimal exponent is below -4 or at least 16.
std::string float_repr(double x);

struct DumpOptions {
  // Non-ASCII characters as \uXXXX (surrogate pairs above U+FFFF), as Python's default.
  bool ensure_ascii = true;
  // true: nan/inf written bare as NaN, Infinity, -Infinity; false: they throw ValueError.
  bool allow_nan = true;
  // nullopt: one line with ", " and ": " separators. n: n spaces per level, "," at line ends.
  std::optional<int> indent;
  // Keys sorted by their UTF-8 bytes (equals Python's code point order); else stored order.
  bool sort_keys = false;
};

// Python's json.dumps(value, ...) byte for byte: floats via float_repr, ints as ints, strings
// escaped like Python (\" \\ \n \r \t \b \f, other controls \u00xx). Throws ValueError
// "Out of range float values are not JSON compliant" for nan/inf when allow_nan is false, and
// for a string that is not valid UTF-8.
std::string json_dumps(const Json& value, const DumpOptions& options = {});

// How deeply JSON containers may nest in a document this system reads: deep enough for any
// document it stores or is sent, shallow enough that no reader or writer of it runs out of stack.
inline constexpr int JSON_MAX_DEPTH = 512;

// Parses a JSON document as Python's json.loads does: standard JSON plus bare NaN, Infinity
// and -Infinity (read as doubles). Integers that fit int64/uint64 stay integers, others become
// doubles. Throws ValueError naming the byte position for malformed input, trailing text or
// containers nested deeper than JSON_MAX_DEPTH.
Json json_loads(std::string_view text);

}  // namespace ostra::py
