/*
 * Checks the base helpers for errors, quoting, JSON output and time by comparing their results
 * with exact expected text. The JSON functions append to a string owned by the caller, so the
 * tests also look at what was in it before and what remains after a failure. Times are formatted
 * and parsed back, which ties the two directions together. Rejected input has to return an error
 * of the invalid argument kind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "base/time.h"

namespace tarn {
namespace {

inline constexpr ErrorKind kTestKind{"test"};

// Wrap puts its text in front, so the latest context reads first. The kind of the root error is
// still found through two wraps, and Cause goes back one layer, not straight to the root.
TEST(Error, WrapKeepsCauseInspectable) {
  Error root(kTestKind, "connection refused");
  Error wrapped = root.Wrap("dialing").Wrap("reading config");
  EXPECT_EQ(wrapped.Message(), "reading config: dialing: connection refused");
  EXPECT_TRUE(wrapped.Is(kTestKind));
  EXPECT_FALSE(wrapped.Is(errc::kNotFound));
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), "dialing: connection refused");
}

TEST(Quote, EscapesLikePercentQ) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"", "\"\""},
      {"Pause", "\"Pause\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
      {"bad\xff", "\"bad\\xff\""},
      // Code points that print nothing visible are escaped as Go's %q does.
      {"a\u00a0b", "\"a\\u00a0b\""},                       // no-break space
      {"\ufeffx", "\"\\ufeffx\""},                         // byte order mark
      {"\xe2\x80\xae\xe2\x80\x8b", "\"\\u202e\\u200b\""},  // RTL override, zero width
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},  // line, paragraph separator
      {"\xc2\x85\xc2\xad", "\"\\u0085\\u00ad\""},          // C1 control, soft hyphen
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},             // language tag
      {"\xef\xbf\xbe\xee\x80\x80", "\"\\ufffe\\ue000\""},  // noncharacter, private use
      {"\xe2\x82\xac \xe4\xb8\xad \xf0\x9f\x98\x80",
       "\"\xe2\x82\xac \xe4\xb8\xad \xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(JsonWriter, Strings) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"<a href=\"x\">&</a>", "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\""},
      {"\b\f\n\r\t\\", "\"\\b\\f\\n\\r\\t\\\\\""},
      {std::string("\x00\x1f", 2), "\"\\u0000\\u001f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      // Invalid UTF-8 never reaches the output: truncated sequence, lone continuation, overlong.
      {"a\xc3", "\"a\\ufffd\""},
      {"\x80z", "\"\\ufffdz\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Strings are scanned a word at a time, the last bytes as the string's final word: every escape at
// every place of strings around the word size (alone, the byte-wise path, gives the expected form),
// next to plain text and to another escape, appended after earlier output.
TEST(JsonWriter, EscapesAtEveryPlaceOfAWord) {
  // Some entries pair a byte that needs escaping with a harmless neighbour just outside the
  // escaped range: space and "!" follow the control characters, and "#" differs from the quote in
  // one bit. A carry or borrow between the bytes of a word would show up here as a wrong escape.
  const std::string specials[] = {"\"", "\\", "<", "&", "\n", std::string("\0 ", 2), "\x1f!",
                                  "\"#", "\xc3\xa9", "\xe2\x80\xa8", "\xff", "\xf0\x9f\x98\x80"};
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (const std::string& sp : specials) {
    std::string alone;
    AppendJsonString(alone, sp);
    // Dropping the two surrounding quotes leaves the escaped form alone, ready to be placed inside
    // longer text.
    const std::string inner = alone.substr(1, alone.size() - 2);
    for (size_t len = 0; len <= 36; ++len) {
      // `at` splits the plain text around the special one. With len 10 and at 3, three characters
      // come before it and seven after.
      for (size_t at = 0; at <= len; ++at) {
        const std::string_view before(plain.data(), at), after(plain.data() + at, len - at);
        std::string in(before);
        in.append(sp).append(after);
        SCOPED_TRACE(testing::Message() << Quote(in));
        std::string want(before);
        want.append(inner).append(after);
        // Starting with "x" shows that the function appends and does not clear the string.
        std::string out = "x";
        AppendJsonString(out, in);
        EXPECT_EQ(out, std::string("x\"").append(want).append("\""));
        std::string twice;
        // The second copy ends the string. When `at` equals `len` the two copies also touch, so
        // one escape directly follows another.
        AppendJsonString(twice, in + sp);
        EXPECT_EQ(twice, std::string("\"").append(want).append(inner).append("\""));
      }
    }
  }
}

TEST(JsonWriter, DoublesShortestPlainOrExponent) {
  struct Case { double in; std::string want; };
  // Plain notation holds from 1e-6 up to just below 1e21, and the exponent form takes over outside
  // that range. Negative zero keeps its sign, and 0.30000000000000004 keeps all the digits needed
  // to read back the same double.
  const Case cases[] = {
      {0.1, "0.1"},       {1e21, "1e+21"},         {1e-7, "1e-7"},
      {1e-6, "0.000001"}, {123456789.0, "123456789"}, {-0.0, "-0"},
      {0, "0"},           {1.5e300, "1.5e+300"},   {999999999999999900000.0, "999999999999999900000"},
      {2.5e-10, "2.5e-10"}, {-3.25, "-3.25"},     {0.30000000000000004, "0.30000000000000004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    ASSERT_TRUE(AppendJsonDouble(out, c.in));
    EXPECT_EQ(out, c.want);
  }
  // JSON has no form for these values, so the call fails and must leave the output untouched.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    std::string out;
    auto st = AppendJsonDouble(out, bad);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(errc::kInvalidArgument));
    EXPECT_EQ(out, "");
  }
}

TEST(Time, FormatsAndParsesRfc3339) {
  using namespace std::chrono;
  const SysNanos base = sys_days{2025y / March / 1} + 10h;
  struct Case { Time t; std::string text; };
  // Fractions lose their trailing zeros, so 500 ms prints as .5. An offset moves the printed clock
  // but not the instant: 10:00 UTC at -05:30 prints as 04:30. A default Time prints as the first
  // moment of year 1.
  const Case cases[] = {
      {Time::At(base), "2025-03-01T10:00:00Z"},
      {Time::At(base + 500ms), "2025-03-01T10:00:00.5Z"},
      {Time::At(base + 123456789ns), "2025-03-01T10:00:00.123456789Z"},
      {Time::At(base, 3600), "2025-03-01T11:00:00+01:00"},
      {Time::At(base + 10ms, -(5 * 3600 + 30 * 60)), "2025-03-01T04:30:00.01-05:30"},
      {Time{}, "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatRfc3339(c.t), c.text);
    auto back = ParseRfc3339(c.text);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c.t);
    // The offset is compared separately, so losing it fails the test whether or not equality takes
    // it into account.
    EXPECT_EQ(back->offset_seconds, c.t.offset_seconds);
  }
  EXPECT_EQ(FormatUtc(base + 1s), "2025-03-01T10:00:01Z");
}

TEST(Time, CoversYearsOneToNineThousandNineHundredNinetyNine) {
  for (std::string_view text :
       {"0001-01-01T00:00:00.5Z", "0001-01-02T00:00:00Z", "1500-06-01T12:00:00+02:00",
        "1677-09-21T00:00:00Z", "2262-04-12T00:00:00.000000001Z",
        "9999-12-31T23:59:59.999999999Z"}) {
    SCOPED_TRACE(text);
    auto t = ParseRfc3339(text);
    ASSERT_TRUE(t) << t.error().Message();
    // Half a second after the start of year 1 is already a set time, so the zero check must look
    // at the fraction too.
    EXPECT_FALSE(t->IsZero());
    EXPECT_EQ(FormatRfc3339(*t), text);
  }
  auto early = ParseRfc3339("1500-01-01T00:00:00Z");
  auto late = ParseRfc3339("9000-01-01T00:00:00Z");
  ASSERT_TRUE(early && late);
  EXPECT_LT(*early, *late);
  // Nanoseconds in 64 bits reach from 1677 to 2262, so `instant` is clamped to its limit for years
  // outside. The text above still round-trips for such years, so code that needs the exact time
  // cannot rely on `instant` alone.
  EXPECT_EQ(early->instant, SysNanos::min());
  EXPECT_EQ(late->instant, SysNanos::max());
}

TEST(Time, EverySpellingOfTheZeroInstantIsUnset) {
  // The last spelling is zero only after its offset is applied: 01:00 at +01:00 is midnight UTC.
  // All of them print with Z, so the original offset is not kept.
  for (std::string_view text :
       {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z", "0001-01-01t00:00:00z",
        "0001-01-01T00:00:00+00:00", "0001-01-01T00:00:00.000000000-00:00",
        "0001-01-01T01:00:00+01:00"}) {
    SCOPED_TRACE(text);
    auto t = ParseRfc3339(text);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_TRUE(t->IsZero());
    EXPECT_EQ(FormatRfc3339(*t), "0001-01-01T00:00:00Z");
  }
}

TEST(Time, RejectsMalformed) {
  // The last two are well formed but leave the range once converted to UTC: 00:30 at +01:00 falls
  // in year 0, and 23:30 at -01:00 falls in year 10000. Others fail on a dot without digits, an
  // offset without a colon, or trailing text.
  for (std::string_view in :
       {"", "2025-03-01", "2025-03-01T10:00:00", "2025-13-01T10:00:00Z", "2025-02-30T10:00:00Z",
        "2025-03-01T10:00:00.Z", "2025-03-01T10:00:00+0100", "2025-03-01T10:00:00Zjunk",
        "0000-12-31T23:00:00Z", "0001-01-01T00:30:00+01:00", "9999-12-31T23:30:00-01:00"}) {
    SCOPED_TRACE(in);
    auto got = ParseRfc3339(in);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(errc::kInvalidArgument));
  }
}

}  // namespace
}  // namespace tarn
