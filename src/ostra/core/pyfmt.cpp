/*
 * Writes Json values, strings and doubles in Python's notation, rounds doubles by Python's rules
 * and reads JSON text back. The two writers, repr_into and dump_into, walk a value recursively,
 * append to one output string and share float_repr for finite numbers, so their digits agree.
 * Reading goes through a Reader that keeps one position in the text and gathers the items of open
 * containers in a per-thread scratch, which json_loads empties after every read. Writers and
 * reader decode UTF-8 with the same helper; repr escapes invalid bytes, while the JSON side throws
 * ValueError.
 */
#include "ostra/core/pyfmt.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <unordered_map>

#include "ostra/core/errors.h"

namespace ostra::py {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or nullopt for
// an invalid, overlong or surrogate sequence.
std::optional<std::pair<char32_t, size_t>> decode_utf8(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return std::pair<char32_t, size_t>{b0, 1};
  size_t len;
  char32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  // The whole sequence must fit before its continuation bytes are read, so text cut in
  // mid-character gives nullopt instead of a read past the end.
  if (i + len > s.size()) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Smallest code point that needs each length, indexed by length. It is what refuses overlong
  // forms: C0 80 decodes to 0, below the 0x80 that two bytes require.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair<char32_t, size_t>{cp, len};
}

// Encodes without checking, so `cp` must already be a valid code point and no surrogate;
// Reader::string refuses surrogates before it calls this.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Python's str.isprintable for non-ASCII code points, limited to the characters our texts can
// plausibly hold: C1 controls, the Unicode spaces and separators, common format characters
// and private use. Unassigned code points are taken as printable (Python would escape them).
bool printable_non_ascii(char32_t cp) {
  // ASCII must be handled by the caller: a control such as 0x07 would pass every test here and
  // come back as printable.
  if (cp >= 0x80 && cp <= 0xA0) return false;
  if (cp == 0xAD || cp == 0x1680 || cp == 0x180E) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp >= 0xF0000) return false;  // supplementary private use planes
  return true;
}

// `width` is a minimum, filled with zeros: 7 with width 4 gives 0007. The longest use is a
// two-character prefix with eight digits, well within the buffer.
void append_hex(std::string& out, const char* prefix, unsigned value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, width, value);
  out += buf;
}

// Appends to `out` and recurses into containers, so nested values build no strings of their own
// for each level. Object members come in the order the value iterates them. NaN and infinities are
// written as nan and inf through float_repr, where dump_into has its own spelling for them.
void repr_into(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "None";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "True" : "False";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      out += float_repr(v.get<double>());
      break;
    case Json::value_t::string:
      out += repr(v.get_ref<const std::string&>());
      break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        repr_into(out, item);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += repr(key);
        out += ": ";
        repr_into(out, item);
      }
      out += '}';
      break;
    }
    case Json::value_t::binary:
      throw TypeError("repr: binary JSON values have no Python form");
    case Json::value_t::discarded:
      throw TypeError("repr: discarded JSON value");
  }
}

// The shortest round-trip digits of a finite, non-zero |x| and its decimal exponent: x equals
// 0.d1d2d3... * 10^(exp + 1), i.e. d1.d2d3... * 10^exp.
void shortest_digits(double x, std::string& digits, int& exp) {
  // to_chars without a precision gives the fewest digits that read back as the same double. 1500.0
  // prints as 1.5e+03, which leaves the digits "15" and the exponent 3.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  assert(res.ec == std::errc());
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = s.find('e');
  assert(e != std::string_view::npos);
  digits.clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  // atoi takes the sign and the leading zeros that to_chars writes, so "+03" gives 3 and "-05"
  // gives -5.
  exp = std::atoi(std::string(s.substr(e + 1)).c_str());
}

// One place for the message, shared by NaN and both infinities when `allow_nan` is off.
[[noreturn]] void bad_float() {
  throw ValueError("Out of range float values are not JSON compliant");
}

// Non-ASCII text is decoded even when it is then copied as it stands, so invalid UTF-8 is refused
// whether or not `ensure_ascii` is set. Keys and string values both pass through here.
void dump_string(std::string& out, const std::string& s, bool ensure_ascii) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          // Python's ASCII-only encoder also escapes DEL; the other one keeps it.
          if (c < 0x20 || (c == 0x7F && ensure_ascii))
            append_hex(out, "\\u", c, 4);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const auto decoded = decode_utf8(s, i);
    if (!decoded) throw ValueError("json_dumps: text is not valid UTF-8 at byte " + std::to_string(i));
    const auto [cp, len] = *decoded;
    if (!ensure_ascii) {
      out.append(s, i, len);
    } else if (cp < 0x10000) {
      append_hex(out, "\\u", cp, 4);
    } else {
      const char32_t v = cp - 0x10000;
      append_hex(out, "\\u", 0xD800 | (v >> 10), 4);
      append_hex(out, "\\u", 0xDC00 | (v & 0x3FF), 4);
    }
    i += len;
  }
  out += '"';
}

// Call only when `indent` is set, since it is dereferenced here. A negative indent counts as 0,
// which still breaks lines but adds no spaces; indent 2 at level 3 gives six.
void newline(std::string& out, const DumpOptions& o, int level) {
  out += '\n';
  out.append(static_cast<size_t>(std::max(0, *o.indent) * level), ' ');
}

// `level` is the depth of the container being written: its items go one level deeper and its
// closing bracket returns to `level`. The options pass down unchanged, so sorting and indenting
// hold at every depth.
void dump_into(std::string& out, const Json& v, const DumpOptions& o, int level) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // NaN and infinities are caught before float_repr, which would write the Python words nan
      // and inf instead of the spellings the reader accepts.
      if (std::isnan(d)) {
        if (!o.allow_nan) bad_float();
        out += "NaN";
      } else if (std::isinf(d)) {
        if (!o.allow_nan) bad_float();
        out += d > 0 ? "Infinity" : "-Infinity";
      } else {
        out += float_repr(d);
      }
      break;
    }
    case Json::value_t::string:
      dump_string(out, v.get_ref<const std::string&>(), o.ensure_ascii);
      break;
    case Json::value_t::array: {
      // Empty containers leave early; with an indent set, the code below would otherwise put a
      // line break between the two brackets.
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        // With an indent the comma stands alone, because the line break follows it and a space
        // would be left trailing on the line.
        if (!first) out += o.indent ? "," : ", ";
        first = false;
        if (o.indent) newline(out, o, level + 1);
        dump_into(out, item, o, level + 1);
      }
      if (o.indent) newline(out, o, level);
      out += ']';
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      // Pointers to the members, so sorting moves no keys or subtrees and the value itself keeps
      // its order. They stay valid because nothing changes `v` while it is written.
      std::vector<std::pair<const std::string*, const Json*>> items;
      items.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
      // UTF-8 byte order equals code point order, which is how Python sorts str keys.
      if (o.sort_keys)
        std::stable_sort(items.begin(), items.end(),
                         [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += '{';
      bool first = true;
      for (const auto& [key, item] : items) {
        if (!first) out += o.indent ? "," : ", ";
        first = false;
        if (o.indent) newline(out, o, level + 1);
        dump_string(out, *key, o.ensure_ascii);
        out += ": ";
        dump_into(out, *item, o, level + 1);
      }
      if (o.indent) newline(out, o, level);
      out += '}';
      break;
    }
    case Json::value_t::binary:
      throw TypeError("Object of type bytes is not JSON serializable");
    case Json::value_t::discarded:
      throw TypeError("json_dumps: discarded JSON value");
  }
}

// Bytes a JSON string holds as they stand: printable ASCII other than the quote and backslash.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> table{};
  // DEL (0x7F) is in the table too: the string reader refuses only control bytes below 0x20.
  for (int c = 0x20; c < 0x80; ++c) table[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return table;
}();

// Members and elements of the containers still open, per thread, so that a closing container
// is built once at its exact size. Growing an ordered_json object in place would copy every
// subtree it already holds at each reallocation (its pairs have a const key, so they can't move).
struct ReadScratch {
  // Used as a stack: an open array owns the entries from its own start index to the end, and a
  // nested array takes its entries off before its result is pushed for the outer one.
  std::vector<Json> elements;
  // The same stack for objects, kept apart from the elements so that an array inside an object
  // doesn't break up the object's run of members.
  std::vector<std::pair<std::string, Json>> members;
};
// Room kept between reads: plenty for history lines, small beside a huge document's.
constexpr size_t kKeptScratch = 4096;

// A small recursive-descent reader with Python json's grammar (NaN/Infinity included).
class Reader {
 public:
  // The text is viewed, not copied, so it must outlive the Reader. The scratch must come in empty,
  // or the check at the end of document() fails.
  Reader(std::string_view text, ReadScratch& scratch) : s_(text), scratch_(scratch) {}

  // Reads one value with optional white space around it and refuses anything left over. Empty or
  // blank text fails in value() with "Expecting value".
  Json document() {
    skip_ws();
    Json v = value(0);
    skip_ws();
    if (pos_ != s_.size()) fail("Extra data");
    assert(scratch_.elements.empty() && scratch_.members.empty());
    return v;
  }

 private:
  // Members an object finds repeated keys among by a linear scan; larger objects use a hash.
  static constexpr size_t kLinearKeys = 32;

  [[noreturn]] void fail(const std::string& what) const {
    size_t line = 1, col = 1;
    for (size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    throw ValueError(what + ": line " + std::to_string(line) + " column " + std::to_string(col) +
                     " (char " + std::to_string(pos_) + ")");
  }

  bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // Moves past `word` on a full match and otherwise leaves `pos_` alone, so another reading can be
  // tried from the same place. A text that ends early gives a shorter piece, which doesn't match.
  bool eat(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Expects `pos_` on the first byte of the value, with white space already skipped, and leaves it
  // just after the value. A word that starts right but doesn't match, such as "nul", breaks out of
  // the switch to the common failure.
  Json value(int depth) {
    // Bounds the recursion, so deep nesting ends in a ValueError instead of exhausting the stack.
    // The test is made on values, so an empty container may sit one level deeper than one that
    // holds something.
    if (depth > JSON_MAX_DEPTH) fail("Document nested too deeply");
    if (pos_ >= s_.size()) fail("Expecting value");
    switch (s_[pos_]) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return Json(string());
      case 'n': if (eat("null")) return Json(nullptr); break;
      case 't': if (eat("true")) return Json(true); break;
      case 'f': if (eat("false")) return Json(false); break;
      case 'N': if (eat("NaN")) return Json(std::numeric_limits<double>::quiet_NaN()); break;
      case 'I': if (eat("Infinity")) return Json(std::numeric_limits<double>::infinity()); break;
      case '-':
        // Tried before number(), which would refuse the minus for want of a digit after it.
        if (eat("-Infinity")) return Json(-std::numeric_limits<double>::infinity());
        return number();
      default:
        if (is_digit(s_[pos_])) return number();
    }
    fail("Expecting value");
  }

  // Gathers members on the shared stack and builds the object when its brace closes. `depth` is
  // already that of the members, so it is passed to value() as it is.
  Json object(int depth) {
    ++pos_;  // '{'
    skip_ws();
    if (at('}')) {
      ++pos_;
      return Json(Json::value_t::object);
    }
    auto& members = scratch_.members;
    // An index rather than an iterator, because reading a nested object may grow the vector and
    // move its storage. Entries before `first` belong to enclosing objects and must not be
    // touched.
    const size_t first = members.size();
    std::optional<std::unordered_map<std::string, size_t>> index;  // key -> member, when large
    for (;;) {
      if (!at('"')) fail("Expecting property name enclosed in double quotes");
      std::string key = string();
      skip_ws();
      if (!at(':')) fail("Expecting ':' delimiter");
      ++pos_;
      skip_ws();
      // Nested objects push and remove their own members during this call, so the stack is back at
      // this object's members when it returns; `count` below relies on that.
      Json v = value(depth);
      assert(members.size() >= first);
      // A repeated key keeps its first place and takes the last value, as a Python dict does.
      const size_t count = members.size() - first;
      // `count` stands for "not found", as it is one past the last place this object has filled.
      size_t found = count;
      if (count <= kLinearKeys) {
        for (size_t i = first; i < members.size(); ++i)
          if (members[i].first == key) {
            found = i - first;
            break;
          }
      } else {
        // Built when a key arrives with 33 members already present. From then on every key is
        // entered as it is read, so the index stays complete and large objects avoid comparing
        // each key with all earlier ones.
        if (!index) {
          index.emplace();
          for (size_t i = first; i < members.size(); ++i) index->emplace(members[i].first, i - first);
        }
        // The key is copied into the index, which leaves `key` intact for the move into `members`
        // below. Its value is the place within this object, not within the whole stack.
        const auto [it, added] = index->emplace(key, count);
        if (!added) found = it->second;
      }
      // For {"a":1,"b":2,"a":3} the third member finds place 0 and overwrites the 1, giving a:3,
      // b:2.
      if (found < count) members[first + found].second = std::move(v);
      else members.emplace_back(std::move(key), std::move(v));
      skip_ws();
      if (at(',')) {
        ++pos_;
        // The loop then demands a quote, so a comma before the closing brace is refused.
        skip_ws();
        continue;
      }
      if (at('}')) {
        ++pos_;
        Json obj(Json::value_t::object);
        // Works on the underlying container to reserve the exact size and append without a key
        // lookup, which is sound because repeated keys were merged above.
        auto& map = obj.get_ref<Json::object_t&>();
        map.reserve(members.size() - first);
        for (size_t i = first; i < members.size(); ++i)
          map.emplace_back(std::move(members[i].first), std::move(members[i].second));
        // Removes this object's moved-from members only, so the enclosing object finds its own as
        // it left them.
        members.erase(members.begin() + static_cast<std::ptrdiff_t>(first), members.end());
        return obj;
      }
      fail("Expecting ',' delimiter");
    }
  }

  // Same scheme as object(), on the element stack. After a comma the loop goes straight back to
  // value(), so "[1,]" fails there with "Expecting value".
  Json array(int depth) {
    ++pos_;  // '['
    skip_ws();
    if (at(']')) {
      ++pos_;
      return Json(Json::value_t::array);
    }
    auto& elements = scratch_.elements;
    const size_t first = elements.size();
    for (;;) {
      skip_ws();
      Json v = value(depth);
      elements.push_back(std::move(v));
      skip_ws();
      if (at(',')) {
        ++pos_;
        continue;
      }
      if (at(']')) {
        ++pos_;
        // Taken only once the last element is in, since each push_back, here or in a nested array,
        // may invalidate iterators.
        const auto from = elements.begin() + static_cast<std::ptrdiff_t>(first);
        Json arr(Json::value_t::array);
        // The distance between the iterators is known, so the array is allocated once, and its
        // elements are moved rather than copied.
        arr.get_ref<Json::array_t&>().assign(std::make_move_iterator(from),
                                             std::make_move_iterator(elements.end()));
        elements.erase(from, elements.end());
        return arr;
      }
      fail("Expecting ',' delimiter");
    }
  }

  // Expects `pos_` just after the "u" and moves it only when four digits of either case are good,
  // so an error points at the first of them. "00e9" gives 0xE9.
  unsigned hex4() {
    if (pos_ + 4 > s_.size()) fail("Invalid \\uXXXX escape");
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[pos_ + k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else fail("Invalid \\uXXXX escape");
    }
    pos_ += 4;
    return v;
  }

  // Expects `pos_` on the opening quote. Unescaped bytes are copied in runs: `run` marks where the
  // pending run began, and it is flushed at an escape or at the closing quote. A string without
  // escapes is thus copied in one append.
  std::string string() {
    ++pos_;  // opening quote
    const char* const d = s_.data();
    const size_t n = s_.size();
    std::string out;
    size_t run = pos_;  // start of the bytes that go to `out` unchanged
    for (;;) {
      while (pos_ < n && kPlainStringByte[static_cast<unsigned char>(d[pos_])]) ++pos_;
      if (pos_ >= n) fail("Unterminated string starting at");
      const auto c = static_cast<unsigned char>(d[pos_]);
      if (c == '"') {
        out.append(d + run, pos_ - run);
        ++pos_;
        return out;
      }
      if (c < 0x20) fail("Invalid control character at");
      if (c >= 0x80) {
        const auto decoded = decode_utf8(s_, pos_);
        if (!decoded) fail("Invalid UTF-8 in string");
        // The checked bytes stay in the pending run, so valid non-ASCII text is copied unchanged
        // rather than encoded again.
        pos_ += decoded->second;
        continue;
      }
      // The pending run must go out before the escape's own character, or the two would swap
      // places.
      out.append(d + run, pos_ - run);
      ++pos_;  // backslash
      if (pos_ >= n) fail("Unterminated string starting at");
      const char e = d[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            const size_t save = pos_;
            pos_ += 2;
            const unsigned lo = hex4();
            if (lo >= 0xDC00 && lo <= 0xDFFF)
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            else
              pos_ = save;
          }
          // Python keeps a lone surrogate in its str; UTF-8 can't hold one.
          if (cp >= 0xD800 && cp <= 0xDFFF) fail("Lone surrogate in \\u escape");
          append_utf8(out, cp);
          break;
        }
        default:
          // Steps back so the error points at the character after the backslash, which was already
          // passed.
          --pos_;
          fail("Invalid \\escape");
      }
      // The next run starts after the whole escape; the backslash and its letters never reach
      // `out`.
      run = pos_;
    }
  }

  // Finds the extent of the token first and converts it afterwards. A token without fraction or
  // exponent is an integer if 64 bits can hold it; anything else becomes a double.
  Json number() {
    const size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    auto digits = [&] {
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
    };
    if (pos_ >= s_.size() || !is_digit(s_[pos_])) {
      pos_ = start;
      fail("Expecting value");
    }
    // A leading zero is the whole integer part, so in "01" the number ends after the 0 and the 1
    // is left for the caller to refuse.
    if (s_[pos_] == '0') ++pos_;
    else digits();
    bool is_float = false;
    // Like Python, "1." or "1e" end the number before the dot/exponent (then "Extra data").
    if (pos_ + 1 < s_.size() && s_[pos_] == '.' && is_digit(s_[pos_ + 1])) {
      ++pos_;
      digits();
      is_float = true;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      // Looks ahead with a separate position; `pos_` moves only when a digit follows the "e" and
      // its optional sign.
      size_t p = pos_ + 1;
      if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
      if (p < s_.size() && is_digit(s_[p])) {
        pos_ = p;
        digits();
        is_float = true;
      }
    }
    const char* const begin = s_.data() + start;
    const char* const end = s_.data() + pos_;
    if (!is_float) {
      // Negative tokens are read as signed, the others as unsigned, so 18446744073709551615 stays
      // exact while 18446744073709551616 falls through to a double. "-0" becomes the integer 0;
      // "-0.0" keeps its sign as a double.
      if (*begin == '-') {
        std::int64_t i;
        const auto r = std::from_chars(begin, end, i);
        if (r.ec == std::errc() && r.ptr == end) return Json(i);
      } else {
        std::uint64_t u;
        const auto r = std::from_chars(begin, end, u);
        if (r.ec == std::errc() && r.ptr == end) return Json(u);
      }
      // Beyond 64 bits: Python keeps an exact int; the nearest double is the best we hold.
    }
    if (const auto exact = exact_double(begin, end)) return Json(*exact);
    // from_chars rounds correctly and ignores the locale; only outside double's range does it
    // give up, where strtod's inf or underflowed value is what Python's float() gives.
    double d;
    const auto r = std::from_chars(begin, end, d);
    if (r.ec == std::errc() && r.ptr == end) return Json(d);
    // strtod needs a terminated string, and the token is a piece of a larger text.
    const std::string copy(begin, end);
    return Json(std::strtod(copy.c_str(), nullptr));
  }

  // The value of a checked number token when its digits fit 2^53 and its decimal exponent
  // is within +-22: both are then exact doubles and one multiply or divide rounds correctly.
  // Most stored numbers qualify; nullopt leaves the others to from_chars.
  static std::optional<double> exact_double(const char* p, const char* end) {
    // Powers of ten are exact doubles up to 1e22, because 5^22 is still below 2^53; hence the
    // limit of 22 on `scale`.
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const bool negative = *p == '-';
    if (negative) ++p;
    // All digits are read as one integer, and `scale` is the power of ten that restores the value.
    // 12.5e3 gives w = 125 and scale = -1 + 3 = 2, so 125 * 100 = 12500.
    std::uint64_t w = 0;
    int digits = 0, scale = 0;
    for (; p < end && is_digit(*p); ++p, ++digits) w = w * 10 + static_cast<unsigned>(*p - '0');
    if (p < end && *p == '.')
      for (++p; p < end && is_digit(*p); ++p, ++digits, --scale)
        w = w * 10 + static_cast<unsigned>(*p - '0');
    // Nineteen digits fit 64 bits and twenty may not. Leading zeros are counted too, which at
    // worst sends a number to the slower path.
    if (digits > 19) return std::nullopt;  // w may have wrapped
    if (p < end) {  // exponent
      ++p;
      const bool minus = *p == '-';
      if (*p == '+' || *p == '-') ++p;
      int e = 0;
      for (; p < end; ++p) {
        // Stops before a long exponent can overflow the int: `e` is at most 1000 before the next
        // digit is added, so it never passes 10009.
        if (e > 1000) return std::nullopt;
        e = e * 10 + (*p - '0');
      }
      scale += minus ? -e : e;
    }
    if (w > (std::uint64_t{1} << 53) || scale < -22 || scale > 22) return std::nullopt;
    double d = static_cast<double>(w);
    // Negative scales divide by an exact power rather than multiply by 0.1 or the like, which no
    // double holds exactly. 0.1 is computed as 1 / 10, a single rounding.
    d = scale < 0 ? d / kPow10[-scale] : d * kPow10[scale];
    // The sign goes on last, so "-0.0" comes out as negative zero.
    return negative ? -d : d;
  }

  std::string_view s_;
  // Never passes the end of the text; `eat` and the substr tests depend on that, since substr
  // throws for a start beyond the size.
  size_t pos_ = 0;
  ReadScratch& scratch_;
};

// Rounds the exact decimal expansion in `fixed` ("-123.456...") to `ndigits` < 0, half to
// even, and returns the result as a double.
double round_decimal_negative(const std::string& fixed, int ndigits) {
  // Works on the digits as text, so no binary rounding creeps in before the decision. With ndigits
  // -2, 1250 splits into "12" and "50...", an exact half that stays at the even 1200, while 1350
  // goes up to 1400.
  const bool neg = !fixed.empty() && fixed[0] == '-';
  const std::string body = neg ? fixed.substr(1) : fixed;
  const size_t dot = body.find('.');
  const std::string int_part = body.substr(0, dot);
  const std::string frac = dot == std::string::npos ? "" : body.substr(dot + 1);
  const auto drop = static_cast<size_t>(-ndigits);
  std::string kept, rest;
  if (int_part.size() > drop) {
    kept = int_part.substr(0, int_part.size() - drop);
    rest = int_part.substr(int_part.size() - drop) + frac;
  } else {
    // The number is no longer than the dropped places, so it rounds to zero or to one unit of the
    // rounding place.
    kept = "0";
    // The zeros keep the first digit of `rest` just below the rounding place. At -2, 7 becomes
    // "07..." and rounds to 0; at -1 it is "7..." and rounds up to 10.
    rest = std::string(drop - int_part.size(), '0') + int_part + frac;
  }
  // Compare the dropped part with one half: first digit 5 and anything non-zero after it.
  int cmp;
  if (rest.empty() || rest[0] < '5') {
    cmp = -1;
  } else if (rest[0] > '5') {
    cmp = 1;
  } else {
    cmp = rest.find_first_not_of('0', 1) == std::string::npos ? 0 : 1;
  }
  const bool odd = (kept.back() - '0') % 2 == 1;
  if (cmp > 0 || (cmp == 0 && odd)) {
    // Adds one with carry: trailing nines turn to zeros, and if nothing else is left a 1 goes in
    // front. 996 at -1 keeps "99", which becomes "100" and reads as 100e1 = 1000.
    int k = static_cast<int>(kept.size()) - 1;
    while (k >= 0 && kept[static_cast<size_t>(k)] == '9') kept[static_cast<size_t>(k--)] = '0';
    if (k < 0) kept.insert(kept.begin(), '1');
    else ++kept[static_cast<size_t>(k)];
  }
  // The exponent restores the dropped places, so strtod reads the finished decimal and rounds it
  // to a double once.
  const std::string text = (neg ? "-" : "") + kept + "e" + std::to_string(drop);
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

std::string repr(const std::string& s) {
  // Double quotes are used only when the text holds a single quote and no double one: it's becomes
  // "it's". With both kinds present, single quotes are used and the inner ones escaped.
  const bool has_single = s.find('\'') != std::string::npos;
  const bool has_double = s.find('"') != std::string::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == quote || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7F) {
        append_hex(out, "\\x", c, 2);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const auto d = decode_utf8(s, i);
    if (!d) {
      // An invalid byte is written as its own value, and decoding resumes at the next byte, so bad
      // text never throws here and valid characters after it survive.
      append_hex(out, "\\x", c, 2);
      ++i;
      continue;
    }
    const auto [cp, len] = *d;
    if (printable_non_ascii(cp)) out.append(s, i, len);
    else if (cp < 0x100) append_hex(out, "\\x", cp, 2);
    else if (cp < 0x10000) append_hex(out, "\\u", cp, 4);
    else append_hex(out, "\\U", cp, 8);
    i += len;
  }
  out += quote;
  return out;
}

// Each item picks its own quotes through the string form, so one list may mix both kinds; an empty
// vector gives [].
std::string repr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += repr(items[i]);
  }
  out += ']';
  return out;
}

std::string repr(const Json& value) {
  std::string out;
  repr_into(out, value);
  return out;
}

// Rounds in decimal, on the printed value, instead of scaling by a power of ten, which would add
// an error of its own. 2.675 to two places gives 2.67, because the double lies slightly below
// 2.675.
double round_to(double x, int ndigits) {
  if (!std::isfinite(x) || x == 0.0) return x;
  // No double has a non-zero decimal digit past the 1074th; Python returns x from ~323 on.
  if (ndigits > 330) return x;
  std::vector<char> buf(400);
  if (ndigits >= 0) {
    // glibc prints the exact binary value rounded half-even, which is Python's rule.
    const int n = std::snprintf(buf.data(), buf.size(), "%.*f", ndigits, x);
    if (n >= static_cast<int>(buf.size())) {
      // The reported length leaves out the terminating NUL, hence the extra byte. Large values
      // with many places get here: 1e308 with 330 places needs more than 600 characters.
      buf.resize(static_cast<size_t>(n) + 1);
      std::snprintf(buf.data(), buf.size(), "%.*f", ndigits, x);
    }
    const double r = std::strtod(buf.data(), nullptr);
    // A result of zero takes the sign of `x`, so -0.4 rounded to 0 places gives -0.0.
    return r == 0.0 ? std::copysign(0.0, x) : r;
  }
  // The rounding place is then far above the largest double, about 1.8e308, so the result is zero
  // whatever the digits are.
  if (ndigits < -330) return std::copysign(0.0, x);
  // Negative ndigits: round the exact expansion ourselves (1074 fraction digits cover any double).
  buf.resize(1500);
  // The longest output has a sign, 309 integer digits, the point and 1100 decimals, 1411
  // characters, so the buffer always holds it.
  const int n = std::snprintf(buf.data(), buf.size(), "%.1100f", x);
  assert(n > 0 && n < static_cast<int>(buf.size()));
  (void)n;
  const double r = round_decimal_negative(buf.data(), ndigits);
  return r == 0.0 ? std::copysign(0.0, x) : r;
}

// Ties go to the even neighbour: 0.5 gives 0, 1.5 gives 2 and 2.5 gives 2. The result stays a
// double, so NaN and infinities pass through.
double round_half_even(double x) {
  // nearbyint follows the current rounding mode, which is to-nearest-even unless someone
  // changed it process-wide; Python's round() is always half-even.
  return std::nearbyint(x);
}

std::string float_repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // Zero is settled here because shortest_digits expects a non-zero value; signbit tells -0.0
  // apart, which compares equal to 0.0.
  if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";
  std::string digits;
  int exp = 0;
  shortest_digits(x, digits, exp);
  std::string out = std::signbit(x) ? "-" : "";
  // Python's limits for plain notation: 0.0001 (exponent -4) is written out and 0.00001 becomes
  // 1e-05; 1e15 is written out and 1e16 becomes 1e+16.
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += e;
  } else if (exp < 0) {
    out += "0.";
    // For 0.0012 the digits are "12" and the exponent is -3, so two zeros go between the point and
    // the digits.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else {
    const auto int_len = static_cast<size_t>(exp) + 1;
    // The digits end before the point: 1500 has "15" and four integer places, so two zeros are
    // added, then ".0" to mark it as a float. 12.5 has "125" and two places, and is split after
    // the 12.
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  }
  return out;
}

// The text is built in a local string, so a value that is refused midway throws and no partial
// output reaches the caller.
std::string json_dumps(const Json& value, const DumpOptions& options) {
  std::string out;
  dump_into(out, value, options, 0);
  return out;
}

Json json_loads(std::string_view text) {
  // Kept between calls so that a run of small documents reuses the same room; being per thread, it
  // needs no lock.
  thread_local ReadScratch scratch;
  // Its destructor runs on return and on a throw alike, so the next read on this thread starts
  // with an empty scratch. The result is complete by then and holds nothing of the scratch.
  struct Reset {
    ReadScratch& s;
    // A failed read leaves members of unfinished containers; a huge document's room is given back.
    ~Reset() {
      s.elements.clear();
      s.members.clear();
      // Must follow the clear: shrinking fits the capacity to the current size, which has to be
      // zero for the room to be given back.
      if (s.elements.capacity() > kKeptScratch) s.elements.shrink_to_fit();
      if (s.members.capacity() > kKeptScratch) s.members.shrink_to_fit();
    }
  } reset{scratch};
  return Reader(text, scratch).document();
}

}  // namespace ostra::py
