/*
 * Computes SHA-256 digests through an OpenSSL context and checks files against an expected digest.
 * verify compares the size first, when one is given, then calls sha256, which reads the file in
 * chunks and feeds each to a Sha256 object. hex_digest frees the context, and a null context is
 * the state in which later update and hex_digest calls throw. A moved-from object is in that same
 * state.
 */
#include "ostra/weights/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "ostra/core/errors.h"
#include "ostra/weights.h"

namespace ostra::weights {
namespace detail {

namespace {
// Reports the earliest entry of OpenSSL's error queue; with an empty queue the text stays "unknown
// error".
[[noreturn]] void openssl_fail(const char* what) {
  char buf[256] = "unknown error";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, buf, sizeof buf);
  throw RuntimeError(fmt::format("SHA-256: {} failed: {}", what, buf));
}
}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) openssl_fail("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here.
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
    openssl_fail("EVP_DigestInit_ex");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::update(const void* data, std::size_t n) {
  if (ctx_ == nullptr) throw RuntimeError("SHA-256: update after the digest was taken");
  if (EVP_DigestUpdate(ctx_, data, n) != 1) openssl_fail("EVP_DigestUpdate");
}

std::string Sha256::hex_digest() {
  if (ctx_ == nullptr) throw RuntimeError("SHA-256: digest taken twice");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, md, &len) != 1) openssl_fail("EVP_DigestFinal_ex");
  EVP_MD_CTX_free(ctx_);
  ctx_ = nullptr;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(2 * len, '0');
  // High nibble first: the byte 0xaf gives 10 and 15, written as "af".
  for (unsigned i = 0; i < len; ++i) {
    out[2 * i] = hex[md[i] >> 4];
    out[2 * i + 1] = hex[md[i] & 15];
  }
  return out;
}

}  // namespace detail

std::string sha256(const fs::path& path, std::size_t chunk) {
  // A zero-byte read returns 0, which the loop below would take for the end of the file.
  if (chunk == 0) throw ValueError("sha256: chunk must be positive");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw RuntimeError(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  }
  // Closes the descriptor on every way out, including a throw from the read loop.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  detail::Sha256 digest;
  std::vector<char> buf(chunk);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      throw RuntimeError(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
    }
    if (n == 0) break;
    digest.update(buf.data(), static_cast<std::size_t>(n));
  }
  return digest.hex_digest();
}

void verify(const fs::path& path, std::string_view expected, std::optional<std::int64_t> size) {
  const std::string file = path.filename().string();
  // A wrong size is found without reading the file, which spares hashing a truncated one.
  if (size) {
    std::error_code ec;
    const auto actual = fs::file_size(path, ec);
    if (ec) throw RuntimeError(fmt::format("cannot read {}: {}", path.string(), ec.message()));
    if (static_cast<std::int64_t>(actual) != *size) {
      throw ChecksumMismatch(fmt::format("{}: size {} != expected {}", file, actual, *size));
    }
  }
  const std::string digest = sha256(path);
  if (digest != expected) {
    throw ChecksumMismatch(fmt::format("{}: sha256 {}\u2026 != expected {}\u2026", file,
                                       digest.substr(0, 16), expected.substr(0, 16)));
  }
}

}  // namespace ostra::weights
