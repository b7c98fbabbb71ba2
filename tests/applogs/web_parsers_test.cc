/*
 * Feeds log lines to the access, error and W3C parsers and checks the documents that come out.
 * Single lines go through ParseOne and whole fixtures through ParseFixture, with a parser object
 * keeping its state between calls: access counters in one case, column lists per file in the
 * other. The fast paths for times and for splitting access lines are compared with the general
 * reader and the regular expression, which serve as the reference. A line a parser cannot use
 * yields no document, so the tests check the number of documents before indexing into them.
 */
#include "applogs/web_parsers.h"

#include <gtest/gtest.h>

#include <fstream>

#include "applogs/parser_helpers.h"
#include "applogs/times.h"
#include "support/fake_zone.h"
#include "support/temp_dir.h"
#include "test_util.h"

namespace tarn::applogs {
namespace {

using tarn::testing::FakeZone;
using namespace testing;

// The access parser builds its tree in key order and hands it over as it is: it must be exactly
// the tree the document's own normalising gives.
void ExpectCanonical(const telemetry::Doc& d) {
  // The rebuilt document is the reference, and its counterpart is printed in encoded form when the
  // two differ.
  telemetry::Doc normalised(d.root());
  EXPECT_TRUE(normalised == d) << *d.Encode();
}

TEST(AccessParser, CombinedAndCommonLines) {
  AccessParser p("tarn.nginx.access");
  // In the expected values an empty string stands for a text field with no value. For the integers
  // -1 does the same, since Int returns -1 when the field is missing or is not an int64.
  struct Case {
    std::string_view line, method, path, query, ext, version, user, referrer, agent;
    int64_t status, bytes, duration;
    std::string_view outcome;
  };
  // The last column is a duration in one of two units, told apart by the decimal point. 0.123 is
  // seconds and gives 123000000 ns, while 1500 is microseconds and gives 1500000 ns. A size of "-"
  // leaves the byte count out. The dot in /a.b/c belongs to a directory, so there is no extension.
  // Escapes stay as the server wrote them, and 304 counts as success while 400 and 404 are
  // failures.
  const Case cases[] = {
      {R"(10.0.0.1 - - [15/Dec/2026:09:05:03 +0100] "GET /img/logo.png?v=2 HTTP/1.1" 200 4 "-" "curl/8" 0.123)",
       "GET", "/img/logo.png", "v=2", "png", "1.1", "", "", "curl/8", 200, 4, 123000000, "success"},
      {R"(10.0.0.1 - bob [15/Dec/2026:09:05:03 +0100] "GET /a.b/c HTTP/1.0" 304 - "http://r/" "x" 1500)",
       "GET", "/a.b/c", "", "", "1.0", "bob", "http://r/", "x", 304, -1, 1500000, "success"},
      {R"(10.0.0.1 - - [15/Dec/2026:09:05:03 +0100] "GET /missing HTTP/1.1" 404 153)", "GET",
       "/missing", "", "", "1.1", "", "", "", 404, 153, -1, "failure"},
      // One-word request, escaped quotes of both servers.
      {R"(10.0.0.1 - - [15/Dec/2026:09:05:03 +0100] "BOGUS" 400 157 "-" "-" 0.051)", "", "", "", "",
       "", "", "", "", 400, 157, 51000000, "failure"},
      {R"(10.0.0.1 - - [15/Dec/2026:09:05:03 +0100] "GET /a\x22b HTTP/1.1" 200 1 "-" "evil \x22agent\x22")",
       "GET", "/a\\x22b", "", "", "1.1", "", "", "evil \\x22agent\\x22", 200, 1, -1, "success"},
      {R"(10.0.0.1 - - [15/Dec/2026:09:05:03 +0100] "GET /a\"b HTTP/1.0" 404 236 "-" "evil \"agent\"" 577)",
       "GET", "/a\\\"b", "", "", "1.0", "", "", "evil \\\"agent\\\"", 404, 236, 577000, "failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto out = ParseOne(p, c.line);
    ASSERT_EQ(out.size(), 1u);
    const auto& d = out[0];
    // 09:05:03 at +0100 is 08:05:03 in UTC.
    EXPECT_EQ(d.String("@timestamp"), "2026-12-15T08:05:03Z");
    EXPECT_EQ(d.String("source.ip"), "10.0.0.1");
    EXPECT_EQ(d.String("http.request.method"), c.method);
    EXPECT_EQ(d.String("url.path"), c.path);
    EXPECT_EQ(d.String("url.query"), c.query);
    EXPECT_EQ(d.String("url.extension"), c.ext);
    EXPECT_EQ(d.String("http.version"), c.version);
    EXPECT_EQ(d.String("user.name"), c.user);
    EXPECT_EQ(d.String("http.request.referrer"), c.referrer);
    EXPECT_EQ(d.String("user_agent.original"), c.agent);
    EXPECT_EQ(Int(d, "http.response.status_code"), c.status);
    EXPECT_EQ(Int(d, "http.response.body.bytes"), c.bytes);
    EXPECT_EQ(Int(d, "event.duration"), c.duration);
    EXPECT_EQ(d.String("event.outcome"), c.outcome);
    EXPECT_EQ(List(d, "event.category"), std::vector<std::string>{"web"});
    EXPECT_EQ(d.String("message"), c.line);
  }
  // A leading host:port pair is split into url.domain and server.port, and the client address is
  // then the next word.
  auto vhost = ParseOne(
      p, R"(shop.example:8443 10.0.0.1 - - [15/Dec/2026:09:05:03 +0100] "GET / HTTP/1.1" 200 1)");
  ASSERT_EQ(vhost.size(), 1u);
  EXPECT_EQ(vhost[0].String("url.domain"), "shop.example");
  EXPECT_EQ(Int(vhost[0], "server.port"), 8443);
  ExpectCanonical(vhost[0]);
}

// The usual time shape is read without the general layout reader: every text gives the time
// ReadTime gives, and a text it cannot read leaves the line at the current time.
TEST(AccessParser, TimesAsTheLayoutReaderReadsThem) {
  AccessParser p("tarn.nginx.access");
  // The rows sit around the limits: 29 February in 2024 and in 2026, the last day of several
  // months, and hours, minutes, seconds and offsets one past their range. December 2262 lies
  // beyond what 64-bit nanoseconds since 1970 can hold, which ends in April of that year.
  const char* times[] = {
      "15/Dec/2026:09:05:03 +0100", "01/Jan/2027:00:00:00 -0930", "29/Feb/2024:23:59:59 +2359",
      "5/Dec/2026:09:05:03 +0000", "15/Dec/2026:09:05:03.250 +0000", "31/Mar/2026:01:00:00 +0000",
      "30/Apr/2026:01:00:00 +0000", "31/May/2026:01:00:00 +0000", "30/Jun/2026:01:00:00 +0000",
      "31/Jul/2026:01:00:00 +0000", "31/Aug/2026:01:00:00 +0000", "30/Sep/2026:01:00:00 +0000",
      "31/Oct/2026:01:00:00 +0000", "30/Nov/2026:01:00:00 +0000", "15/Dez/2026:01:00:00 +0000",
      // Not times: the line keeps the current time.
      "29/Feb/2026:00:00:00 +0000", "31/Apr/2026:00:00:00 +0000", "15/Dec/2262:00:00:00 +0000",
      "15/Dec/1677:00:00:00 +0000", "15/Dec/2026:24:00:00 +0000", "15/Dec/2026:09:60:00 +0000",
      "15/Dec/2026:09:05:60 +0000", "15/Dec/2026:09:05:03 +2400", "15/Dec/2026:09:05:03 +0060",
      "15/dec/2026:09:05:03 +0000", "15/Dec/2026:09:05:03 0100!", "00/Dec/2026:09:05:03 +0000"};
  for (const char* t : times) {
    SCOPED_TRACE(t);
    auto out = ParseOne(p, "10.0.0.1 - - [" + std::string(t) + R"(] "GET / HTTP/1.1" 200 1)");
    ASSERT_EQ(out.size(), 1u);
    // The expected time is computed here, so the result of ReadTime decides which branch a row
    // takes, not its place in the table. The escape in the layout is the plus-minus sign that
    // marks a signed offset. For example, 01/Jan/2027:00:00:00 -0930 is 09:30:00 UTC on the same
    // day.
    auto want = ReadTime(t, "DD/Mon/YYYY:hh:mm:ss \u00b1hhmm", UtcZone());
    std::string got = out[0].String("@timestamp");
    if (want) {
      EXPECT_EQ(got, telemetry::TimeText(
                         std::chrono::time_point_cast<std::chrono::system_clock::duration>(*want)));
    } else {
      // The fallback is the clock at parse time, which cannot be known exactly, so any time within
      // a minute of now passes.
      auto at = ReadRfc3339(got);
      ASSERT_TRUE(at.has_value()) << got;
      EXPECT_LT(std::chrono::abs(*at - Now()), std::chrono::minutes(1)) << got;
    }
  }
}

TEST(AccessParser, StatsKeepTheLastIntervalWithTraffic) {
  AccessParser p("tarn.apache.access");
  // Both lines count as traffic, but only this one ends in a duration, hence 2 lines and 1 with
  // duration.
  ParseOne(p, R"(1.2.3.4 - - [15/Dec/2026:09:05:03 +0100] "GET / HTTP/1.1" 200 1 "-" "-" 15)");
  ParseOne(p, R"(1.2.3.4 - - [15/Dec/2026:09:05:03 +0100] "GET / HTTP/1.1" 200 1 "-" "-")");
  EXPECT_TRUE(ParseOne(p, "not an access line").empty());
  AccessStats s = p.stats();
  EXPECT_EQ(s.lines, 2);
  EXPECT_EQ(s.withDuration, 1);
  EXPECT_EQ(s.unparsed, 1);
  s = p.stats();  // no traffic: the last interval with lines is reported, unparsed is reset
  EXPECT_EQ(s.lines, 2);
  EXPECT_EQ(s.withDuration, 1);
  EXPECT_EQ(s.unparsed, 0);
  // With no earlier interval to fall back on, a parser that has seen nothing but garbage reports 0
  // lines and still counts the unparsed one.
  AccessParser fresh("x");
  ParseOne(fresh, "garbage");
  s = fresh.stats();
  EXPECT_EQ(s.lines, 0);
  EXPECT_EQ(s.unparsed, 1);
}

TEST(AccessParser, RealServerLogs) {
  // The number beside a file name is how many of its lines carry a duration.
  for (auto [file, durations] :
       {std::pair{"nginx_access.log", 10}, std::pair{"apache_access.log", 9}}) {
    SCOPED_TRACE(file);
    AccessParser p("tarn.custom.x");
    auto docs = ParseFixture(p, file, "/access.log");
    // One document per line means that the parser refused none of the real lines.
    EXPECT_EQ(docs.size(), ReadFixture(file).size());
    // The counters are read once into a copy, because another call to stats() would report
    // unparsed as 0 whatever happened before.
    AccessStats s = p.stats();
    EXPECT_EQ(s.withDuration, durations);
    EXPECT_EQ(s.unparsed, 0);
    bool sawUser = false, sawHead = false;
    for (const auto& d : docs) {
      ExpectCanonical(d);
      sawUser |= d.String("user.name") == "alice";
      sawHead |= d.String("http.request.method") == "HEAD";
    }
    EXPECT_TRUE(sawUser);
    EXPECT_TRUE(sawHead);
  }
}

// The scan that spares most lines the expression gives exactly the expression's groups wherever
// it answers.
TEST(AccessParser, ScanAgreesWithTheExpression) {
  // The pattern has eleven groups: virtual host, port, client, user, time, request, status, bytes,
  // referrer, agent and duration. With the whole match in front that makes the 12 pieces used
  // below. It is anchored at the start only, so text after the last group it can match is ignored.
  auto re = fixedExpression(
      R"re(^(?:(\S+):(\d+) )?(\S+) \S+ (\S+) \[([^\]]+)\] "((?:[^"\\]|\\.)*)" (\d{3}) (\d+|-)(?: "((?:[^"\\]|\\.)*)" "((?:[^"\\]|\\.)*)")?(?:\s+(\S+))?)re");
  // Several rows match in surprising ways. Referrer and agent are optional only as a pair, so with
  // "only referrer" the pair is skipped and the last group takes the text up to the blank,
  // `"only`. In the row ending in `"ua"x` there is no blank before the x, so the last group stays
  // unset. A four-digit status, an empty time or a request whose closing quote is escaped does not
  // match at all.
  std::vector<std::string> lines = {
      R"(1.2.3.4 - - [t] "GET / HTTP/1.1" 200 5)",
      R"(1.2.3.4 - bob [t] "" 200 -)",
      R"(1.2.3.4 - - [t] "GET /a\"b HTTP/1.1" 200 5 "r\\" "ua \"x\"" 0.250)",
      R"(1.2.3.4 - - [t] "GET / HTTP/1.1" 200 5 "only referrer")",
      R"(1.2.3.4 - - [t] "GET / HTTP/1.1" 200 5 "r" "ua"   1234   )",
      R"(1.2.3.4 - - [t] "GET / HTTP/1.1" 200 5 "r" "ua"x)",
      R"(1.2.3.4 - - [t] "GET / HTTP/1.1" 200 5x "r" "ua")",
      R"(1.2.3.4 - - [t] "GET / HTTP/1.1" 200 5    )",
      R"(1.2.3.4 - - [t] "GET / HTTP/1.1" 200 5 "r" "u\)",
      R"(1.2.3.4 - - [t] "GET / HTTP/1.1" 2000 5)",
      R"(1.2.3.4 - - [t] "GET / HTTP/1.1" 200)",
      R"(1.2.3.4 - - [] "GET / HTTP/1.1" 200 5)",
      R"(1.2.3.4  - [t] "GET / HTTP/1.1" 200 5)",
      R"(1.2.3.4 - - [t] "GET / HTTP/1.1\" 200 5)",
      R"(1.2.3.4 - - [t]"GET / HTTP/1.1" 200 5)",
      "1.2.3.4 - - [t] \"GET / HTTP/1.1\" 200 5 \"r\" \"ua\"\t0.1",
      "1.2.3.4 - - [t] \"GET \xff/\xe9 HTTP/1.1\" 200 5 \"\" \"\xc3\xa9\"",
      R"(shop.example:443 1.2.3.4 - - [t] "GET / HTTP/1.1" 200 5)",
      R"(::1 - - [t] "GET / HTTP/1.1" 200 5)",
      R"(x)",
      "",
  };
  for (const char* file : {"nginx_access.log", "apache_access.log"}) {
    for (const auto& l : ReadFixture(file)) lines.push_back(l.text);
  }
  int scanned = 0;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    re2::StringPiece fast[12], slow[12];
    // Returning false is allowed for a line the expression would match, so such lines are skipped
    // and not treated as errors.
    if (!ScanAccessLine(line, fast)) continue;
    ++scanned;
    // Once the scan has answered, the expression must match too. A line accepted by the scan alone
    // would be a disagreement.
    ASSERT_TRUE(re->Match(line, 0, line.size(), RE2::UNANCHORED, slow, 12));
    for (int g = 0; g < 12; ++g) {
      // A null pointer marks a group that took no part in the match, which differs from a group
      // that matched empty text such as `""`.
      EXPECT_EQ(fast[g].data() == nullptr, slow[g].data() == nullptr) << g;
      EXPECT_EQ(std::string_view(fast[g].data() ? fast[g].data() : "", fast[g].size()),
                std::string_view(slow[g].data() ? slow[g].data() : "", slow[g].size()))
          << g;
      if (fast[g].data() != nullptr && slow[g].data() != nullptr) {
        // Equal text is not enough: both pieces must point at the same place in the line, which
        // tells apart two equal words at different positions.
        EXPECT_EQ(fast[g].data(), slow[g].data()) << g;
      }
    }
  }
  // Without a lower bound the test would pass even if the scan refused every line.
  EXPECT_GT(scanned, 20);
}

TEST(NginxErrorParser, Lines) {
  NginxErrorParser p(FakeZone::Berlin());
  auto docs = ParseFixture(p, "nginx_error.log", "/e");
  // Every fixture line gives a document, so the indexes below are also zero-based line positions
  // in the fixture.
  ASSERT_EQ(docs.size(), ReadFixture("nginx_error.log").size());
  const auto& open = docs[11];
  EXPECT_EQ(open.String("log.level"), "error");
  EXPECT_EQ(Int(open, "process.pid"), 31880);
  EXPECT_EQ(open.String("source.ip"), "127.0.0.1");
  // The log has local times without an offset. Berlin is an hour ahead of UTC in December, so this
  // line was written at 23:39:16.
  EXPECT_EQ(open.String("@timestamp"), "2026-12-15T22:39:16Z");
  EXPECT_EQ(open.String("message").substr(0, 7), "open() ");
  EXPECT_FALSE(Has(docs[6], "source.ip"));  // keepalive lines name no "client:"
  EXPECT_EQ(docs[0].String("log.level"), "notice");
  // A message without the leading timestamp gives no document.
  EXPECT_TRUE(ParseOne(p, "nginx: [emerg] bad config").empty());
}

TEST(ApacheErrorParser, Lines) {
  ApacheErrorParser p(FakeZone::Berlin());
  auto docs = ParseFixture(p, "apache_error.log", "/e");
  // One line yields nothing, so a document's index need not equal the position of its line in the
  // fixture.
  ASSERT_EQ(docs.size(), ReadFixture("apache_error.log").size() - 1);  // "AH00016: ..." alone
  const auto& auth = docs[5];
  EXPECT_EQ(auth.String("apache.error.module"), "auth_basic");
  EXPECT_EQ(auth.String("log.level"), "error");
  EXPECT_EQ(auth.String("error.code"), "AH01617");
  EXPECT_EQ(auth.String("source.ip"), "127.0.0.1");
  EXPECT_EQ(Int(auth, "process.pid"), 32392);
  EXPECT_EQ(auth.String("@timestamp"), "2026-12-15T22:39:58.626013Z");
  struct Case {
    // The port is cut at the last colon, so "::1:5123" gives "::1" and not an empty address.
    std::string_view client, ip, code;
  };
  // The expression cannot capture a bracketed client: the line keeps it in its message.
  const Case cases[] = {{"10.0.0.1:5123", "10.0.0.1", "AH00128"},
                        {"::1:5123", "::1", "AH00128"},
                        {"[::1]:5123", "", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    std::string line = "[Tue Dec 15 09:05:03.000001 2026] [core:info] [pid 7] [client " +
                       std::string(c.client) + "] AH00128: File does not exist: /x";
    auto out = ParseOne(p, line);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].String("source.ip"), c.ip);
    EXPECT_EQ(out[0].String("error.code"), c.code);
  }
}

TEST(W3CParser, ColumnsPerFileFromTheLatestFieldsLine) {
  W3CParser p("tarn.iis.access");
  auto docs = ParseFixture(p, "iis_w3c.log", "/iis/u_ex261215.log");
  // A row whose number of values differs from the current columns is dropped, not partly filled
  // in.
  ASSERT_EQ(docs.size(), 3u);  // the last line has one value too many
  const auto& first = docs[0];
  EXPECT_EQ(first.String("@timestamp"), "2026-12-15T09:00:01Z");
  EXPECT_EQ(first.String("user_agent.original"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
  // IIS gives the time taken in milliseconds, so 15 becomes 15000000 ns.
  EXPECT_EQ(Int(first, "event.duration"), 15000000);
  EXPECT_EQ(first.String("source.ip"), "10.0.0.7");
  EXPECT_EQ(first.String("server.ip"), "10.0.0.2");
  EXPECT_EQ(first.String("url.path"), "/default.htm");
  // A column without a value leaves its key out altogether, which String could not show, so the
  // test asks for the key itself.
  EXPECT_FALSE(Has(first, "url.query"));
  EXPECT_FALSE(Has(first, "user.name"));
  EXPECT_EQ(first.String("message").substr(0, 4), "2026");
  const auto& login = docs[1];
  // The original URL is put together from the separate path and query columns with a question mark
  // between them.
  EXPECT_EQ(login.String("url.original"), "/app/login.aspx?ReturnUrl=%2F");
  EXPECT_EQ(login.String("user.name"), "CORP\\alice");
  EXPECT_EQ(login.String("event.outcome"), "failure");
  // The status is kept as text, and this value is above 2147483647, the largest signed 32-bit
  // number.
  EXPECT_EQ(login.String("iis.access.win32_status"), "2148074254");
  EXPECT_EQ(login.String("http.request.referrer"), "https://shop.example/");
  const auto& post = docs[2];  // the second block's columns
  EXPECT_EQ(post.String("iis.access.site_name"), "W3SVC1");
  EXPECT_EQ(post.String("source.ip"), "2001:db8::7");
  EXPECT_EQ(post.String("http.version"), "1.1");
  EXPECT_EQ(post.String("url.domain"), "shop.example");
  EXPECT_EQ(Int(post, "http.response.bytes"), 1234);
  EXPECT_EQ(Int(post, "http.request.bytes"), 567);
  EXPECT_EQ(Int(post, "server.port"), 443);
}

TEST(W3CParser, LineBeforeAnyFieldsLineReadsTheFile) {
  tarn::testing::TempDir dir;
  // The parser looks for the directives under the path passed with the line, so a real file is
  // needed here.
  std::string path = dir.File("u_ex.log");
  {
    std::ofstream f(path, std::ios::binary);
    // The later directive wins. It names four columns, matching the four values of the line below,
    // whereas the first would leave 500 without a column. The block closes the stream so that the
    // parser finds both directives on disk.
    f << "\xEF\xBB\xBF#Fields: date time c-ip\r\n#Fields: date time c-ip sc-status\r\n";
  }
  W3CParser p("tarn.iis.access");
  auto out = ParseOne(p, "2026-12-15 09:00:01 10.0.0.7 500", path);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Int(out[0], "http.response.status_code"), 500);
  // No file and no directive: nothing, and the empty column list is remembered.
  EXPECT_TRUE(ParseOne(p, "2026-12-15 09:00:01 10.0.0.7", dir.File("missing.log")).empty());
  EXPECT_TRUE(readW3CFields(dir.File("missing.log")).empty());
}

}  // namespace
}  // namespace tarn::applogs
