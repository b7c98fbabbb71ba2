#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/crypto.h"

namespace tarn::platform {

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

Status SecureRandom(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Fail(errc::kUnavailable, "secure random source unavailable");
  }
  return Ok();
}

}  // namespace tarn::platform
