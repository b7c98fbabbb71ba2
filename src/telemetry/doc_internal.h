// Pieces of the canonical document encoding shared inside the telemetry module.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace tarn::telemetry {

// Byte-order comparison of keys, written out because keys are short and usually differ in their
// first bytes: cheaper than a call into memcmp for every step of a search or merge.
inline int CompareKeys(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) {
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
    }
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Appends `"key":` as the canonical encoding writes a member's key.
void AppendKey(std::string& out, std::string_view key);

}  // namespace tarn::telemetry
