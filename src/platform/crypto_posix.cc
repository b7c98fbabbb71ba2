// SHA256_Init and friends are deprecated in OpenSSL 3 in favour of EVP, but only they let a
// state be copied without a heap allocation (EVP_MD_CTX_copy_ex duplicates the provider's
// context), which Sha256AfterPrefix does once per call.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <string>

#include "platform/crypto.h"

namespace tarn::platform {

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

namespace {

// The thread's digest context and the fetched algorithm, kept for the thread's lifetime.
struct DigestContext {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
};

}  // namespace

Sha256Digest Sha256Parts(std::span<const std::string_view> parts) {
  thread_local DigestContext dc;
  Sha256Digest d{};
  if (dc.md == nullptr || dc.ctx == nullptr || EVP_DigestInit_ex2(dc.ctx, dc.md, nullptr) != 1) {
    std::string joined;
    for (std::string_view p : parts) joined.append(p);
    return Sha256(joined);
  }
  for (std::string_view p : parts) EVP_DigestUpdate(dc.ctx, p.data(), p.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(dc.ctx, d.data(), &len);
  return d;
}

namespace {

// The state after the whole blocks of the last prefix this thread hashed.
struct PrefixState {
  std::string prefix;
  size_t absorbed = 0;  // bytes of `prefix` in `state`: a multiple of 64
  SHA256_CTX state;
  bool valid = false;
};

}  // namespace

Sha256Digest Sha256AfterPrefix(std::string_view prefix, std::string_view rest) {
  thread_local PrefixState ps;
  if (!ps.valid || ps.prefix != prefix) {
    ps.valid = false;
    ps.prefix.assign(prefix);
    ps.absorbed = prefix.size() / SHA256_CBLOCK * SHA256_CBLOCK;
    if (SHA256_Init(&ps.state) != 1 || SHA256_Update(&ps.state, prefix.data(), ps.absorbed) != 1) {
      const std::string_view parts[] = {prefix, rest};
      return Sha256Parts(parts);
    }
    ps.valid = true;
  }
  SHA256_CTX c = ps.state;
  Sha256Digest d{};
  SHA256_Update(&c, prefix.data() + ps.absorbed, prefix.size() - ps.absorbed);
  SHA256_Update(&c, rest.data(), rest.size());
  SHA256_Final(d.data(), &c);
  return d;
}

Status SecureRandom(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Fail(errc::kUnavailable, "secure random source unavailable");
  }
  return Ok();
}

}  // namespace tarn::platform
