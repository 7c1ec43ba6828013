// The one owner of an OpenSSL SHA-256 digest context (EVP_MD_CTX), and the one place where
// OpenSSL failures become our exceptions. One Sha256 is used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>

struct evp_md_ctx_st;

namespace ostra::weights::detail {

class Sha256 {
 public:
  // Throws RuntimeError when OpenSSL cannot set up the digest.
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t n);
  // The digest as 64 lower-case hex digits; the object cannot be updated afterwards.
  std::string hex_digest();

 private:
  evp_md_ctx_st* ctx_ = nullptr;
};

}  // namespace ostra::weights::detail
