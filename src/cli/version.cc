/*
 * Splits version text into numbers and orders two versions by them. parseVersion cuts at the dots
 * and hands each piece to parseInt, and one bad piece rejects the whole text. compareVersions then
 * walks both lists from the left until a position differs.
 */
#include "cli/version.h"

#include <algorithm>
#include <limits>

namespace tarn::cli {
namespace {

// A decimal integer with an optional sign, as a string-to-integer conversion reads it.
std::optional<int64_t> parseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t n = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const int d = ch - '0';
    // Tests before multiplying, since signed overflow is undefined. With n at 922337203685477580 a
    // final 7 still fits and gives the int64 maximum, while an 8 is refused.
    if (n > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return negative ? -n : n;
}

}  // namespace

std::optional<std::vector<int64_t>> parseVersion(std::string_view v) {
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::vector<int64_t> out;
  // The piece after the last dot is parsed too, so "1.2." ends in an empty piece and is rejected.
  for (;;) {
    const size_t dot = v.find('.');
    auto n = parseInt(v.substr(0, dot));
    if (!n || *n < 0) return std::nullopt;
    out.push_back(*n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

int compareVersions(std::string_view a, std::string_view b) {
  auto pa = parseVersion(a);
  auto pb = parseVersion(b);
  if (!pa || !pb) return 0;
  const size_t n = std::max(pa->size(), pb->size());
  for (size_t i = 0; i < n; ++i) {
    // "2.6" against "2.6.1" compares 0 with 1 at the third position and gives -1.
    const int64_t x = i < pa->size() ? (*pa)[i] : 0;
    const int64_t y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

}  // namespace tarn::cli
