#include <time.h>

#include <cstdint>

#include "platform/local_time.h"

namespace tarn::platform {
namespace {

using std::chrono::local_seconds;
using std::chrono::sys_seconds;

class PosixZone final : public LocalZone {
 public:
  PosixZone() { tzset(); }

  sys_seconds ToUtc(local_seconds t) const override {
    // mktime reads the zone rules on every call; log lines come in runs of nearby times, so the
    // offsets of recent quarter hours are kept per thread (zones change their offset only at
    // quarter hours).
    struct Slot {
      int64_t quarter = INT64_MIN;
      std::chrono::seconds offset{};
    };
    thread_local Slot slots[16];
    const int64_t minutes = std::chrono::floor<std::chrono::minutes>(t).time_since_epoch().count();
    const int64_t quarter = minutes >= 0 ? minutes / 15 : (minutes - 14) / 15;
    Slot& cache = slots[static_cast<uint64_t>(quarter) % 16];
    if (cache.quarter == quarter) return sys_seconds{t.time_since_epoch() - cache.offset};
    sys_seconds r = convert(t);
    // A wall time skipped by a change has no offset of its own: do not remember it.
    if (ToLocal(r) == t) {
      cache.quarter = quarter;
      cache.offset = t.time_since_epoch() - r.time_since_epoch();
    }
    return r;
  }

 private:
  static sys_seconds convert(local_seconds t) {
    // Split the wall time into calendar fields without any zone, then let mktime apply TZ.
    auto days = std::chrono::floor<std::chrono::days>(t);
    std::chrono::year_month_day ymd{days};
    std::chrono::hh_mm_ss hms{t - days};
    struct tm tm {};
    tm.tm_year = static_cast<int>(ymd.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    tm.tm_hour = static_cast<int>(hms.hours().count());
    tm.tm_min = static_cast<int>(hms.minutes().count());
    tm.tm_sec = static_cast<int>(hms.seconds().count());
    tm.tm_isdst = -1;
    time_t r = mktime(&tm);
    if (r == static_cast<time_t>(-1)) {
      // Outside what the C library can represent: take the wall time as UTC.
      return sys_seconds{t.time_since_epoch()};
    }
    return sys_seconds{std::chrono::seconds{r}};
  }


 public:
  local_seconds ToLocal(sys_seconds t) const override {
    time_t s = static_cast<time_t>(t.time_since_epoch().count());
    struct tm tm {};
    if (localtime_r(&s, &tm) == nullptr) return local_seconds{t.time_since_epoch()};
    return local_seconds{t.time_since_epoch() + std::chrono::seconds{tm.tm_gmtoff}};
  }
};

}  // namespace

const LocalZone& SystemZone() {
  static const PosixZone zone;
  return zone;
}

}  // namespace tarn::platform
