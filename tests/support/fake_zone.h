// A local time zone for tests: a fixed standard offset, optionally with the European
// daylight-saving rule (one hour more from 01:00 UTC on the last Sunday of March to 01:00 UTC on
// the last Sunday of October), so tests pin their zone on every build.
#pragma once

#include <chrono>

#include "platform/local_time.h"

namespace tarn::testing {

class FakeZone final : public platform::LocalZone {
 public:
  explicit FakeZone(std::chrono::seconds standard, bool europeanSummerTime = false)
      : standard_(standard), dst_(europeanSummerTime) {}

  // Central European Time with summer time (CET/CEST).
  static const FakeZone& Berlin() {
    static const FakeZone z(std::chrono::hours(1), true);
    return z;
  }
  static const FakeZone& Utc() {
    static const FakeZone z(std::chrono::seconds(0));
    return z;
  }

  std::chrono::sys_seconds ToUtc(std::chrono::local_seconds t) const override {
    const auto wall = t.time_since_epoch();
    if (dst_) {
      std::chrono::sys_seconds summer{wall - standard_ - std::chrono::hours(1)};
      if (inSummer(summer)) return summer;  // a repeated hour takes its first (summer) reading
    }
    return std::chrono::sys_seconds{wall - standard_};
  }

  std::chrono::local_seconds ToLocal(std::chrono::sys_seconds t) const override {
    auto off = standard_ + (dst_ && inSummer(t) ? std::chrono::hours(1) : std::chrono::hours(0));
    return std::chrono::local_seconds{t.time_since_epoch() + off};
  }

 private:
  static std::chrono::sys_seconds lastSundayAt1(std::chrono::year y, std::chrono::month m) {
    using namespace std::chrono;
    sys_days d{year_month_weekday_last{y, m, weekday_last{Sunday}}};
    return d + hours(1);
  }
  static bool inSummer(std::chrono::sys_seconds t) {
    using namespace std::chrono;
    year y = year_month_day{floor<days>(t)}.year();
    return t >= lastSundayAt1(y, March) && t < lastSundayAt1(y, October);
  }

  std::chrono::seconds standard_;
  bool dst_;
};

}  // namespace tarn::testing
