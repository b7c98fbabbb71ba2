/*
 * These tests cover the helpers the log parsers share: building documents, matching from a
 * literal, normalising addresses, reading integers, flattening JSON and reading times. Where a
 * helper takes a shortcut, the test compares it with the slower general way over many inputs:
 * newDoc with a document built by Set, matchFrom with an unanchored search, ReadTime with
 * ReadTimeByLayout. The remaining helpers are checked against tables of inputs and exact results,
 * refusals included. The last test uses the machine's real zone and therefore checks properties
 * instead of fixed times.
 */
#include <gtest/gtest.h>

#include "applogs/parser_helpers.h"
#include "applogs/times.h"
#include "support/fake_zone.h"
#include "telemetry/stamp.h"
#include "test_util.h"

namespace tarn::applogs {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using tarn::testing::FakeZone;
using testing::At;
using testing::kDevice;

std::string utc(std::optional<SysNanos> t) { return t ? FormatUtc(*t) : "none"; }

TEST(NewDoc, CarriesTheLineIdentity) {
  tail::Line line{"/var/log/mysql/error.log", "text", "inc-7", 1234};
  telemetry::Doc d = newDoc("tarn.mysql.error", line, kDevice, SysNanos{seconds{1}});
  // The id is built from the device, the path behind "file:", and the line's file identity and
  // offset joined by a colon, so the same line read twice gets the same id.
  EXPECT_EQ(d.String("event.id"),
            telemetry::EventID(kDevice, "file:/var/log/mysql/error.log", "inc-7:1234"));
  EXPECT_EQ(d.String("log.file.path"), "/var/log/mysql/error.log");
  EXPECT_EQ(d.String("event.kind"), "event");
  EXPECT_EQ(d.String("event.dataset"), "tarn.mysql.error");
  EXPECT_EQ(d.String("@timestamp"), "1970-01-01T00:00:01Z");
  // The text of the line is not copied into the message; the caller has to set it.
  EXPECT_FALSE(d.Get("message"));
}

// newDoc places its members without Set: the tree must be the one New and dotted Sets build,
// member order included, at any time and with or without a path.
TEST(NewDoc, EqualsTheDocumentBuiltFieldByField) {
  // The values sit where formatting can go wrong. One nanosecond before 1970 must read as
  // 23:59:59.999999999 of the day before, which needs rounding down rather than toward zero. The
  // 120 ns and 100 ms rows have trailing zeros in the fraction, and the last row is the largest
  // time the type can hold.
  const SysNanos times[] = {SysNanos{seconds{1}},
                            SysNanos{nanoseconds{-1}},
                            SysNanos{seconds{-86400 * 365} + 5ms},
                            SysNanos{seconds{951782400}},                 // 2000-02-29
                            SysNanos{seconds{1797377188} + 123456789ns},  // 2026-12-15
                            SysNanos{seconds{1797377188} + 120ns},
                            SysNanos{seconds{1797377188} + 100ms},
                            SysNanos{seconds{4102444799} + 999999999ns},  // 2099-12-31
                            SysNanos{seconds{-9214560000}},  // 1678-01-01, the first year read
                            SysNanos{nanoseconds{INT64_MAX}}};
  for (const SysNanos t : times) {
    const auto clock = time_point_cast<system_clock::duration>(t);
    EXPECT_EQ(timeText(t), telemetry::TimeText(clock)) << FormatUtc(t);
    // With an empty path the id source is just "file:", and newDoc must treat the empty
    // log.file.path exactly as Set does.
    for (std::string_view path : {"/var/log/mysql/error.log", ""}) {
      tail::Line line{path, "text", "inc-7", 1234};
      telemetry::Doc want = telemetry::New("event", "tarn.mysql.error", clock);
      want.Set("event.id", telemetry::EventID(kDevice, "file:" + std::string(path), "inc-7:1234"));
      want.Set("log.file.path", path);
      EXPECT_TRUE(newDoc("tarn.mysql.error", line, kDevice, t) == want) << FormatUtc(t);
      telemetry::Doc untimed = newDocUntimed("tarn.mysql.error", line, kDevice);
      // The time is added after the other members here, yet the result must equal the document
      // that had it from the start.
      setTime(untimed, t);
      EXPECT_TRUE(untimed == want) << FormatUtc(t);
      // The encoded text is compared too, since it is what shows a difference in member order.
      EXPECT_EQ(*untimed.Encode(), *want.Encode());
    }
  }
}

// matchFrom must find what an unanchored search finds, the same groups included, also when the
// literal's first occurrence does not match and a later one does.
TEST(MatchFrom, EqualsTheUnanchoredSearch) {
  // The group needs at least one character other than a closing bracket, so "[CLIENT: ]" alone
  // does not match.
  auto re = fixedExpression(R"(\[CLIENT: ([^\]]+)\])");
  const std::string_view texts[] = {
      "Login failed for user 'sa'. [CLIENT: 10.0.0.1]",
      "[CLIENT: ] then [CLIENT: 10.0.0.2]",
      "[CLIENT: 10.0.0.3 unterminated, then [CLIENT: 10.0.0.4]",
      "[CLIENT: [CLIENT: 10.0.0.5]",
      "[CLIENT: ",
      "no client here",
      "",
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(text);
    // Slot 0 receives the whole match and slot 1 the group in parentheses. They are compared only
    // after a match, as they hold no result otherwise.
    re2::StringPiece a[2], b[2];
    const bool want = re->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                                RE2::UNANCHORED, a, 2);
    ASSERT_EQ(matchFrom(*re, "[CLIENT: ", text, b, 2), want);
    if (want) {
      EXPECT_EQ(group(b, 0), group(a, 0));
      EXPECT_EQ(group(b, 1), group(a, 1));
    }
  }
}

TEST(RawDoc, KeepsTheTextAndSkipsBlankLines) {
  std::vector<telemetry::Doc> out;
  rawDoc("ds", At("/p", " \t "), kDevice, out);
  rawDoc("ds", At("/p", ""), kDevice, out);
  EXPECT_TRUE(out.empty());
  rawDoc("ds", At("/p", "  at frame 3 "), kDevice, out);
  ASSERT_EQ(out.size(), 1u);
  // Blanks at both ends survive: they are tested to find empty lines but not trimmed, so the
  // indentation of a stack frame is kept.
  EXPECT_EQ(out[0].String("message"), "  at frame 3 ");
}

TEST(ValidIP, NormalisesAddressesAndRejectsTheRest) {
  struct Case {
    std::string_view in, want;
  };
  // An empty result means "not an address". Mapped addresses become plain IPv4, and the longest
  // run of zero groups is shortened: "fe80::1:0:0:0:5" expands to fe80:0:0:1:0:0:0:5, whose run of
  // three beats the run of two. "1:2:3:4:5:6:7::8" already has eight groups, leaving nothing for
  // the double colon to stand for. Ports, zone suffixes and leading zeros in IPv4 are refused, not
  // stripped.
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {" 10.0.0.1 ", "10.0.0.1"},
      {"[::1]", "::1"},
      {"::ffff:10.0.0.3", "10.0.0.3"},
      {"::FFFF:10.0.0.3", "10.0.0.3"},  // mapped address, upper-case hex
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"fe80::1:0:0:0:5", "fe80:0:0:1::5"},              // the longer run wins
      {"::", "::"},
      {"[[fe80::1]]", "fe80::1"},
      {"localhost", ""},
      {"", ""},
      {"10.0.0.1:5123", ""},
      {"[::1]:5123", ""},
      {"256.1.1.1", ""},
      {"01.2.3.4", ""},
      {"1.2.3", ""},
      {"fe80::1%eth0", ""},
      {"1::2::3", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1:2:3:4:5:6:7::8", ""},
      {":1::", ""},
      {"[local]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(validIP(c.in), c.want);
  }
}

TEST(Atoi, DecimalOrZero) {
  struct Case {
    std::string_view in;
    int64_t want;
  };
  // Unlike the C function of the same name, this one takes the whole text or nothing: "4x" is 0,
  // not 4, and a leading blank is not skipped. One past the largest value gives 0 rather than the
  // limit, while the smallest value is still read. A result of 0 therefore does not tell a caller
  // whether the text was a number.
  const Case cases[] = {{"42", 42},  {"-7", -7}, {"+3", 3},   {"", 0}, {"4x", 0},
                        {" 4", 0},   {"-", 0},   {"9223372036854775807", INT64_MAX},
                        {"9223372036854775808", 0}, {"-9223372036854775808", INT64_MIN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(atoi(c.in), c.want);
  }
}

TEST(FlattenScalars, CopiesMembersToTwoLevelsBelowAndKeepsBigIntegers) {
  Json j = decodeJson(
      R"({"s":"x","n":1,"f":1.5,"big":9007199254740993,"huge":18446744073709551615,"b":false,)"
      R"("nil":null,"arr":[1,{"z":1,"a":2}],"a.b":"dotted","o":{"p":{"q":{"r":1,"a":[]},"v":2}}})");
  ASSERT_TRUE(j.is_object());
  telemetry::Doc d;
  // The last argument is the depth to start from; members of the outermost object count as level
  // 0.
  flattenScalars(d, "p", j, 0);
  EXPECT_EQ(d.String("p.s"), "x");
  EXPECT_EQ(testing::Int(d, "p.n"), 1);
  EXPECT_EQ(testing::Float(d, "p.f"), 1.5);
  EXPECT_EQ(testing::Int(d, "p.big"), 9007199254740993);  // not rounded through a float
  // This is 2^64 - 1, too large for a signed 64-bit integer, so it is stored as a float instead of
  // wrapping to a negative number.
  EXPECT_EQ(testing::Float(d, "p.huge"), 18446744073709551615.0);
  // Presence is asserted first because the next line dereferences what Get returns.
  ASSERT_TRUE(testing::Has(d, "p.b"));
  EXPECT_EQ(*d.Get("p.b"), telemetry::Value(false));
  EXPECT_FALSE(testing::Has(d, "p.nil"));
  // Arrays are written back as JSON text, with object keys sorted: z stands before a in the input
  // and after it here.
  EXPECT_EQ(d.String("p.arr"), R"([1,{"a":2,"z":1}])");
  // A dot in a member's name turns into an underscore; left as it is, it would be taken for a path
  // and nest the value.
  EXPECT_EQ(d.String("p.a_b"), "dotted");
  EXPECT_EQ(testing::Int(d, "p.o.p.v"), 2);
  // The path o, p, v is the deepest that gets a field of its own. The object q beside v would need
  // one level more, so it is kept whole as text.
  EXPECT_EQ(d.String("p.o.p.q"), R"({"a":[],"r":1})");
}

TEST(DecodeJson, RefusesDeepNesting) {
  // 128 levels are still read; far deeper input comes back as a discarded value, which callers can
  // test for, and not as an exception.
  EXPECT_TRUE(decodeJson(std::string(128, '[') + std::string(128, ']')).is_array());
  EXPECT_TRUE(decodeJson(std::string(200000, '[') + std::string(200000, ']')).is_discarded());
  // Brackets inside strings do not count.
  EXPECT_TRUE(decodeJson("{\"a\":\"" + std::string(1000, '[') + "\\\"\"}").is_object());
}

TEST(FlattenScalars, LaterMemberMappingToTheSameFieldWins) {
  // Both names map to p.a_b, and the later one in the text must win. That requires the decoded
  // object to keep the order of the text: sorted by key, "a.b" would come before "a_b" in both
  // rows, and the second row would give "first".
  for (auto [text, want] : {std::pair{R"({"a.b":"first","a_b":"second"})", "second"},
                            std::pair{R"({"a_b":"first","a.b":"second"})", "second"}}) {
    SCOPED_TRACE(text);
    telemetry::Doc d;
    flattenScalars(d, "p", decodeJson(text), 0);
    EXPECT_EQ(d.String("p.a_b"), want);
  }
}

TEST(ReadTime, Layouts) {
  const FakeZone& berlin = FakeZone::Berlin();
  struct Case {
    std::string_view text, layout, want;
  };
  // A layout ending in .fff takes exactly three digits, so .12 and .1234 both fail. A stated
  // offset replaces the Berlin one: 09:05:03 at -0530 is 14:35:03Z. On 29 March 02:30 does not
  // exist and is read at +01:00, giving 01:30Z; on 25 October it occurs twice and the first, at
  // +02:00, gives 00:30Z. The years 1 and 9999 are refused because the nanosecond count would
  // overflow.
  const Case cases[] = {
      // Local winter time (+01:00) and summer time (+02:00).
      {"2026-12-15 09:05:03", "YYYY-MM-DD hh:mm:ss", "2026-12-15T08:05:03Z"},
      {"2026-07-15 09:05:03", "YYYY-MM-DD hh:mm:ss", "2026-07-15T07:05:03Z"},
      {"2026-12-15 9:05:03", "YYYY-MM-DD hh:mm:ss", "2026-12-15T08:05:03Z"},
      // A fraction behind the seconds is accepted even where the layout has none.
      {"2026-12-15 09:05:03.25", "YYYY-MM-DD hh:mm:ss", "2026-12-15T08:05:03.25Z"},
      {"2026-12-15 09:05:03,5", "YYYY-MM-DD hh:mm:ss", "2026-12-15T08:05:03.5Z"},
      {"2026-12-15 09:05:03.123", "YYYY-MM-DD hh:mm:ss.fff", "2026-12-15T08:05:03.123Z"},
      {"2026-12-15 09:05:03.12", "YYYY-MM-DD hh:mm:ss.fff", "none"},
      {"2026-12-15 09:05:03.1234", "YYYY-MM-DD hh:mm:ss.fff", "none"},
      {"261215  9:05:03", "YYMMDD hh:mm:ss", "none"},  // callers collapse white space first
      {"261215 9:05:03", "YYMMDD hh:mm:ss", "2026-12-15T08:05:03Z"},
      {"20261215 09:05:03", "YYYYMMDD hh:mm:ss", "2026-12-15T08:05:03Z"},
      {"15/Dec/2026:09:05:03 +0100", "DD/Mon/YYYY:hh:mm:ss \u00b1hhmm", "2026-12-15T08:05:03Z"},
      {"15/Dec/2026:09:05:03 -0530", "DD/Mon/YYYY:hh:mm:ss \u00b1hhmm", "2026-12-15T14:35:03Z"},
      {"15/Dez/2026:09:05:03 +0100", "DD/Mon/YYYY:hh:mm:ss \u00b1hhmm", "none"},
      {"Tue Dec 15 09:05:03.123456 2026", "Www Mon DD hh:mm:ss.ffffff YYYY",
       "2026-12-15T08:05:03.123456Z"},
      {"2026-12-15 09:05:03.123 UTC", "YYYY-MM-DD hh:mm:ss.fff ZONE", "2026-12-15T09:05:03.123Z"},
      {"2026-12-15 09:05:03 GMT", "YYYY-MM-DD hh:mm:ss ZONE", "2026-12-15T09:05:03Z"},
      {"2026-12-15 09:05:03 CET", "YYYY-MM-DD hh:mm:ss ZONE", "2026-12-15T08:05:03Z"},
      {"2026-07-15 09:05:03 CEST", "YYYY-MM-DD hh:mm:ss ZONE", "2026-07-15T07:05:03Z"},
      {"2026-12-15 09:05:03 +03", "YYYY-MM-DD hh:mm:ss \u00b1hh", "2026-12-15T06:05:03Z"},
      // Daylight-saving changes: a skipped wall time takes the offset before the change, a
      // repeated one its first occurrence.
      {"2026-03-29 02:30:00", "YYYY-MM-DD hh:mm:ss", "2026-03-29T01:30:00Z"},
      {"2026-10-25 02:30:00", "YYYY-MM-DD hh:mm:ss", "2026-10-25T00:30:00Z"},
      // Impossible dates and trailing text.
      {"2026-02-30 09:05:03", "YYYY-MM-DD hh:mm:ss", "none"},
      {"2026-12-15 24:05:03", "YYYY-MM-DD hh:mm:ss", "none"},
      {"2026-12-15 09:05:03 x", "YYYY-MM-DD hh:mm:ss", "none"},
      {"", "YYYY-MM-DD hh:mm:ss", "none"},
      {"0001-01-01 00:00:00", "YYYY-MM-DD hh:mm:ss", "none"},  // beyond 64-bit nanoseconds
      {"9999-12-31 23:59:59", "YYYY-MM-DD hh:mm:ss", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.layout));
    EXPECT_EQ(utc(ReadTime(c.text, c.layout, berlin)), c.want);
  }
}

// The usual layouts are read directly: they must read every text as the layout reader does.
TEST(ReadTime, DirectReadersEqualTheLayoutReader) {
  const FakeZone& berlin = FakeZone::Berlin();
  // Many texts are near misses: a digit too few or too many, a separator without a fraction, an
  // impossible date, a year at the edge of the range. The years 69 and 68 stand side by side so
  // that both readers must put a two-digit year in the same century.
  const std::string_view texts[] = {
      "2026-12-15 09:05:03", "2026-12-15 9:05:03", "2026-12-5 09:05:03", "2026-7-15 09:05:03",
      "2026-12-15 09:05:03.25", "2026-12-15 09:05:03,123456789123", "2026-12-15 09:05:03.",
      "2026-12-15 09:05:03.x", "2026-12-15 09:05:03,", "2026-12-15 09:05:3", "2026-12-15 09:5:03",
      "2026-12-15 009:05:03", "2026-12-15  9:05:03", "2026-12-15T09:05:03", "2026-12-15T09:05:03.5",
      "2026-12-15T09:05:03Z", "2026-12-15 09:05:03 ", "2026-02-29 09:05:03", "2028-02-29 23:59:59",
      "2026-03-29 02:30:00", "2026-10-25 02:30:00", "2026-12-15 24:00:00", "2026-12-15 23:60:00",
      "2026-13-15 09:05:03", "1677-12-31 23:59:59", "2262-01-01 00:00:00", "2026-12-15",
      "2026-12-15 ", "", "20261215 09:05:03", "2026/12/15 09:05:03", "+026-12-15 09:05:03",
      // The compact forms of the MariaDB audit and MySQL general logs.
      "20261215 9:05:03", "2026121 09:05:03", "20261215 09:05:03.5", "20261215  09:05:03",
      "20261315 09:05:03", "261215 09:05:03", "261215 9:05:03,25", "691231 23:59:59",
      "681231 23:59:59", "26121 09:05:03", "261215 09:05", "261215 09:05:03 ", "20260329 02:30:00"};
  // Each text is tried with each layout, so most pairs do not fit. Those count as well: a direct
  // reader must refuse whatever the layout reader refuses.
  for (std::string_view layout : {"YYYY-MM-DD hh:mm:ss", "YYYY-MM-DDThh:mm:ss",
                                  "YYYYMMDD hh:mm:ss", "YYMMDD hh:mm:ss"}) {
    for (std::string_view text : texts) {
      SCOPED_TRACE(std::string(text) + " / " + std::string(layout));
      EXPECT_EQ(utc(ReadTime(text, layout, berlin)), utc(ReadTimeByLayout(text, layout, berlin)));
    }
  }
}

TEST(ReadRfc3339, NeedsItsZone) {
  struct Case {
    std::string_view text, want;
  };
  // The offset must be Z or hours and minutes with a colon, and the date must be followed by T. A
  // tenth fraction digit is accepted although only nine are kept. The -02:30 row adds its offset:
  // 09:05:03.5 becomes 11:35:03.5Z.
  const Case cases[] = {
      {"2026-12-15T09:05:03Z", "2026-12-15T09:05:03Z"},
      {"2026-12-15T09:05:03.123456789Z", "2026-12-15T09:05:03.123456789Z"},
      {"2026-12-15T09:05:03.1234567891Z", "2026-12-15T09:05:03.123456789Z"},
      {"2026-12-15T09:05:03+01:00", "2026-12-15T08:05:03Z"},
      {"2026-12-15T09:05:03.5-02:30", "2026-12-15T11:35:03.5Z"},
      {"2026-12-15T09:05:03", "none"},
      {"2026-12-15 09:05:03Z", "none"},
      {"2026-12-15T09:05:03+0100", "none"},
      {"2026-12-15T09:05:03.Z", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utc(ReadRfc3339(c.text)), c.want);
  }
}

}  // namespace
}  // namespace tarn::applogs

namespace tarn::applogs {
namespace {

using namespace std::chrono;

// The computer's own zone on either build: wall times away from a change read back unchanged.
TEST(SystemZone, RoundTripsWallTimes) {
  const platform::LocalZone& z = platform::SystemZone();
  // January, July and December cover both halves of the year, so a zone with summer time is tried
  // at both of its offsets. Noon and mid-morning keep the times away from the usual hours of a
  // change.
  const sys_seconds walls[] = {sys_days{2026y / 1 / 15} + 12h,
                               sys_days{2026y / 7 / 15} + 12h + 30min,
                               sys_days{2026y / 12 / 15} + 9h + 5min + 3s};
  for (sys_seconds wall : walls) {
    // The same count of seconds is relabelled as local time; no conversion takes place here.
    std::chrono::local_seconds local{wall.time_since_epoch()};
    auto utcTime = z.ToUtc(local);
    EXPECT_EQ(z.ToLocal(utcTime), local);
    // No zone in use is more than 14 hours from UTC, so a larger gap means a wrong unit or offset,
    // whatever zone the machine is set to.
    EXPECT_LE(std::chrono::abs(utcTime.time_since_epoch() - local.time_since_epoch()), 14h);
    EXPECT_EQ(z.ToUtc(local), utcTime);  // the cached offset gives the same answer
  }
}

}  // namespace
}  // namespace tarn::applogs
