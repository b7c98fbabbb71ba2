/*
 * Turns the text of a time into an instant in nanoseconds by moving one index through the text.
 * The small readers (digits, fraction, name) advance that index, their results collect in a
 * Fields, and resolve checks the ranges and applies the offset or zone. ReadTime sends four
 * layouts to direct readers and the rest to ReadTimeByLayout. A time is returned only when the
 * text is used up exactly. A failed reader may leave the index moved, so its callers give up at
 * once.
 */
#include "applogs/times.h"

#include <array>

namespace tarn::applogs {
namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kWeekdays = {"Mon", "Tue", "Wed", "Thu",
                                                       "Fri", "Sat", "Sun"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Reads between min and max digits at text[i].
bool digits(std::string_view t, size_t& i, int min, int max, int& out) {
  // Stops after max digits even if more follow and leaves them to the caller: with min 1 and max
  // 2, "123" gives 12 and the index rests on the 3.
  int n = 0, v = 0;
  while (n < max && i < t.size() && isDigit(t[i])) {
    v = v * 10 + (t[i] - '0');
    ++i;
    ++n;
  }
  out = v;
  return n >= min;
}

// Nanoseconds of a fraction of `n` digits (n = 0: any number, at least one).
bool fraction(std::string_view t, size_t& i, int n, int64_t& nanos) {
  int64_t v = 0;
  int count = 0;
  while (i < t.size() && isDigit(t[i]) && (n == 0 || count < n)) {
    // Digits past the ninth are read but dropped, so a longer fraction is cut, not rounded, and v
    // stays below 10^9.
    if (count < 9) v = v * 10 + (t[i] - '0');
    ++count;
    ++i;
  }
  if (count == 0 || (n != 0 && count != n)) return false;
  // Scales to nanoseconds: "25" is v = 25 with count 2, and seven more factors of ten make
  // 250000000.
  for (int k = count; k < 9; ++k) v *= 10;
  nanos = v;
  return true;
}

template <size_t N>
bool name(std::string_view t, size_t& i, const std::array<std::string_view, N>& names, int& out) {
  // The index never passes the end of the text, so this subtraction cannot wrap. The comparison is
  // case-sensitive: "jan" is no month.
  if (t.size() - i < 3) return false;
  std::string_view w = t.substr(i, 3);
  for (size_t k = 0; k < N; ++k) {
    if (w == names[k]) {
      out = static_cast<int>(k);
      i += 3;
      return true;
    }
  }
  return false;
}

// The zero defaults of year, month and day make no valid date, so a layout that leaves one of them
// out fails in resolve. Missing clock fields count as zero.
struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  bool hasOffset = false;
  int offset = 0;  // seconds east of UTC
};

// A null zone means UTC, and an explicit offset wins over any zone. A second of 60 is refused, so
// a leap second gives nothing.
std::optional<SysNanos> resolve(const Fields& f, const platform::LocalZone* zone) {
  // Outside these years an instant no longer fits in 64-bit nanoseconds.
  if (f.year < 1678 || f.year > 2261 || f.month < 1 || f.month > 12 || f.hour > 23 ||
      f.minute > 59 || f.second > 59) {
    return std::nullopt;
  }
  year_month_day ymd{year{f.year}, month{static_cast<unsigned>(f.month)},
                     day{static_cast<unsigned>(f.day)}};
  if (!ymd.ok()) return std::nullopt;
  seconds wall = sys_days{ymd}.time_since_epoch() + hours{f.hour} + minutes{f.minute} +
                 seconds{f.second};
  sys_seconds at;
  if (f.hasOffset || zone == nullptr) {
    // The offset is east of UTC, so it is taken away: 12:00:00 at +0100 has offset 3600 and
    // becomes 11:00:00 UTC.
    at = sys_seconds{wall - seconds{f.offset}};
  } else {
    at = zone->ToUtc(local_seconds{wall});
  }
  return SysNanos{at} + nanoseconds{f.nanos};
}

// The clock behind a date read up to text[i], as ReadTimeByLayout reads "<sep>hh:mm:ss" in a
// layout without a fraction: a one- or two-digit hour, an optional fraction after "." or ","
// behind the seconds, then the end of the text.
std::optional<SysNanos> readClock(std::string_view t, size_t i, char sep, Fields& f,
                                  const platform::LocalZone& zone) {
  // Each size test stands before the t[i++] it guards, and || stops at the first failure, so the
  // order of the terms keeps every read inside the text.
  if (i >= t.size() || t[i++] != sep || !digits(t, i, 1, 2, f.hour) || i >= t.size() ||
      t[i++] != ':' || !digits(t, i, 2, 2, f.minute) || i >= t.size() || t[i++] != ':' ||
      !digits(t, i, 2, 2, f.second)) {
    return std::nullopt;
  }
  // The separator is taken only with a digit behind it. In "12:00:00." the dot stays unread and
  // the end test below refuses the text.
  if (i + 1 < t.size() && (t[i] == '.' || t[i] == ',') && isDigit(t[i + 1])) {
    ++i;
    if (!fraction(t, i, 0, f.nanos)) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  return resolve(f, &zone);
}

// The layouts "YYYY-MM-DD hh:mm:ss" and "YYYY-MM-DDThh:mm:ss" (`sep` between date and time),
// read field by field as ReadTimeByLayout reads them, without interpreting the layout per line.
std::optional<SysNanos> readDateTime(std::string_view t, char sep,
                                     const platform::LocalZone& zone) {
  Fields f;
  size_t i = 0;
  if (!digits(t, i, 4, 4, f.year) || i >= t.size() || t[i++] != '-' ||
      !digits(t, i, 2, 2, f.month) || i >= t.size() || t[i++] != '-' ||
      !digits(t, i, 1, 2, f.day)) {
    return std::nullopt;
  }
  return readClock(t, i, sep, f, zone);
}

// The layouts "YYYYMMDD hh:mm:ss" (`yearDigits` 4: the MariaDB audit log) and "YYMMDD hh:mm:ss"
// (2: the MySQL general log), read as ReadTimeByLayout reads them.
std::optional<SysNanos> readCompactDateTime(std::string_view t, int yearDigits,
                                            const platform::LocalZone& zone) {
  Fields f;
  size_t i = 0;
  if (!digits(t, i, yearDigits, yearDigits, f.year)) return std::nullopt;
  if (yearDigits == 2) f.year = f.year >= 69 ? 1900 + f.year : 2000 + f.year;
  // With no separators the widths decide: after the year in "24015 7:08:09" the month takes "01"
  // and the day gets the one digit left, 5.
  if (!digits(t, i, 2, 2, f.month) || !digits(t, i, 1, 2, f.day)) return std::nullopt;
  return readClock(t, i, ' ', f, zone);
}

}  // namespace

std::optional<SysNanos> ReadTime(std::string_view t, std::string_view layout,
                                 const platform::LocalZone& zone) {
  // The most common layouts are read directly.
  if (layout == "YYYY-MM-DD hh:mm:ss") return readDateTime(t, ' ', zone);
  if (layout == "YYYY-MM-DDThh:mm:ss") return readDateTime(t, 'T', zone);
  if (layout == "YYYYMMDD hh:mm:ss") return readCompactDateTime(t, 4, zone);
  if (layout == "YYMMDD hh:mm:ss") return readCompactDateTime(t, 2, zone);
  return ReadTimeByLayout(t, layout, zone);
}

std::optional<SysNanos> ReadTimeByLayout(std::string_view t, std::string_view layout,
                                         const platform::LocalZone& zone) {
  Fields f;
  bool utc = false;
  size_t i = 0, l = 0;
  bool layoutHasFraction = layout.find('f') != std::string_view::npos;
  while (l < layout.size()) {
    std::string_view rest = layout.substr(l);
    // The longer token comes first: tested after YY, a YYYY would be read as two two-digit years.
    if (StartsWithLiteral(rest, "YYYY")) {
      if (!digits(t, i, 4, 4, f.year)) return std::nullopt;
      l += 4;
    } else if (StartsWithLiteral(rest, "YY")) {
      int yy;
      if (!digits(t, i, 2, 2, yy)) return std::nullopt;
      f.year = yy >= 69 ? 1900 + yy : 2000 + yy;
      l += 2;
    } else if (StartsWithLiteral(rest, "MM")) {
      if (!digits(t, i, 2, 2, f.month)) return std::nullopt;
      l += 2;
    } else if (StartsWithLiteral(rest, "Mon")) {
      int m;
      if (!name(t, i, kMonths, m)) return std::nullopt;
      f.month = m + 1;
      l += 3;
    } else if (StartsWithLiteral(rest, "Www")) {
      int w;
      if (!name(t, i, kWeekdays, w)) return std::nullopt;
      l += 3;
    } else if (StartsWithLiteral(rest, "DD")) {
      if (!digits(t, i, 1, 2, f.day)) return std::nullopt;
      l += 2;
    } else if (StartsWithLiteral(rest, "hh")) {
      if (!digits(t, i, 1, 2, f.hour)) return std::nullopt;
      l += 2;
    } else if (StartsWithLiteral(rest, "mm")) {
      if (!digits(t, i, 2, 2, f.minute)) return std::nullopt;
      l += 2;
    } else if (StartsWithLiteral(rest, "ss")) {
      if (!digits(t, i, 2, 2, f.second)) return std::nullopt;
      l += 2;
      if (!layoutHasFraction && i + 1 < t.size() && (t[i] == '.' || t[i] == ',') &&
          isDigit(t[i + 1])) {
        ++i;
        if (!fraction(t, i, 0, f.nanos)) return std::nullopt;
      }
    } else if ((rest[0] == '.' || rest[0] == ',') && rest.size() > 1 && rest[1] == 'f') {
      if (i >= t.size() || t[i] != rest[0]) return std::nullopt;
      ++i;
      // n counts the separator as well: ".fff" ends with n = 4, so three digits are asked for and
      // the layout moves on by four.
      size_t n = 1;
      while (n < rest.size() && rest[n] == 'f') ++n;
      if (!fraction(t, i, static_cast<int>(n - 1), f.nanos)) return std::nullopt;
      l += n;
    } else if (StartsWithLiteral(rest, "ZONE")) {
      size_t s = i;
      while (i < t.size() && ((t[i] >= 'A' && t[i] <= 'Z') || (t[i] >= 'a' && t[i] <= 'z'))) ++i;
      std::string_view abbr = t.substr(s, i - s);
      if (abbr.empty()) return std::nullopt;
      if (abbr == "UTC" || abbr == "UT" || abbr == "GMT" || abbr == "Z") utc = true;
      l += 4;
    } else if (StartsWithLiteral(rest, "\u00b1hhmm") || StartsWithLiteral(rest, "\u00b1hh")) {
      bool four = StartsWithLiteral(rest, "\u00b1hhmm");
      if (i >= t.size() || (t[i] != '+' && t[i] != '-')) return std::nullopt;
      int sign = t[i] == '-' ? -1 : 1;
      ++i;
      int hh = 0, mm = 0;
      if (!digits(t, i, 2, 2, hh)) return std::nullopt;
      if (four && !digits(t, i, 2, 2, mm)) return std::nullopt;
      if (hh > 23 || mm > 59) return std::nullopt;
      f.hasOffset = true;
      f.offset = sign * (hh * 3600 + mm * 60);
      // The sign in the layout can take more than one byte, two in UTF-8, while the text has a
      // single + or -, so its length comes from the literal.
      l += std::string_view("\u00b1").size() + (four ? 4 : 2);
    } else {
      if (i >= t.size() || t[i] != rest[0]) return std::nullopt;
      ++i;
      ++l;
    }
  }
  if (i != t.size()) return std::nullopt;
  return resolve(f, utc ? nullptr : &zone);
}

// Stricter than the layout readers: day and hour need two digits, and a fraction follows only a
// dot. The letters T and Z may be lower case.
std::optional<SysNanos> ReadRfc3339(std::string_view t) {
  Fields f;
  size_t i = 0;
  if (!digits(t, i, 4, 4, f.year) || i >= t.size() || t[i++] != '-' ||
      !digits(t, i, 2, 2, f.month) || i >= t.size() || t[i++] != '-' ||
      !digits(t, i, 2, 2, f.day) || i >= t.size() || (t[i] != 'T' && t[i] != 't')) {
    return std::nullopt;
  }
  ++i;
  if (!digits(t, i, 2, 2, f.hour) || i >= t.size() || t[i++] != ':' ||
      !digits(t, i, 2, 2, f.minute) || i >= t.size() || t[i++] != ':' ||
      !digits(t, i, 2, 2, f.second)) {
    return std::nullopt;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!fraction(t, i, 0, f.nanos)) return std::nullopt;
  }
  if (i >= t.size()) return std::nullopt;
  if (t[i] == 'Z' || t[i] == 'z') {
    ++i;
  } else if (t[i] == '+' || t[i] == '-') {
    int sign = t[i] == '-' ? -1 : 1;
    ++i;
    int hh, mm;
    if (!digits(t, i, 2, 2, hh) || i >= t.size() || t[i++] != ':' || !digits(t, i, 2, 2, mm) ||
        hh > 23 || mm > 59) {
      return std::nullopt;
    }
    f.offset = sign * (hh * 3600 + mm * 60);
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  // Z comes here with the offset still 0, so both zone forms take the same way through resolve.
  f.hasOffset = true;
  return resolve(f, nullptr);
}

const platform::LocalZone& UtcZone() {
  struct Utc final : platform::LocalZone {
    sys_seconds ToUtc(local_seconds t) const override { return sys_seconds{t.time_since_epoch()}; }
    local_seconds ToLocal(sys_seconds t) const override {
      return local_seconds{t.time_since_epoch()};
    }
  };
  // Built once, on the first call, and kept until the program exits, so callers may hold on to the
  // reference.
  static const Utc zone;
  return zone;
}

SysNanos Now() { return time_point_cast<nanoseconds>(system_clock::now()); }

// The result is a view of either text or buf, so both must outlive it. When text itself is
// returned, buf keeps its old content.
std::string_view CollapseSpace(std::string_view text, std::string& buf) {
  // Most times have single spaces only: then the text is its own result, without a copy.
  bool plain = true;
  for (size_t i = 0; i < text.size() && plain; ++i) {
    if (isSpace(text[i])) plain = text[i] == ' ' && (i + 1 == text.size() || !isSpace(text[i + 1]));
  }
  if (plain) return text;
  buf.clear();
  bool inSpace = false;
  for (char c : text) {
    if (isSpace(c)) {
      // The first white-space character of a run writes the space: "a \t b" becomes "a b". Runs at
      // either end shrink to one space and are not trimmed.
      if (!inSpace) buf.push_back(' ');
      inSpace = true;
    } else {
      buf.push_back(c);
      inSpace = false;
    }
  }
  return buf;
}

}  // namespace tarn::applogs
