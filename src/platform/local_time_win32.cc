/*
 * Converts between wall-clock and UTC seconds by way of SYSTEMTIME, the calendar form the Windows
 * zone calls take. In both directions a count of seconds since 1970 becomes a FILETIME and then
 * calendar fields, Windows applies the zone, and the result goes back through a FILETIME to
 * seconds. Times before 1970 and failed zone conversions return the count unchanged, as if the
 * zone were UTC.
 */
#include <windows.h>

#include "platform/local_time.h"

namespace tarn::platform {
namespace {

using std::chrono::local_seconds;
using std::chrono::sys_seconds;

// FILETIME counts 100 ns intervals since 1601-01-01.
constexpr long long kUnixEpochAsFileTime = 116444736000000000LL;

// Applies no zone: a wall time and an instant with the same count give the same fields, so 0
// becomes 1970-01-01 00:00:00 for either.
SYSTEMTIME toSystemTime(std::chrono::seconds since1970) {
  unsigned long long ft =
      static_cast<unsigned long long>(since1970.count() * 10000000LL + kUnixEpochAsFileTime);
  FILETIME f{static_cast<DWORD>(ft & 0xFFFFFFFFu), static_cast<DWORD>(ft >> 32)};
  SYSTEMTIME st{};
  FileTimeToSystemTime(&f, &st);
  return st;
}

bool fromSystemTime(const SYSTEMTIME& st, std::chrono::seconds& out) {
  FILETIME f{};
  if (!SystemTimeToFileTime(&st, &f)) return false;
  // The high half is widened before the shift, because shifting a 32-bit DWORD by 32 is undefined.
  long long ft = (static_cast<long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
  out = std::chrono::seconds{(ft - kUnixEpochAsFileTime) / 10000000LL};
  return true;
}

class WindowsZone final : public LocalZone {
 public:
  sys_seconds ToUtc(local_seconds t) const override {
    if (t.time_since_epoch().count() < 0) return sys_seconds{t.time_since_epoch()};
    SYSTEMTIME local = toSystemTime(t.time_since_epoch());
    SYSTEMTIME utc{};
    std::chrono::seconds out{};
    // nullptr: the zone currently set, with its dynamic daylight-saving rules for that year.
    if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) || !fromSystemTime(utc, out)) {
      return sys_seconds{t.time_since_epoch()};
    }
    return sys_seconds{out};
  }

  local_seconds ToLocal(sys_seconds t) const override {
    if (t.time_since_epoch().count() < 0) return local_seconds{t.time_since_epoch()};
    SYSTEMTIME utc = toSystemTime(t.time_since_epoch());
    SYSTEMTIME local{};
    std::chrono::seconds out{};
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) || !fromSystemTime(local, out)) {
      return local_seconds{t.time_since_epoch()};
    }
    return local_seconds{out};
  }
};

}  // namespace

const LocalZone& SystemZone() {
  static const WindowsZone zone;
  return zone;
}

}  // namespace tarn::platform
