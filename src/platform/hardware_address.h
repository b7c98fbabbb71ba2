// Text of a network interface's hardware address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarn::platform {

// "aa:bb:cc:dd:ee:ff" for the usual six bytes, and the same form for any other length (an
// InfiniBand or FireWire address, a tunnel's); "" when there are none.
inline std::string HardwareAddressText(const uint8_t* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ':';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace tarn::platform
