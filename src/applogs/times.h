// Reading the times log files write, with fixed layouts instead of strptime or the C locale (the
// C libraries of the two builds differ). Conventions shared by every parser:
// - a layout with a fixed number of fraction digits needs exactly that many; a layout without a
//   fraction still accepts one (after "." or ",") right behind the seconds;
// - hours and day numbers may have one or two digits;
// - month and weekday names are the English three-letter abbreviations;
// - a time without a zone is read in the computer's local zone (the LocalZone passed in).
// All functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/time.h"
#include "platform/local_time.h"

namespace tarn::applogs {

// Whether `s` begins with the literal `p`, compared byte by byte: readers test several short
// literals per field or line, where a library compare call per test was a visible cost.
template <size_t N>
constexpr bool StartsWithLiteral(std::string_view s, const char (&p)[N]) {
  if (s.size() < N - 1) return false;
  for (size_t k = 0; k + 1 < N; ++k) {
    if (s[k] != p[k]) return false;
  }
  return true;
}

// Reads the whole of `text` against `layout`. Layout tokens:
//   YYYY four-digit year      YY two-digit year (69-99 → 19xx, else 20xx)
//   MM   two-digit month      Mon English month abbreviation
//   DD   day, one or two digits   hh hour, one or two digits   mm, ss two digits
//   .fff ,fff .ff .ffffff     exactly as many fraction digits as there are f's
//   Www  English weekday abbreviation (not checked against the date)
//   ZONE a zone abbreviation: "UTC", "UT", "GMT" and "Z" are UTC, any other one is read in the
//        local zone (the abbreviation of a local zone on Windows cannot be told from any other)
//   ±hhmm ±hh  a numeric zone offset
// Any other layout character matches itself. Nothing when the text does not fit or names an
// impossible date or time.
std::optional<SysNanos> ReadTime(std::string_view text, std::string_view layout,
                                 const platform::LocalZone& zone);

// ReadTime without its direct readers of the most common layouts, which must read exactly as
// this does.
std::optional<SysNanos> ReadTimeByLayout(std::string_view text, std::string_view layout,
                                         const platform::LocalZone& zone);

// RFC 3339: date, "T", time, an optional fraction of any length, and a required zone ("Z" or
// ±hh:mm).
std::optional<SysNanos> ReadRfc3339(std::string_view text);

// The current time.
SysNanos Now();

// UTC as a LocalZone, for layouts that are in UTC by definition.
const platform::LocalZone& UtcZone();

// `text` with every run of white space replaced by one space, into `buf`; returns a view of buf.
std::string_view CollapseSpace(std::string_view text, std::string& buf);

}  // namespace tarn::applogs
