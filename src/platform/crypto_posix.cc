#include <openssl/evp.h>
#include <openssl/rand.h>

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

Status SecureRandom(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Fail(errc::kUnavailable, "secure random source unavailable");
  }
  return Ok();
}

}  // namespace tarn::platform
