// Version strings as the window compares them to offer a service update: dot-separated decimal
// numbers with an optional leading "v", compared as numbers position by position. Pure functions,
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tarn::cli {

// The numbers of `v` in order. One leading "v" is dropped; every dot-separated piece must be a
// decimal integer (an optional sign is accepted) of 0 or more. Nullopt for an empty remainder, an
// empty piece, a negative number, any other character or a number beyond int64.
std::optional<std::vector<int64_t>> parseVersion(std::string_view v);

// 1 when `a` is newer than `b`, -1 when older, 0 when equal or when either does not parse. A
// missing position counts as 0, so "v2.6" equals "2.6.0" and "2.10.0" is newer than "2.9.9".
int compareVersions(std::string_view a, std::string_view b);

}  // namespace tarn::cli
