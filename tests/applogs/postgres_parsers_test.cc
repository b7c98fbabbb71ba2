/*
 * Checks the PostgreSQL time reader and the parsers for the text, JSON and CSV log formats. Text
 * and JSON lines give one document each, a plain one when the line does not fit. The CSV parser
 * keeps state between calls: it holds lines back while a quoted field is open, then emits one
 * document for the whole record, identified by the offset of its first line. Positions in the
 * recorded logs are used as indexes, so the tests depend on the order of the fixtures.
 */
#include "applogs/postgres_parsers.h"
#include "applogs/times.h"

#include <gtest/gtest.h>

#include "support/fake_zone.h"
#include "telemetry/stamp.h"
#include "test_util.h"

namespace tarn::applogs {
namespace {

using tarn::testing::FakeZone;
using namespace testing;

TEST(ParsePGTime, ZonesAndOffsets) {
  struct Case {
    std::string_view in, want;
  };
  // Numeric offsets are subtracted: 09:05:03 at +03 is 06:05:03Z, and at -05 it is 14:05:03Z. The
  // CEST row shows the summer offset, with 09:05:03 in July becoming 07:05:03Z.
  const Case cases[] = {
      {"2026-12-15 09:05:03.123 UTC", "2026-12-15T09:05:03.123Z"},
      {"2026-12-15 09:05:03 GMT", "2026-12-15T09:05:03Z"},
      // Any other abbreviation is the computer's zone (CET on this fake, with summer time).
      {"2026-12-15 09:05:03.123 CET", "2026-12-15T08:05:03.123Z"},
      {"2026-07-15 09:05:03 CEST", "2026-07-15T07:05:03Z"},
      {"2026-12-15 09:05:03.123 +03", "2026-12-15T06:05:03.123Z"},
      {"2026-12-15 09:05:03 -05", "2026-12-15T14:05:03Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FormatUtc(parsePGTime(c.in, FakeZone::Berlin())), c.want);
  }
  // Nothing fits: the current time.
  auto before = Now();
  // The clock was read before this call, so a fallback to the current time cannot be earlier. The
  // exact value cannot be known in advance.
  EXPECT_GE(parsePGTime("yesterday", FakeZone::Berlin()), before);
}

TEST(PostgresParser, TextLines) {
  PostgresParser p(FakeZone::Berlin());
  struct Case {
    std::string_view line, level, message, user, db, app, ip;
    int64_t pid, duration;
  };
  // A duration of -1 marks rows without one. The prefix may be app@shop or a list of key=value
  // pairs, and [unknown] counts as no name. The address comes from client= in the prefix or host=
  // in the message, which keeps its full text. 1234.567 ms times 1000000 is 1234567000 ns.
  const Case cases[] = {
      {"2026-12-15 09:05:03.123 UTC [4242] LOG:  database system is ready", "log",
       "database system is ready", "", "", "", "", 4242, -1},
      {"2026-12-15 09:05:03.123 UTC [7] app@shop ERROR:  relation \"x\" does not exist", "error",
       "relation \"x\" does not exist", "app", "shop", "", "", 7, -1},
      {"2026-12-15 09:05:03.123 UTC [7] [unknown]@[unknown] LOG:  connection received: "
       "host=10.1.1.1 port=5432",
       "log", "connection received: host=10.1.1.1 port=5432", "", "", "", "10.1.1.1", 7, -1},
      {"2026-12-15 09:05:03.123 UTC [7]: user=alice,db=shop,app=psql,client=10.0.0.7 LOG:  "
       "duration: 1234.567 ms  statement: select 1",
       "log", "duration: 1234.567 ms  statement: select 1", "alice", "shop", "psql", "10.0.0.7", 7,
       1234567000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto out = ParseOne(p, c.line);
    ASSERT_EQ(out.size(), 1u);
    const auto& d = out[0];
    EXPECT_EQ(d.String("@timestamp"), "2026-12-15T09:05:03.123Z");
    EXPECT_EQ(d.String("log.level"), c.level);
    EXPECT_EQ(d.String("message"), c.message);
    EXPECT_EQ(d.String("user.name"), c.user);
    EXPECT_EQ(d.String("postgresql.database"), c.db);
    EXPECT_EQ(d.String("postgresql.application_name"), c.app);
    EXPECT_EQ(d.String("source.ip"), c.ip);
    EXPECT_EQ(Int(d, "process.pid"), c.pid);
    EXPECT_EQ(Int(d, "event.duration"), c.duration);
  }
}

TEST(PostgresParser, RealTextLog) {
  PostgresParser p(FakeZone::Berlin());
  auto docs = ParseFixture(p, "postgresql.log", "/pg/postgresql.log");
  ASSERT_EQ(docs.size(), ReadFixture("postgresql.log").size());
  int plain = 0;
  for (const auto& d : docs) plain += !Has(d, "log.level");
  EXPECT_EQ(plain, 2);  // the continuation lines of two statements with line feeds
  const auto& failed = docs[10];
  EXPECT_EQ(failed.String("log.level"), "fatal");
  EXPECT_EQ(failed.String("user.name"), "app");
  EXPECT_EQ(failed.String("event.outcome"), "failure");
  EXPECT_EQ(List(failed, "event.category"), std::vector<std::string>{"authentication"});
  // DETAIL and STATEMENT lines are documents of their own, with that word in lower case as the
  // level.
  EXPECT_EQ(docs[11].String("log.level"), "detail");
  EXPECT_EQ(docs[9].String("source.ip"), "127.0.0.1");
  EXPECT_FALSE(Has(docs[5], "source.ip"));  // host=[local]
  EXPECT_FALSE(Has(docs[5], "user.name"));  // [unknown]@[unknown]
  EXPECT_EQ(docs[21].String("log.level"), "statement");
  EXPECT_EQ(docs[21].String("message"), "select * from nosuch");
}

TEST(PostgresParser, JSONLines) {
  PostgresParser p(FakeZone::Berlin());
  auto out = ParseOne(p,
                      R"({"timestamp":"2026-12-15 09:05:03.123 UTC","pid":4242,)"
                      R"("remote_host":"::ffff:10.0.0.3","error_severity":"FATAL",)"
                      R"("state_code":"28P01","user":"app","dbname":"shop",)"
                      R"("message":"password authentication failed for user \"app\""})");
  ASSERT_EQ(out.size(), 1u);
  const auto& d = out[0];
  EXPECT_EQ(d.String("@timestamp"), "2026-12-15T09:05:03.123Z");
  EXPECT_EQ(Int(d, "process.pid"), 4242);
  EXPECT_EQ(d.String("source.ip"), "10.0.0.3");
  EXPECT_EQ(d.String("log.level"), "fatal");
  EXPECT_EQ(d.String("error.code"), "28P01");
  EXPECT_EQ(d.String("event.outcome"), "failure");
  // Not JSON, or JSON of the wrong shape: plain documents.
  for (std::string_view bad : {"{\"timestamp\": ", " {not json}", "{\"pid\":\"x\",\"message\":7}"}) {
    SCOPED_TRACE(bad);
    auto o = ParseOne(p, bad);
    ASSERT_EQ(o.size(), 1u);
    EXPECT_FALSE(Has(o[0], "process.pid"));
  }
  // The leading space shows that the line is kept as it came, not trimmed.
  EXPECT_EQ(ParseOne(p, " {not json}")[0].String("message"), " {not json}");

  auto docs = ParseFixture(p, "postgresql.json", "/pg/postgresql.json");
  ASSERT_EQ(docs.size(), 28u);
  int withStatement = 0;
  for (const auto& d2 : docs) {
    EXPECT_TRUE(Has(d2, "log.level"));
    if (Has(d2, "postgresql.statement")) {
      ++withStatement;
      EXPECT_EQ(d2.String("postgresql.statement"), "select * from nosuch");
      EXPECT_EQ(d2.String("error.code"), "42P01");
    }
  }
  // The statement is a field of the error's own record here, whereas the text log gives it a
  // separate document.
  EXPECT_EQ(withStatement, 1);
}

TEST(PostgresCSVParser, RecordsOverSeveralLines) {
  PostgresCSVParser p(FakeZone::Berlin());
  auto lines = ReadFixture("postgresql.csv");
  std::vector<telemetry::Doc> docs;
  // Collects the indexes of lines after which no document appeared, because their record was still
  // open.
  std::vector<size_t> emptyAt;
  for (size_t i = 0; i < lines.size(); ++i) {
    size_t before = docs.size();
    p.Parse(At("/pg/postgresql.csv", lines[i].text, lines[i].offset), kDevice, docs);
    if (docs.size() == before) emptyAt.push_back(i);
  }
  // Two statements with a line feed in a literal: their first lines return nothing.
  EXPECT_EQ(emptyAt, (std::vector<size_t>{14, 16}));
  ASSERT_EQ(docs.size(), 28u);
  // This document is made of lines[14] and lines[15], so from the next one on, document and line
  // indexes no longer agree.
  const auto& twoLines = docs[14];
  EXPECT_EQ(twoLines.String("message"), "duration: 1.117 ms  statement: select 'a\nb' as x");
  // The identifier takes the offset of the line that opened the record, not of the one that
  // completed it.
  EXPECT_EQ(twoLines.String("event.id"),
            telemetry::EventID(kDevice, "file:/pg/postgresql.csv",
                               "fid:" + std::to_string(lines[14].offset)));
  // 1.117 ms times 1000000 gives 1117000 ns.
  EXPECT_EQ(Int(twoLines, "event.duration"), 1117000);
  const auto& failed = docs[10];
  EXPECT_EQ(failed.String("source.ip"), "127.0.0.1");
  EXPECT_EQ(failed.String("error.code"), "28P01");
  EXPECT_EQ(failed.String("event.outcome"), "failure");
  EXPECT_EQ(failed.String("message"), "password authentication failed for user \"app\"");
  EXPECT_EQ(failed.String("postgresql.detail").substr(0, 24), "Connection matched pg_hb");
  EXPECT_EQ(Int(failed, "process.pid"), 24788);
  EXPECT_FALSE(Has(docs[5], "source.ip"));  // "[local]"
  EXPECT_EQ(docs[5].String("@timestamp"), "2026-12-15T23:26:52.019Z");
  EXPECT_EQ(docs[17].String("postgresql.statement"), "select * from nosuch");
}

TEST(PostgresCSVParser, ShortAndBrokenRecords) {
  PostgresCSVParser p;
  // Ten fields are too few for a record, so the whole line becomes the message.
  auto out = ParseOne(p, "a,b,c,d,e,f,g,h,i,j");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].String("message"), "a,b,c,d,e,f,g,h,i,j");
  // A quote inside an unquoted field: the first line alone as the plain document.
  out = ParseOne(p, "x\"y\"z,1,2,3,4,5,6,7,8,9,10,11,12,13");
  // The two quotes balance, so the parser does not wait for another line.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(Has(out[0], "log.level"));
}

// Doubled quotes in several fields of one record, a field that is only a quote, empty quoted
// fields: each field reads as written, whatever the others hold.
TEST(PostgresCSVParser, DoubledQuotesInSeveralFields) {
  PostgresCSVParser p;
  // Inside a quoted field a doubled quote stands for one: """" is a field holding a single quote,
  // and "select """"" reads as select "". The three adjacent raw strings join into one line.
  auto out = ParseOne(
      p, R"(2026-12-15 09:05:03.123 UTC,"app","",42,"10.0.0.5:5000",s,1,,t,,0,ERROR,42P01,)"
         R"("relation ""a"" and ""b""","detail ""d""","""",,,,"select """"",,,)"
         R"("psql","client backend")");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].String("message"), R"(relation "a" and "b")");
  EXPECT_EQ(out[0].String("postgresql.detail"), R"(detail "d")");
  EXPECT_EQ(out[0].String("postgresql.hint"), R"(")");
  EXPECT_EQ(out[0].String("postgresql.statement"), R"(select "")");
  EXPECT_EQ(out[0].String("user.name"), "app");
  // The database column is an empty quoted field, and that counts as absent.
  EXPECT_FALSE(Has(out[0], "postgresql.database"));
  EXPECT_EQ(out[0].String("postgresql.application_name"), "psql");
  EXPECT_EQ(out[0].String("postgresql.backend_type"), "client backend");
  EXPECT_EQ(out[0].String("source.ip"), "10.0.0.5");
  EXPECT_EQ(out[0].String("error.code"), "42P01");
}

TEST(PostgresCSVParser, UnterminatedQuoteIsCutAtOneMebibyte) {
  PostgresCSVParser p;
  std::vector<telemetry::Doc> out;
  // The last field opens a quote that no later line closes, so only the size cap can end this
  // record.
  p.Parse(At("/c", "2026-12-15 09:05:03.123 UTC,,,1,,s,1,,t,,0,LOG,00000,\"open", 0), kDevice,
          out);
  std::string chunk(1000, 'x');
  int64_t off = 100;
  // A megabyte of short lines: each is counted once, and the record ends at the cap.
  while (out.empty() && off < 3000000) {
    p.Parse(At("/c", chunk, off), kDevice, out);
    // The step is the 1000 bytes of the chunk and a line feed.
    off += 1001;
  }
  ASSERT_EQ(out.size(), 1u);
  // At about 1000 bytes a line, 1 MiB is reached after some 1048 lines, near offset 1050000. The
  // limit leaves a margin above that, and the 3000000 in the loop only stops the test from running
  // on when no document comes.
  EXPECT_LT(off, 1200000);
  EXPECT_EQ(out[0].String("message").substr(0, 10), "2026-12-15");  // first line only
  // Offset 0 is that of the first line, although the document appeared about a megabyte later.
  EXPECT_EQ(out[0].String("event.id"), telemetry::EventID(kDevice, "file:/c", "fid:0"));
  out.clear();
  p.Parse(At("/c", "a,b", off), kDevice, out);  // the next record starts afresh
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].String("message"), "a,b");
}

}  // namespace
}  // namespace tarn::applogs
