// Small helpers the fuzz targets share: the input as text, a private scratch folder per process
// (libFuzzer's -fork workers each get their own), files written from the input, a byte reader
// for targets that take a few settings from the front of the input, and the walk that checks
// that nothing an extraction wrote lies or leads outside its folder. Single-threaded, as the
// targets are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace ostra::fuzz {

namespace fs = std::filesystem;

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// This process's scratch folder, made at first use and removed when the process exits.
inline const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "ostra-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch(), ec);
    });
    return fs::path(tmpl);
  }();
  return dir;
}

// A fresh, empty folder `name` inside the scratch folder (emptied when it exists).
inline fs::path fresh_dir(const std::string& name) {
  const fs::path p = scratch() / name;
  std::error_code ec;
  fs::remove_all(p, ec);
  fs::create_directories(p);
  return p;
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();  // the harness's own failure, not a finding
}

// Takes little-endian integers and length-prefixed texts off the front of the input; reads past
// the end give zeros and empty texts, so every input means something.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint64_t uint(int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t{byte()} << (8 * i);
    return v;
  }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // One length byte, then that many bytes (fewer at the end of the input).
  std::string text() {
    std::size_t n = byte();
    n = n < size_ - pos_ ? n : size_ - pos_;
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }
  std::string_view rest() const { return {reinterpret_cast<const char*>(data_ + pos_), size_ - pos_}; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// True when `p` is `base` or lies below it (compared lexically; both canonical).
inline bool within(const fs::path& p, const fs::path& base) {
  const fs::path r = p.lexically_relative(base);
  return !r.empty() && *r.begin() != "..";
}

// Aborts (a finding) when anything below `top` exists other than the folders on the way to
// `inside`, the entries `allowed` (names relative to `top`) and the tree below `inside`, or when
// a link below `inside` resolves outside it. Both paths canonical; `inside` lies within `top`.
inline void check_contained(const fs::path& top, const fs::path& inside,
                            std::initializer_list<fs::path> allowed) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path p = it->path();
    bool ok = within(p, inside) || within(inside, p);
    for (const fs::path& a : allowed) ok = ok || p.lexically_relative(top) == a;
    if (!ok) {
      std::fprintf(stderr, "entry outside the extraction folder: %s\n", p.c_str());
      std::abort();
    }
    if (within(p, inside) && it->is_symlink()) {
      std::error_code lec;
      const fs::path target = fs::weakly_canonical(p, lec);
      // A loop of links resolves nowhere, so it leads nowhere outside either.
      if (!lec && !within(target, inside)) {
        std::fprintf(stderr, "link inside the extraction folder leads outside: %s -> %s\n", p.c_str(),
                     target.c_str());
        std::abort();
      }
    }
  }
}

}  // namespace ostra::fuzz
