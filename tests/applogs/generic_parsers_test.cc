/*
 * These tests run the time readers, GenericParser in its regex, JSON, syslog and plain forms, and
 * MultilineParser on literal lines, and check the documents that come out. Wall times are read in
 * a fake Berlin zone, one hour ahead of UTC in winter and two in summer, so the results do not
 * depend on the machine's own zone. The multiline tests depend on call order: lines go in through
 * Parse, Flush ends a poll, and FlushPending empties whatever is still held. They reuse one parser
 * and one output list, so each step starts from the state the step before left behind.
 */
#include "applogs/generic_parsers.h"

#include <gtest/gtest.h>

#include "applogs/multiline.h"
#include "applogs/parser_helpers.h"
#include "applogs/times.h"
#include "support/fake_zone.h"
#include "telemetry/stamp.h"
#include "test_util.h"

namespace tarn::applogs {
namespace {

using namespace std::chrono;
using tarn::testing::FakeZone;
using namespace testing;

// The optional is dereferenced unchecked, so the text must be a full RFC 3339 time with its zone.
SysNanos at(std::string_view rfc3339) { return *ReadRfc3339(rfc3339); }
// A failed read becomes the word "none", so tables can list refusals beside times and compare both
// as text.
std::string utc(std::optional<SysNanos> t) { return t ? FormatUtc(*t) : "none"; }

TEST(ParseSyslogTime, CurrentYearUnlessThatIsTheFuture) {
  const FakeZone& z = FakeZone::Berlin();
  struct Case {
    std::string_view text, now, want;
  };
  // The stamps have no year and are Berlin wall time: 09:05:03 in December is 08:05:03Z, in July
  // 07:05:03Z. Taken as 2027, "Dec 31 23:59:59" would lie almost a year after now, so it becomes
  // 2026. The RFC 3339 row brings its own year and offset, so a clock in 2030 does not move it.
  const Case cases[] = {
      {"Dec 15 09:05:03", "2026-12-15T12:00:00Z", "2026-12-15T08:05:03Z"},
      {"Dec  5 09:05:03", "2026-12-15T12:00:00Z", "2026-12-05T08:05:03Z"},
      {"Jul 5 09:05:03.250", "2026-12-15T12:00:00Z", "2026-07-05T07:05:03.25Z"},
      // A line from late December read on the first of January belongs to the year before.
      {"Dec 31 23:59:59", "2027-01-01T00:30:00Z", "2026-12-31T22:59:59Z"},
      {"Jan  1 00:10:00", "2027-01-01T00:30:00Z", "2026-12-31T23:10:00Z"},
      {"2026-12-15T09:05:03.5+00:00", "2030-01-01T00:00:00Z", "2026-12-15T09:05:03.5Z"},
      {"Foo 15 09:05:03", "2026-12-15T12:00:00Z", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utc(parseSyslogTime(c.text, z, at(c.now))), c.want);
  }
}

TEST(ParseAnyTime, LayoutsInOrder) {
  const FakeZone& z = FakeZone::Berlin();
  SysNanos now = at("2026-12-20T00:00:00Z");
  struct Case {
    std::string_view text, want;
  };
  // Rows that state an offset keep it, so the first one and the +0000 one stay at 09:05:03Z; the
  // others are Berlin wall time and lose an hour. Point and comma both introduce a fraction. A
  // layout outside the list gives no time rather than a guess.
  const Case cases[] = {
      {"2026-12-15T09:05:03Z", "2026-12-15T09:05:03Z"},
      {"2026-12-15 09:05:03.123", "2026-12-15T08:05:03.123Z"},
      {"2026-12-15 09:05:03,123", "2026-12-15T08:05:03.123Z"},
      {"2026-12-15 09:05:03", "2026-12-15T08:05:03Z"},
      {"2026-12-15T09:05:03.123", "2026-12-15T08:05:03.123Z"},
      {"2026-12-15T09:05:03", "2026-12-15T08:05:03Z"},
      {"15/Dec/2026:09:05:03 +0000", "2026-12-15T09:05:03Z"},
      {"Dec 15 09:05:03", "2026-12-15T08:05:03Z"},
      {"15.12.2026 09:05", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utc(parseAnyTime(c.text, z, now)), c.want);
  }
}

// The fixed name "app" is why extra fields appear under custom.app in the tests below. The
// streamed error text is evaluated only when the check fails, so error() is not called on a parser
// that was built.
std::shared_ptr<GenericParser> make(std::string format, std::string_view regex = {}) {
  auto p = GenericParser::New("app", std::move(format), regex, FakeZone::Berlin());
  EXPECT_TRUE(p) << p.error().Message();
  return *p;
}

TEST(GenericParser, Regex) {
  // The timestamp group spans two words because date and time are separated by a space. The user
  // group sits inside an optional part, so a line without "user=" still matches and leaves that
  // group unset.
  auto p = make("regex",
                R"(^(?P<timestamp>\S+ \S+) (?P<level>\w+) (?:user=(?P<user>\w+) )?(?P<message>.*))");
  auto out = ParseOne(*p, "2026-12-15 09:05:03.250 WARN user=bob disk almost full");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].String("@timestamp"), "2026-12-15T08:05:03.25Z");
  // The level is lowered from WARN; groups with names of no special meaning, such as user, go
  // below the parser's own name instead.
  EXPECT_EQ(out[0].String("log.level"), "warn");
  EXPECT_EQ(out[0].String("message"), "disk almost full");
  EXPECT_EQ(out[0].String("custom.app.user"), "bob");
  EXPECT_EQ(out[0].String("event.dataset"), "tarn.custom.app");
  // A multi-line record: the rest follows the message; an empty group sets nothing.
  out = ParseOne(*p, "2026-12-15 09:05:03 ERROR boom\n  at a()\n  at b()");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].String("message"), "boom\n  at a()\n  at b()");
  // The original keeps the whole record with its time and level, while the message begins only
  // after them.
  EXPECT_EQ(out[0].String("event.original"), "2026-12-15 09:05:03 ERROR boom\n  at a()\n  at b()");
  EXPECT_FALSE(Has(out[0], "custom.app.user"));
  // Fields in any group order land sorted under custom.<name>; a dotted name nests as a path.
  auto fields = make("regex", R"(^(?P<zone>\w+) (?P<app>\w+) (?P<message>.*))");
  out = ParseOne(*fields, "eu shop hello");
  ASSERT_EQ(out.size(), 1u);
  // The search is on encoded text because member order matters here: the pattern captures zone
  // before app, yet app must be written first.
  EXPECT_NE(out[0].Encode()->find(R"("custom":{"app":{"app":"shop","zone":"eu"}})"),
            std::string::npos)
      << *out[0].Encode();
  auto dotted = GenericParser::New("my.app", "regex", R"(^(?P<zone>\w+) (?P<message>.*))");
  ASSERT_TRUE(dotted);
  // The first star unwraps the result of New, the second the shared pointer.
  out = ParseOne(**dotted, "eu hello");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].String("custom.my.app.zone"), "eu");
  // No match: the line as message.
  out = ParseOne(*p, "free text");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].String("message"), "free text");
  EXPECT_FALSE(Has(out[0], "log.level"));
  // A pattern that does not compile is refused when the parser is built, not at the first line,
  // and the message quotes the pattern so that the user can find it.
  auto bad = GenericParser::New("app", "regex", "(unclosed");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(errc::kInvalidArgument));
  EXPECT_NE(bad.error().Message().find("(unclosed"), std::string::npos);
}

// The parser starts with the time reader that read the previous line: after a line of each form,
// a line of each other form still reads as parseAnyTime reads it alone.
TEST(GenericParser, RegexTimesInChangingForms) {
  // Everything up to the bar is the timestamp, so forms with and without spaces fit the same
  // pattern.
  auto p = make("regex", R"(^(?P<timestamp>[^|]+)\|(?P<message>.*))");
  const std::string_view forms[] = {"2026-12-15T09:05:03.5+02:00", "2026-12-15 9:05:04,25",
                                    "2026-12-15T09:05:05", "15/Dec/2026:09:05:06 -0230"};
  const SysNanos now = Now();
  // All sixteen ordered pairs run through one parser, a form followed by itself included, so the
  // remembered reader carries over from pair to pair. The forms differ in their seconds, so a time
  // left from the previous line would show.
  for (std::string_view before : forms) {
    for (std::string_view t : forms) {
      SCOPED_TRACE(std::string(before) + " then " + std::string(t));
      for (std::string_view line : {before, t}) {
        auto want = parseAnyTime(line, FakeZone::Berlin(), now);
        ASSERT_TRUE(want);
        auto out = ParseOne(*p, std::string(line) + "|x");
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].String("@timestamp"), timeText(*want));
      }
    }
  }
}

TEST(GenericParser, JsonSyslogAndPlain) {
  auto json = make("json");
  // The id is 2^53 + 1, which a double cannot hold; it comes back exact only if it stays an
  // integer all the way.
  auto out = ParseOne(*json, R"({"msg":"x","n":1,"id":9007199254740993})");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].String("message"), "x");
  EXPECT_EQ(Int(out[0], "custom.app.n"), 1);
  EXPECT_EQ(Int(out[0], "custom.app.id"), 9007199254740993);
  EXPECT_EQ(out[0].String("event.original"), R"({"msg":"x","n":1,"id":9007199254740993})");
  out = ParseOne(*json, "{not json");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].String("message"), "{not json");

  auto syslog = make("syslog");
  auto trad = ParseFixture(*syslog, "rsyslog_traditional.log", "/s");
  auto rfc = ParseFixture(*syslog, "rsyslog_rfc3339.log", "/s");
  ASSERT_EQ(trad.size(), 3u);
  ASSERT_EQ(rfc.size(), 3u);
  // Both files must yield the same fields, whichever stamp form their lines carry. The second
  // record has a program name without a pid, and then the field is absent rather than zero.
  for (const auto* docs : {&trad, &rfc}) {
    EXPECT_EQ((*docs)[0].String("process.name"), "app");
    EXPECT_EQ(Int((*docs)[0], "process.pid"), 32563);
    EXPECT_EQ((*docs)[0].String("message"), "order 42 shipped");
    EXPECT_EQ((*docs)[1].String("process.name"), "cron");
    EXPECT_FALSE(Has((*docs)[1], "process.pid"));
    EXPECT_EQ((*docs)[1].String("message"), "job: started");
  }
  // Only this file's time is compared with a constant: traditional stamps have no year, so their
  // result would depend on the day the test runs.
  EXPECT_EQ(rfc[0].String("@timestamp"), "2026-12-15T23:40:11.064264Z");

  // A format whose message comes out empty keeps the whole line as the message.
  struct Empty {
    std::shared_ptr<GenericParser> parser;
    std::string_view line;
  };
  const Empty empties[] = {
      {syslog, "Dec 15 09:05:03 db1 app[12]: "},
      {json, R"({"msg":"","n":1})"},
      {make("regex", R"(^(?P<level>\w+) ?(?P<message>.*))"), "INFO"},
  };
  for (const Empty& e : empties) {
    SCOPED_TRACE(e.line);
    out = ParseOne(*e.parser, e.line);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].String("message"), e.line);
  }

  auto plain = make("");
  // A line of blanks yields no document at all, unlike the lines above that only lack a message.
  EXPECT_TRUE(ParseOne(*plain, "  ").empty());
  out = ParseOne(*plain, "hello");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].String("message"), "hello");
}

std::shared_ptr<MultilineParser> multiline() {
  // A record starts at a line with four digits and a dash, such as "2026-". The inner parser is
  // the plain one, so the joined text arrives unchanged as the message.
  auto p = MultilineParser::New(R"(^\d{4}-)", make(""));
  EXPECT_TRUE(p);
  return *p;
}

TEST(MultilineParser, RecordLeavesAtTheNextStartOrTheFirstQuietPoll) {
  auto p = multiline();
  std::vector<telemetry::Doc> out;
  // Poll 1: a dated line and two continuation lines.
  p->Parse(At("/m", "2026-12-15 boom", 0), kDevice, out);
  p->Parse(At("/m", "  at a()", 16), kDevice, out);
  p->Parse(At("/m", "  at b()", 25), kDevice, out);
  // The file received lines since the last Flush, so this one holds the record back; more
  // continuation lines could still come.
  p->Flush(kDevice, out);
  EXPECT_TRUE(out.empty());
  // Poll 2 brings nothing for the file: the record leaves.
  p->Flush(kDevice, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].String("message"), "2026-12-15 boom\n  at a()\n  at b()");
  // The identity is that of the record's first line, at offset 0, not of the line that completed
  // it.
  EXPECT_EQ(out[0].String("event.id"), telemetry::EventID(kDevice, "file:/m", "fid:0"));
  out.clear();
  // Within one poll, the next start line emits the record before it; a continuation line without
  // a record starts one of its own.
  p->Parse(At("/n", "orphan", 0), kDevice, out);
  p->Parse(At("/n", "2026-12-16 next", 7), kDevice, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].String("message"), "orphan");
  out.clear();
  // At a clean stop every pending record leaves, touched or not.
  p->Parse(At("/o", "2026-12-16 other", 0), kDevice, out);
  p->FlushPending(kDevice, out);
  // Two records leave: the "next" line of /n, still held from the step before, and the one of /o.
  EXPECT_EQ(out.size(), 2u);
  out.clear();
  p->Flush(kDevice, out);
  EXPECT_TRUE(out.empty());
}

TEST(MultilineParser, CutsAt500LinesAndOneMebibyte) {
  auto p = multiline();
  std::vector<telemetry::Doc> out;
  p->Parse(At("/m", "2026-12-15 start", 0), kDevice, out);
  // With the start line this makes 501 lines. The first 500 are joined by 499 line breaks; the
  // last, at offset 500 * 10 = 5000, begins the second record and gives it its id.
  for (int i = 1; i < 501; ++i) p->Parse(At("/m", "  more", i * 10), kDevice, out);
  ASSERT_EQ(out.size(), 1u);  // the 501st line opened a record of its own
  std::string joined = out[0].String("message");
  EXPECT_EQ(std::count(joined.begin(), joined.end(), '\n'), 499);
  p->FlushPending(kDevice, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].String("message"), "  more");
  EXPECT_EQ(out[1].String("event.id"), telemetry::EventID(kDevice, "file:/m", "fid:5000"));

  out.clear();
  std::string big(256 * 1024, 'x');
  p->Parse(At("/big", "2026-12-15 start", 0), kDevice, out);
  for (int i = 1; i <= 8; ++i) p->Parse(At("/big", big, i), kDevice, out);  // 2 MiB
  // The start line and four big lines come to 16 + 4 * 262145 = 1048596 bytes, past one mebibyte,
  // so the fifth big line cuts the record. Lines five to eight exceed the limit again but stay
  // pending, because the cut happens when a further line arrives, not when the limit is reached.
  ASSERT_EQ(out.size(), 1u);
  size_t first = out[0].String("message").size();
  EXPECT_GE(first, MultilineParser::kMaxText);
  // A record may pass the limit by at most the line that crossed it and its line break.
  EXPECT_LT(first, MultilineParser::kMaxText + big.size() + 1);
}

}  // namespace
}  // namespace tarn::applogs
