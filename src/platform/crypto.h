// SHA-256 and the cryptographically secure random source (OpenSSL libcrypto on POSIX, BCrypt on
// Windows). Both are thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace tarn::platform {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::string_view data);

// SHA-256 of the concatenation of `parts`, without joining them. Each thread keeps one digest
// context and reuses it, so hashing many small inputs costs no set-up per call.
Sha256Digest Sha256Parts(std::span<const std::string_view> parts);

// SHA-256 of `prefix` followed by `rest`, for runs of calls that share one prefix (a log file's
// identity before each line's offset). Each thread keeps the state after the whole 64-byte
// blocks of the last prefix it saw and starts from it while the prefix stays the same, so a
// prefix of 64 bytes or more is not hashed again for every call.
Sha256Digest Sha256AfterPrefix(std::string_view prefix, std::string_view rest);

// Fills `out` with random bytes; fails only when the OS source is unavailable.
Status SecureRandom(std::span<uint8_t> out);

}  // namespace tarn::platform
