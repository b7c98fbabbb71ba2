/*
 * Turns time values into RFC 3339 text and back. Both formatters split an instant into whole
 * seconds and a fraction, then share appendCivil for everything before the zone suffix. The parser
 * goes the other way: it checks the text at fixed positions, reads the fraction and offset,
 * converts to UTC and only then applies the year range. Its result is built by AtSeconds, which
 * keeps seconds and nanoseconds exact even where the single nanosecond count cannot hold them.
 */
#include "base/time.h"

#include <cstdint>
#include <cstdio>

namespace tarn {
namespace {

constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

// Written back to front into a buffer and appended at once: document times are formatted for
// every log line, and a character-by-character append was a visible part of that.
void appendDigits(std::string& out, long long v, int width) {
  char buf[24];
  int n = 0;
  // The loop body runs at least once so that 0 still gives a digit. v must not be negative; width
  // is a minimum and cuts nothing off.
  do {
    buf[sizeof buf - 1 - n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n < width) buf[sizeof buf - 1 - n++] = '0';
  out.append(buf + sizeof buf - n, static_cast<size_t>(n));
}

// Writes the civil date and time of `local` (already shifted by the offset) and the fraction.
void appendCivil(std::string& out, std::chrono::sys_seconds local, long long frac) {
  using namespace std::chrono;
  // floor, not truncation, keeps the time of day non-negative before 1970: one second before the
  // epoch is day -1 plus 86399 seconds, 1969-12-31T23:59:59.
  auto days = floor<std::chrono::days>(local);
  year_month_day ymd{days};
  auto tod = local - days;
  auto h = duration_cast<hours>(tod);
  auto m = duration_cast<minutes>(tod - h);
  auto s = duration_cast<seconds>(tod - h - m);
  appendDigits(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  appendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  appendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  appendDigits(out, h.count(), 2);
  out += ':';
  appendDigits(out, m.count(), 2);
  out += ':';
  appendDigits(out, s.count(), 2);
  if (frac != 0) {
    int width = 9;
    // Each dropped zero narrows the width, which keeps the leading zeros right: 1000000 ns becomes
    // 1 with width 3, written ".001".
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    out += '.';
    appendDigits(out, frac, width);
  }
}

bool readInt(std::string_view s, size_t pos, size_t n, int& v) {
  if (pos + n > s.size()) return false;
  v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::AtSeconds(std::chrono::sys_seconds s, int32_t nanos, int offset_seconds) {
  using namespace std::chrono;
  // One second is held back from the limit so that adding up to 999999999 nanoseconds cannot
  // overflow.
  constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000 - 1;
  const int64_t secs = s.time_since_epoch().count();
  SysNanos instant;
  if (secs > kMaxSeconds) {
    instant = SysNanos::max();
  } else if (secs < -kMaxSeconds) {
    instant = SysNanos::min();
  } else {
    instant = SysNanos(std::chrono::seconds(secs)) + nanoseconds(nanos);
  }
  return Time{instant, offset_seconds, true, s, nanos};
}

std::string FormatRfc3339(const Time& t) {
  if (!t.set) return std::string(kZeroText);
  std::string out;
  out.reserve(35);
  appendCivil(out, t.seconds + std::chrono::seconds(t.offset_seconds), t.nanos);
  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    int off = t.offset_seconds;
    // The sign is written first and the rest works on the absolute value: -19800 gives "-05:30".
    out += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    appendDigits(out, off / 3600, 2);
    out += ':';
    appendDigits(out, (off / 60) % 60, 2);
  }
  return out;
}

std::string FormatUtc(SysNanos t) {
  std::string out;
  out.reserve(31);
  // Rounding down leaves a fraction that is never negative: -1 ns is second -1 plus 999999999 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  appendCivil(out, secs, (t - secs).count());
  out += 'Z';
  return out;
}

Result<Time> ParseRfc3339(std::string_view s) {
  auto bad = [] { return Fail(errc::kInvalidArgument, "invalid time"); };
  int y, mo, d, h, mi, sec;
  // Twenty characters is the shortest valid text, date and time plus "Z", so the size test must
  // come first: it makes the fixed indexes here and s[19] below valid.
  if (s.size() < 20 || !readInt(s, 0, 4, y) || s[4] != '-' || !readInt(s, 5, 2, mo) ||
      s[7] != '-' || !readInt(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') ||
      !readInt(s, 11, 2, h) || s[13] != ':' || !readInt(s, 14, 2, mi) || s[16] != ':' ||
      !readInt(s, 17, 2, sec)) {
    return bad();
  }
  size_t pos = 19;
  long long frac = 0;
  if (s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, so the fraction is cut and not rounded.
      if (digits < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales to nanoseconds: ".5" is read as 5 with one digit and becomes 500000000.
    for (int i = digits; i < 9; ++i) frac *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!readInt(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !readInt(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses dates such as February 30. Hour 24 and a leap second written as 60 are refused
  // too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  // Years 0001-9999 of the instant itself, not only of the text: "0001-01-01T00:30:00+01:00" is
  // before the first instant a Time can be written as.
  constexpr sys_days kFirst = sys_days{year{1} / January / 1};
  constexpr sys_days kEnd = sys_days{year{10000} / January / 1};
  // The text holds local time, so the offset is subtracted: 10:00:00+01:00 is 09:00:00 UTC.
  const sys_seconds instant =
      sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - seconds{offset};
  if (instant < kFirst || instant >= kEnd) return Fail(errc::kInvalidArgument, "time out of range");
  // The offset is lost here, so "0001-01-01T01:00:00+01:00" is later written with "Z".
  if (instant == kFirst && frac == 0) return Time{};  // the unset time, however it was spelled
  return Time::AtSeconds(instant, static_cast<int32_t>(frac), offset);
}

}  // namespace tarn
