// Points in time as the system writes them: RFC 3339 text with up to nine fraction digits,
// trailing zeros dropped. A Time also remembers the zone offset it was read or made with, since
// the configuration file writes a time with its own offset. The zero Time is "unset" and is
// written as "0001-01-01T00:00:00Z".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

struct Time {
  SysNanos instant{};
  int offset_seconds = 0;  // east of UTC
  bool set = false;

  static Time At(SysNanos t, int offset_seconds = 0) { return Time{t, offset_seconds, true}; }
  static Time Now() {
    return At(std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now()));
  }
  bool IsZero() const { return !set; }
  // Times compare as instants; two unset times are equal.
  friend bool operator==(const Time& a, const Time& b) {
    if (!a.set || !b.set) return a.set == b.set;
    return a.instant == b.instant;
  }
};

// RFC 3339 with the value's own offset ("Z" when it is 0); the zero Time gives
// "0001-01-01T00:00:00Z".
std::string FormatRfc3339(const Time& t);

// Document time text: the instant in UTC with suffix "Z".
std::string FormatUtc(SysNanos t);

// Parses RFC 3339 ("2025-03-01T10:00:00.5+01:00"). "0001-01-01T00:00:00Z" gives the zero Time.
// Fails with kInvalidArgument on malformed text or a year outside 1678..2261.
Result<Time> ParseRfc3339(std::string_view text);

}  // namespace tarn
