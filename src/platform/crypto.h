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

// Fills `out` with random bytes; fails only when the OS source is unavailable.
Status SecureRandom(std::span<uint8_t> out);

}  // namespace tarn::platform
