/*
 * Converts between OpenCV matrices and numpy's npy bytes, and packs named arrays into npz zip
 * archives. Reading goes through from_npy: it checks the prefix, has HeaderParser turn the dict
 * into a Header, compares the data length with the shape, then maps shape and dtype to a Mat.
 * Writing runs the other way, with to_npy placing the text from header_text before the raw
 * elements. The npz functions wrap these two, one zip member per array, and save_npz renames a
 * finished temporary file over the target.
 */
#include "ostra/core/npy.h"

#include <cassert>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <vector>

#include "ostra/core/errors.h"
#include "ostra/core/files.h"
#include "ostra/core/zip_handle.h"

namespace ostra::npy {
namespace {

constexpr char kMagic[] = "\x93NUMPY";
constexpr size_t kMagicLen = 6;
// numpy pads the header so the data starts on a 64-byte boundary.
constexpr size_t kAlign = 64;

// A numpy dtype we understand: kind 'f', 'i', 'u' or 'b' and its size in bytes.
struct DType {
  char kind;
  int size;
};

// An empty shape means a scalar, so a missing key can't be told from the fields alone; parse()
// tracks that with its have_ flags.
struct Header {
  DType dtype;
  bool fortran_order = false;
  std::vector<int64_t> shape;
};

[[noreturn]] void bad(const std::string& what) { throw ValueError("npy: " + what); }

// The dict literal numpy writes as header, e.g. {'descr': '<f4', 'fortran_order': False,
// 'shape': (3, 4), }. Only the three keys and their literal forms are accepted.
class HeaderParser {
 public:
  explicit HeaderParser(std::string_view s) : s_(s) {}

  // Takes the keys in any order; a repeated key overwrites the earlier value.
  Header parse() {
    Header h;
    bool have_descr = false, have_order = false, have_shape = false;
    expect('{');
    for (;;) {
      ws();
      if (peek() == '}') {
        ++pos_;
        break;
      }
      const std::string key = str();
      ws();
      expect(':');
      ws();
      if (key == "descr") {
        if (peek() != '\'' && peek() != '"')
          bad("structured dtypes are not supported");
        h.dtype = parse_descr(str());
        have_descr = true;
      } else if (key == "fortran_order") {
        h.fortran_order = boolean();
        have_order = true;
      } else if (key == "shape") {
        h.shape = tuple();
        have_shape = true;
      } else {
        bad("unexpected header key '" + key + "'");
      }
      ws();
      // After a comma the loop may meet '}' at once, which admits numpy's trailing comma; without
      // a comma only '}' may follow.
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      ws();
      expect('}');
      break;
    }
    // Skips the spaces and line feed that pad the header, so whatever is left is stray text.
    ws();
    if (pos_ != s_.size()) bad("trailing text after the header dict");
    if (!have_descr || !have_order || !have_shape)
      bad("header lacks one of 'descr', 'fortran_order', 'shape'");
    return h;
  }

 private:
  static DType parse_descr(const std::string& d) {
    if (d.size() < 3) bad("unsupported dtype '" + d + "'");
    const char order = d[0];
    const char kind = d[1];
    int size = 0;
    try {
      size = std::stoi(d.substr(2));
    } catch (const std::exception&) {
      bad("unsupported dtype '" + d + "'");
    }
    // stoi accepts '+4' and '04' and stops at the first non-digit, as in '8[ns]'. Printing the
    // number back and comparing rejects all of these.
    if (std::to_string(size) != d.substr(2)) bad("unsupported dtype '" + d + "'");
    const bool known = (kind == 'f' && (size == 2 || size == 4 || size == 8)) ||
                       ((kind == 'i' || kind == 'u') &&
                        (size == 1 || size == 2 || size == 4 || size == 8)) ||
                       (kind == 'b' && size == 1);
    if (!known) bad("unsupported dtype '" + d + "'");
    // Single bytes have no byte order, so '>i1' passes where '>i2' is refused.
    if (order == '>' && size > 1) bad("big-endian data is not supported (dtype '" + d + "')");
    if (order != '<' && order != '|' && order != '=' && order != '>')
      bad("unsupported dtype '" + d + "'");
    return DType{kind, size};
  }

  std::string_view rest() const { return s_.substr(pos_); }
  // Gives NUL at the end of the text, so callers need no bounds check and expect() fails there
  // instead of reading past the end.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t')) ++pos_;
  }
  void expect(char c) {
    if (peek() != c) bad(std::string("malformed header: expected '") + c + "' at " +
                         std::to_string(pos_) + " in " + std::string(s_));
    ++pos_;
  }
  std::string str() {
    const char q = peek();
    // q is no quote here, so this call always throws; it serves for its message.
    if (q != '\'' && q != '"') expect('\'');
    ++pos_;
    const size_t end = s_.find(q, pos_);
    if (end == std::string_view::npos) bad("malformed header: unterminated string");
    std::string out(s_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return out;
  }
  bool boolean() {
    // Only the prefix is matched: after 'Truex' the leftover 'x' makes parse() fail where it wants
    // ',' or '}'.
    if (rest().substr(0, 4) == "True") {
      pos_ += 4;
      return true;
    }
    if (rest().substr(0, 5) == "False") {
      pos_ += 5;
      return false;
    }
    bad("malformed header: fortran_order is not True or False");
  }
  std::vector<int64_t> tuple() {
    std::vector<int64_t> out;
    expect('(');
    for (;;) {
      ws();
      if (peek() == ')') {
        ++pos_;
        return out;
      }
      int64_t v = 0;
      size_t digits = 0;
      while (peek() >= '0' && peek() <= '9') {
        // Tested before multiplying: with v at most (max - 9) / 10, v * 10 plus a digit up to 9
        // still fits int64_t.
        if (v > (std::numeric_limits<int64_t>::max() - 9) / 10) bad("shape dimension too large");
        v = v * 10 + (s_[pos_++] - '0');
        ++digits;
      }
      // numpy writes Python ints; a trailing L comes from Python 2 files.
      if (peek() == 'L') ++pos_;
      if (digits == 0) bad("malformed header: bad shape");
      out.push_back(v);
      ws();
      if (peek() == ',') ++pos_;
      else if (peek() != ')') bad("malformed header: bad shape");
    }
  }

  // A view, not a copy: the header text must outlive the parser.
  std::string_view s_;
  size_t pos_ = 0;
};

// int64, uint32 and uint64 share CV_64F with real doubles, so from_npy must also look at the kind
// to know whether to convert or copy.
int cv_depth_of(DType t) {
  switch (t.kind) {
    case 'b': return CV_8U;
    case 'f': return t.size == 2 ? CV_16F : t.size == 4 ? CV_32F : CV_64F;
    case 'i':
      if (t.size == 1) return CV_8S;
      if (t.size == 2) return CV_16S;
      if (t.size == 4) return CV_32S;
      return CV_64F;  // int64, checked value by value
    case 'u':
      if (t.size == 1) return CV_8U;
      if (t.size == 2) return CV_16U;
      return CV_64F;  // uint32/uint64, checked value by value
  }
  assert(false);
  return -1;
}

// Not a full inverse of cv_depth_of: a loaded bool is written back as '|u1' and a uint32 as '<f8',
// since the Mat keeps no trace of the original dtype. Null means the depth can't be written.
const char* descr_of(int depth) {
  switch (depth) {
    case CV_8U: return "|u1";
    case CV_8S: return "|i1";
    case CV_16U: return "<u2";
    case CV_16S: return "<i2";
    case CV_32S: return "<i4";
    case CV_32F: return "<f4";
    case CV_64F: return "<f8";
    case CV_16F: return "<f2";
  }
  return nullptr;
}

// A double holds an integer exactly when its significant bits fit the 53-bit mantissa.
bool exact_in_double(uint64_t magnitude) {
  while (magnitude != 0 && (magnitude & 1U) == 0) magnitude >>= 1;
  // 2^53 + 2 was halved to 2^52 + 1 and passes, while 2^53 + 1 is odd, stays as it is and fails.
  // Zero passes.
  return magnitude < (uint64_t{1} << 53);
}

// Reorders column-major element bytes into row-major order for `shape`.
std::string fortran_to_c(std::string_view data, const std::vector<int64_t>& shape, size_t item) {
  std::string out(data.size(), '\0');
  const size_t nd = shape.size();
  const size_t total = item ? data.size() / item : 0;
  std::vector<int64_t> idx(nd, 0);
  // Fortran strides: the first axis moves fastest.
  std::vector<int64_t> fstride(nd, 1);
  // For shape (2, 3) the strides are 1 and 2, so output element 1, index (0, 1), comes from input
  // element 2, and output element 3, index (1, 0), from input element 1.
  for (size_t a = 1; a < nd; ++a) fstride[a] = fstride[a - 1] * shape[a - 1];
  for (size_t c = 0; c < total; ++c) {
    int64_t f = 0;
    for (size_t a = 0; a < nd; ++a) f += idx[a] * fstride[a];
    std::memcpy(out.data() + c * item, data.data() + static_cast<size_t>(f) * item, item);
    for (size_t a = nd; a-- > 0;) {  // advance the C-order index, last axis fastest
      if (++idx[a] < shape[a]) break;
      // A full axis wraps to 0 and carries into the one before it: with shape (2, 3), (0, 2) is
      // followed by (1, 0).
      idx[a] = 0;
    }
  }
  return out;
}

// The depth must be one descr_of knows, because its result is appended without a null check;
// to_npy tests this first.
std::string header_text(const cv::Mat& m) {
  std::vector<int> shape;
  if (m.dims == 0) {
    shape = {0};
  } else if (m.dims <= 2) {
    // A 3x1 Mat with one channel is written as (3,), which from_npy turns back into 3x1; with two
    // channels it becomes (3, 1, 2).
    if (m.channels() == 1 && m.cols == 1) shape = {m.rows};
    else shape = {m.rows, m.cols};
  } else {
    shape.assign(m.size.p, m.size.p + m.dims);
  }
  // Channels are interleaved in memory, so they form the last, fastest axis.
  if (m.channels() > 1) shape.push_back(m.channels());
  std::string s = "{'descr': '";
  s += descr_of(m.depth());
  s += "', 'fortran_order': False, 'shape': (";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  // Python needs the comma to read (3,) as a tuple rather than a number.
  if (shape.size() == 1) s += ',';
  s += "), }";
  return s;
}

}  // namespace

std::string to_npy(const cv::Mat& input) {
  // A Mat view into a larger one is not continuous: write the elements, not the parent.
  const cv::Mat m = input.isContinuous() ? input : input.clone();
  if (!descr_of(m.depth())) bad("unsupported Mat depth " + std::to_string(m.depth()));
  std::string header = header_text(m);
  // Prefix (magic, version, length) + header + '\n' padded to the alignment.
  size_t prefix = kMagicLen + 2 + 2;
  bool v2 = false;
  // The 1 stands for the closing line feed. A 59-character header after the 10-byte prefix needs
  // 70 bytes, rounded up to 128, so padded is 118 and 58 spaces are added below.
  size_t padded = ((prefix + header.size() + 1 + kAlign - 1) / kAlign) * kAlign - prefix;
  // Version 1 stores the length in two bytes. Version 2 uses four, which lengthens the prefix, so
  // the padding is worked out again.
  if (padded > 0xFFFF) {
    v2 = true;
    prefix = kMagicLen + 2 + 4;
    padded = ((prefix + header.size() + 1 + kAlign - 1) / kAlign) * kAlign - prefix;
  }
  header.append(padded - header.size() - 1, ' ');
  header += '\n';

  const size_t bytes = m.total() * m.elemSize();
  std::string out;
  out.reserve(prefix + header.size() + bytes);
  out.append(kMagic, kMagicLen);
  out += static_cast<char>(v2 ? 2 : 1);
  out += '\0';
  const auto len = static_cast<uint32_t>(header.size());
  // Lowest byte first: a length of 118 is written as 0x76, 0x00 in version 1.
  for (size_t b = 0; b < (v2 ? 4U : 2U); ++b) out += static_cast<char>((len >> (8 * b)) & 0xFF);
  out += header;
  if (bytes) out.append(reinterpret_cast<const char*>(m.data), bytes);
  return out;
}

cv::Mat from_npy(std::string_view bytes) {
  // Ten bytes cover the shortest prefix, so the version byte can be read; the longer prefix of
  // versions 2 and 3 is checked once the version is known.
  if (bytes.size() < kMagicLen + 4 || bytes.substr(0, kMagicLen) != std::string_view(kMagic, kMagicLen))
    bad("not an npy file (bad magic)");
  const auto major = static_cast<unsigned char>(bytes[kMagicLen]);
  size_t len_size;
  if (major == 1) len_size = 2;
  else if (major == 2 || major == 3) len_size = 4;
  else bad("unsupported npy version " + std::to_string(major));
  const size_t prefix = kMagicLen + 2 + len_size;
  if (bytes.size() < prefix) bad("truncated header");
  size_t hlen = 0;
  for (size_t b = 0; b < len_size; ++b)
    hlen |= static_cast<size_t>(static_cast<unsigned char>(bytes[kMagicLen + 2 + b])) << (8 * b);
  if (bytes.size() < prefix + hlen) bad("truncated header");
  // Versions 1 and 2 headers are latin-1, version 3 UTF-8; ours only holds ASCII either way.
  const Header h = HeaderParser(bytes.substr(prefix, hlen)).parse();

  constexpr int max_dims = 32;  // OpenCV's limit on Mat dimensions
  if (h.shape.size() > static_cast<size_t>(max_dims))
    bad("too many dimensions (" + std::to_string(h.shape.size()) + ")");
  uint64_t total = 1;
  for (int64_t d : h.shape) {
    if (d > std::numeric_limits<int>::max()) bad("shape dimension too large");
    total *= static_cast<uint64_t>(d);
    if (total > (uint64_t{1} << 40)) bad("array too large");
  }
  const auto item = static_cast<size_t>(h.dtype.size);
  std::string_view data = bytes.substr(prefix + hlen);
  // The match must be exact: surplus bytes are refused as well as missing ones.
  if (data.size() != total * item)
    bad("data holds " + std::to_string(data.size()) + " bytes, the header says " +
        std::to_string(total * item));
  // Declared outside the block because data may become a view into it.
  std::string reordered;
  if (h.fortran_order && h.shape.size() > 1) {
    reordered = fortran_to_c(data, h.shape, item);
    data = reordered;
  }

  // Map the numpy shape to a Mat (see the header's table).
  std::vector<int> sizes;
  int channels = 1;
  // Shape (5,) becomes a 5x1 Mat and (480, 640, 3) a 480x640 Mat with three channels. A third axis
  // of 0 or above CV_CN_MAX can't be a channel count, so such a shape stays three-dimensional with
  // one channel, as do the axes of longer shapes.
  const auto& s = h.shape;
  if (s.empty()) {
    sizes = {1, 1};
  } else if (s.size() == 1) {
    sizes = {static_cast<int>(s[0]), 1};
  } else if (s.size() == 2) {
    sizes = {static_cast<int>(s[0]), static_cast<int>(s[1])};
  } else if (s.size() == 3 && s[2] >= 1 && s[2] <= CV_CN_MAX) {
    sizes = {static_cast<int>(s[0]), static_cast<int>(s[1])};
    channels = static_cast<int>(s[2]);
  } else {
    for (int64_t d : s) sizes.push_back(static_cast<int>(d));
  }
  const int depth = cv_depth_of(h.dtype);
  cv::Mat m(static_cast<int>(sizes.size()), sizes.data(), CV_MAKETYPE(depth, channels));
  if (total == 0) return m;
  assert(m.isContinuous() && m.total() * static_cast<size_t>(m.channels()) == total);

  if (depth == CV_64F && h.dtype.kind != 'f') {
    // int64 / uint32 / uint64: kept only when a double holds every value exactly.
    auto* out = reinterpret_cast<double*>(m.data);
    for (size_t i = 0; i < total; ++i) {
      // p may be unaligned for its type, so the value is copied out with memcpy rather than read
      // through a cast pointer.
      const char* p = data.data() + i * item;
      if (h.dtype.kind == 'u' && item == 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        out[i] = v;
      } else if (h.dtype.kind == 'u') {
        uint64_t v;
        std::memcpy(&v, p, 8);
        if (!exact_in_double(v))
          bad("uint64 value " + std::to_string(v) + " can't be held exactly as float64");
        out[i] = static_cast<double>(v);
      } else {
        int64_t v;
        std::memcpy(&v, p, 8);
        // Negating as unsigned avoids signed overflow for the smallest int64, whose magnitude 2^63
        // is a power of two and passes.
        const uint64_t mag = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        if (!exact_in_double(mag))
          bad("int64 value " + std::to_string(v) + " can't be held exactly as float64");
        out[i] = static_cast<double>(v);
      }
    }
  } else if (h.dtype.kind == 'b') {
    for (size_t i = 0; i < total; ++i) m.data[i] = data[i] != 0 ? 1 : 0;
  } else {
    std::memcpy(m.data, data.data(), data.size());
  }
  return m;
}

namespace {

// Entries without the .npy suffix are skipped and don't count against max_bytes; when two entries
// share a name, the later one replaces the earlier.
NdArrays read_members(const ZipArchive& za, std::size_t max_bytes) {
  NdArrays out;
  const zip_int64_t n = zip_get_num_entries(za.get(), 0);
  if (n < 0) za.fail("cannot list zip archive");
  // One budget for all members together: with max_bytes 1000, a first member of 600 bytes leaves
  // 400 for the rest. The subtraction below relies on read_entry returning no more than left.
  std::size_t left = max_bytes;
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw_name = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (!raw_name) za.fail("cannot read an entry name of");
    const std::string name = raw_name;
    constexpr std::string_view kSuffix = ".npy";
    // The <= also skips an entry called just '.npy', which would give an empty array name.
    if (name.size() <= kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
      continue;
    const std::string bytes = za.read_entry(static_cast<zip_uint64_t>(i), left);
    left -= bytes.size();
    try {
      out[name.substr(0, name.size() - kSuffix.size())] = from_npy(bytes);
    } catch (const ValueError& e) {
      throw ValueError("member '" + name + "' of " + za.path().string() + ": " + e.what());
    }
  }
  return out;
}

}  // namespace

// The temporary archive lives until read_members has returned, so passing it by reference is
// enough.
NdArrays load_npz(const std::filesystem::path& path, std::size_t max_bytes) {
  return read_members(ZipArchive::open(path, ZIP_RDONLY), max_bytes);
}

NdArrays load_npz(int fd, const std::filesystem::path& path, std::size_t max_bytes) {
  return read_members(ZipArchive::open_fd(fd, path), max_bytes);
}

void save_npz(const std::filesystem::path& path, const NdArrays& arrays, bool compressed) {
  // All arrays are checked before the temporary file is created, so a bad one leaves the disk
  // untouched. A NUL would also cut the name short in c_str() below.
  for (const auto& [name, m] : arrays) {
    if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
      throw ValueError("npz: bad array name " + name + " for " + path.string());
    if (!descr_of(m.depth())) throw ValueError("npz: array '" + name + "' has an unsupported Mat depth");
  }
  const std::filesystem::path tmp = temp_path_beside(path);
  try {
    if (arrays.empty()) {
      // libzip removes an archive left without entries; numpy writes the bare end record.
      static constexpr char kEmptyZip[22] = {'P', 'K', 5, 6};
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f.write(kEmptyZip, sizeof kEmptyZip);
      // Closed before the test so that a failed flush is noticed too.
      f.close();
      if (!f) throw RuntimeError("npz: cannot write " + tmp.string());
    } else {
      // The member bytes must outlive every path through zip_close or zip_discard: declared
      // before the archive, and reserved so no string moves once its buffer was handed over.
      std::vector<std::string> members;
      members.reserve(arrays.size());
      // A temporary name is never handed out twice by one process; one left by a process that
      // died under the same id is ours to replace.
      ZipArchive za = ZipArchive::open(tmp, ZIP_CREATE | ZIP_TRUNCATE);
      for (const auto& [name, m] : arrays) {
        const std::string& bytes = members.emplace_back(to_npy(m));
        // The final 0 tells libzip not to free the buffer, which stays owned by members.
        zip_source_t* src = zip_source_buffer(za.get(), bytes.data(), bytes.size(), 0);
        if (!src) za.fail("cannot add member '" + name + ".npy' to");
        // On success the archive takes over src; after a failure it is still ours, hence the
        // zip_source_free.
        const zip_int64_t idx = zip_file_add(za.get(), (name + ".npy").c_str(), src, ZIP_FL_ENC_UTF_8);
        if (idx < 0) {
          zip_source_free(src);
          za.fail("cannot add member '" + name + ".npy' to");
        }
        if (zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(idx),
                                     compressed ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0)
          za.fail("cannot set compression of member '" + name + ".npy' in");
      }
      // libzip reads the buffers and writes the archive at close, so the rename has to come after
      // this.
      za.close();
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) throw RuntimeError("npz: cannot replace " + path.string() + ": " + ec.message());
  } catch (...) {
    // Unwinding has already destroyed the archive object and members. An error from the removal is
    // dropped so that the caller gets the first failure.
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    throw;
  }
}

}  // namespace ostra::npy
