// Points in time as the system writes them: RFC 3339 text with up to nine fraction digits,
// trailing zeros dropped. A Time also remembers the zone offset it was read or made with, since
// the configuration file writes a time with its own offset. The zero Time is "unset" and is
// written as "0001-01-01T00:00:00Z"; every text naming that instant reads back as unset. A Time
// covers the years 0001-9999 that RFC 3339 text can name, beyond what one 64-bit count of
// nanoseconds reaches.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

struct Time {
  // The instant as nanoseconds since the Unix epoch: exact for the years 1678-2261, which is every
  // time the system makes, and clamped to that range beyond it. `seconds` and `nanos` hold every
  // instant exactly; text is written and times are compared from them.
  SysNanos instant{};
  int offset_seconds = 0;  // east of UTC
  bool set = false;
  std::chrono::sys_seconds seconds{};  // whole seconds of the instant (UTC)
  int32_t nanos = 0;                   // [0, 1e9)

  static Time At(SysNanos t, int offset_seconds = 0) {
    auto s = std::chrono::floor<std::chrono::seconds>(t);
    return Time{t, offset_seconds, true, s, static_cast<int32_t>((t - s).count())};
  }
  // An instant given as whole seconds and nanoseconds, which may lie outside what `instant` holds.
  static Time AtSeconds(std::chrono::sys_seconds s, int32_t nanos, int offset_seconds = 0);
  static Time Now() {
    return At(std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now()));
  }
  bool IsZero() const { return !set; }
  // Times compare as instants; an unset time is before every set one and two unset times are
  // equal.
  friend bool operator==(const Time& a, const Time& b) { return (a <=> b) == 0; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (!a.set || !b.set) return a.set <=> b.set;
    if (auto c = a.seconds <=> b.seconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
};

// RFC 3339 with the value's own offset ("Z" when it is 0); the zero Time gives
// "0001-01-01T00:00:00Z".
std::string FormatRfc3339(const Time& t);

// Document time text: the instant in UTC with suffix "Z".
std::string FormatUtc(SysNanos t);

// Parses RFC 3339 ("2025-03-01T10:00:00.5+01:00") with years 0001-9999. Any text naming the
// instant 0001-01-01T00:00:00Z ("0001-01-01T00:00:00.000Z", "0001-01-01T00:00:00+00:00") gives
// the zero Time. Fails with kInvalidArgument on malformed text or an instant outside the years
// 0001-9999; the message does not repeat the text.
Result<Time> ParseRfc3339(std::string_view text);

}  // namespace tarn
