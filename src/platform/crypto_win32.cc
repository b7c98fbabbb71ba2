#include <windows.h>
// <windows.h> first: <bcrypt.h> needs its types.
#include <bcrypt.h>

#include <string>

#include "platform/crypto.h"
#include "platform/per_thread.h"

namespace tarn::platform {
namespace {

// Opened once and shared: algorithm providers are thread-safe and costly to open.
BCRYPT_ALG_HANDLE sha256Provider() {
  static BCRYPT_ALG_HANDLE h = [] {
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return
        static_cast<BCRYPT_ALG_HANDLE>(nullptr);
    return alg;
  }();
  return h;
}

}  // namespace

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest d{};
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (BCryptCreateHash(sha256Provider(), &hash, nullptr, 0, nullptr, 0, 0) < 0) return d;
  BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                 static_cast<ULONG>(data.size()), 0);
  BCryptFinishHash(hash, d.data(), static_cast<ULONG>(d.size()), 0);
  BCryptDestroyHash(hash);
  return d;
}

namespace {

// The thread's reusable hash object: finishing a hash made with BCRYPT_HASH_REUSABLE_FLAG leaves
// it ready for the next one.
struct ReusableHash {
  BCRYPT_HASH_HANDLE h = nullptr;
  ReusableHash() {
    if (sha256Provider() == nullptr || BCryptCreateHash(sha256Provider(), &h, nullptr, 0, nullptr,
                                                        0, BCRYPT_HASH_REUSABLE_FLAG) < 0) {
      h = nullptr;
    }
  }
  ~ReusableHash() {
    if (h != nullptr) BCryptDestroyHash(h);
  }
};

}  // namespace

Sha256Digest Sha256Parts(std::span<const std::string_view> parts) {
  ReusableHash& rh = PerThread<ReusableHash>();
  if (rh.h == nullptr) {
    std::string joined;
    for (std::string_view p : parts) joined.append(p);
    return Sha256(joined);
  }
  Sha256Digest d{};
  for (std::string_view p : parts) {
    BCryptHashData(rh.h, reinterpret_cast<PUCHAR>(const_cast<char*>(p.data())),
                   static_cast<ULONG>(p.size()), 0);
  }
  BCryptFinishHash(rh.h, d.data(), static_cast<ULONG>(d.size()), 0);
  return d;
}

namespace {

// The hash of the whole blocks of the last prefix this thread saw; each call finishes a duplicate
// of it, so the prefix's blocks are not hashed again.
struct PrefixHash {
  std::string prefix;
  size_t absorbed = 0;  // bytes of `prefix` in `h`: a multiple of 64
  BCRYPT_HASH_HANDLE h = nullptr;
  ~PrefixHash() { drop(); }
  void drop() {
    if (h != nullptr) BCryptDestroyHash(h);
    h = nullptr;
  }
};

}  // namespace

Sha256Digest Sha256AfterPrefix(std::string_view prefix, std::string_view rest) {
  const std::string_view parts[] = {prefix, rest};
  PrefixHash& ph = PerThread<PrefixHash>();
  if (ph.h == nullptr || ph.prefix != prefix) {
    ph.drop();
    ph.prefix.assign(prefix);
    ph.absorbed = prefix.size() / 64 * 64;
    if (sha256Provider() == nullptr ||
        BCryptCreateHash(sha256Provider(), &ph.h, nullptr, 0, nullptr, 0, 0) < 0) {
      ph.h = nullptr;
      return Sha256Parts(parts);
    }
    if (BCryptHashData(ph.h, reinterpret_cast<PUCHAR>(const_cast<char*>(prefix.data())),
                       static_cast<ULONG>(ph.absorbed), 0) < 0) {
      ph.drop();
      return Sha256Parts(parts);
    }
  }
  BCRYPT_HASH_HANDLE dup = nullptr;
  if (BCryptDuplicateHash(ph.h, &dup, nullptr, 0, 0) < 0) return Sha256Parts(parts);
  const std::string_view tail = prefix.substr(ph.absorbed);
  BCryptHashData(dup, reinterpret_cast<PUCHAR>(const_cast<char*>(tail.data())),
                 static_cast<ULONG>(tail.size()), 0);
  BCryptHashData(dup, reinterpret_cast<PUCHAR>(const_cast<char*>(rest.data())),
                 static_cast<ULONG>(rest.size()), 0);
  Sha256Digest d{};
  BCryptFinishHash(dup, d.data(), static_cast<ULONG>(d.size()), 0);
  BCryptDestroyHash(dup);
  return d;
}

Status SecureRandom(std::span<uint8_t> out) {
  NTSTATUS st = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st < 0) return Fail(errc::kUnavailable, "secure random source unavailable");
  return Ok();
}

}  // namespace tarn::platform
