/*
 * Checks the parsers for the MySQL and MariaDB error, slow, general and audit logs, with
 * hand-written lines and with recorded logs. The error, general and audit parsers give at most one
 * document for a line. The slow log parser instead gathers the lines of one path into an entry and
 * emits it when the statement ends, so its tests depend on the order of calls. An entry still open
 * at the end comes out through FlushPending. Event identifiers are compared with ones built from
 * path and offset, or between two runs.
 */
#include "applogs/mysql_parsers.h"

#include <gtest/gtest.h>

#include "support/fake_zone.h"
#include "telemetry/stamp.h"
#include "test_util.h"

namespace tarn::applogs {
namespace {

using tarn::testing::FakeZone;
using namespace testing;

// Builds the identifier a document should have from the device, the path and the byte offset of
// the entry's first line. For offset 100 the last part is "fid:100".
std::string idOf(std::string_view path, int64_t offset) {
  return telemetry::EventID(kDevice, "file:" + std::string(path), "fid:" + std::to_string(offset));
}

TEST(MySQLErrorParser, BothFormatsAndPlainLines) {
  MySQLErrorParser p(FakeZone::Berlin());
  struct Case {
    std::string_view line, time, level, code, subsystem, message;
    int64_t thread;
  };
  // A zone written in the line wins over the parser's zone: 09:05:03+01:00 is 08:05:03Z, and a
  // time with Z stays as it is. Without one, the Berlin zone applies with its season, so 23:26:19
  // in July is 21:26:19Z, two hours less. Rows without a bracketed code or subsystem expect empty
  // strings.
  const Case cases[] = {
      {"2026-12-15T09:05:03.123456Z 12 [Warning] [MY-010055] [Server] IP address could not be "
       "resolved",
       "2026-12-15T09:05:03.123456Z", "warning", "MY-010055", "Server",
       "IP address could not be resolved", 12},
      {"2026-12-15T09:05:03+01:00 0 [Note] no groups here", "2026-12-15T08:05:03Z", "note", "", "",
       "no groups here", 0},
      // MariaDB pads a one-digit hour with a space; local time (+01:00 in December).
      {"2026-12-15  9:05:03 5 [Warning] Access denied for user 'app'@'127.0.0.1'",
       "2026-12-15T08:05:03Z", "warning", "", "", "Access denied for user 'app'@'127.0.0.1'", 5},
      {"2026-07-15 23:26:19 0 [Note] InnoDB: ready", "2026-07-15T21:26:19Z", "note", "", "",
       "InnoDB: ready", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto out = ParseOne(p, c.line);
    ASSERT_EQ(out.size(), 1u);
    const auto& d = out[0];
    EXPECT_EQ(d.String("@timestamp"), c.time);
    EXPECT_EQ(d.String("log.level"), c.level);
    EXPECT_EQ(d.String("error.code"), c.code);
    EXPECT_EQ(d.String("mysql.subsystem"), c.subsystem);
    EXPECT_EQ(d.String("message"), c.message);
    EXPECT_EQ(Int(d, "mysql.thread_id"), c.thread);
    EXPECT_EQ(d.String("event.dataset"), "tarn.mysql.error");
  }
  // A stack-trace line is a plain document; a blank line gives nothing.
  auto plain = ParseOne(p, "0x55d1 my_print_stacktrace + 0x2e");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].String("message"), "0x55d1 my_print_stacktrace + 0x2e");
  EXPECT_FALSE(Has(plain[0], "log.level"));
  EXPECT_TRUE(ParseOne(p, "   ").empty());
}

TEST(MySQLErrorParser, RealMariaDBLog) {
  MySQLErrorParser p(FakeZone::Utc());
  auto docs = ParseFixture(p, "mariadb_error.log", "/var/log/mysql/error.log");
  // One document for each line, including lines that fit no format, so no line of the log is lost.
  ASSERT_EQ(docs.size(), ReadFixture("mariadb_error.log").size());
  int plain = 0;
  for (const auto& d : docs) {
    if (!Has(d, "log.level")) {
      ++plain;
      continue;
    }
  }
  // The audit plugin's own lines and the "Version:" line fit neither format.
  EXPECT_EQ(plain, 3);
  // Points into docs, so docs must not change while it is used. The loop has no break, so the last
  // match wins.
  const telemetry::Doc* found = nullptr;
  for (const auto& d : docs) {
    if (d.String("message").starts_with("Access denied")) found = &d;
  }
  ASSERT_NE(found, nullptr);
  const auto& denied = *found;
  EXPECT_EQ(denied.String("log.level"), "warning");
  EXPECT_EQ(Int(denied, "mysql.thread_id"), 5);
  EXPECT_EQ(denied.String("@timestamp"), "2026-12-15T23:26:28Z");
  // The same parser object goes on to the other format, since the format is recognised line by
  // line.
  auto mysql8 = ParseFixture(p, "mysql8_error.log", "/e");
  ASSERT_EQ(mysql8.size(), 4u);
  EXPECT_EQ(mysql8[2].String("log.level"), "error");
  EXPECT_EQ(mysql8[2].String("mysql.subsystem"), "InnoDB");
  EXPECT_EQ(mysql8[2].String("@timestamp"), "2026-12-15T08:05:05.5Z");
}

// Feeds lines of one path, returns everything emitted.
std::vector<telemetry::Doc> feed(MySQLSlowParser& p, std::string_view path,
                                 std::initializer_list<std::string_view> lines,
                                 int64_t firstOffset = 0) {
  // Holds only the documents that these lines complete; nothing is flushed here, so an open entry
  // stays in the parser.
  std::vector<telemetry::Doc> out;
  int64_t off = firstOffset;
  for (std::string_view l : lines) {
    p.Parse(At(path, l, off), kDevice, out);
    // The extra 1 stands for the line feed, so each offset is where the line would start in a real
    // file.
    off += static_cast<int64_t>(l.size()) + 1;
  }
  return out;
}

TEST(MySQLSlowParser, EntryWithTimeLine) {
  MySQLSlowParser p;
  auto out = feed(p, "/s.log",
                  {"# Time: 2026-12-15T09:05:03.123456Z",
                   "# User@Host: app[app] @ web1 [10.1.2.3]  Id: 7",
                   "# Query_time: 2.5  Lock_time: 0.0001 Rows_sent: 1  Rows_examined: 50000",
                   "SET timestamp=1797325503;", "SELECT * FROM t;"},
                  100);
  // The closing semicolon is enough to emit the entry; no later header or flush is needed.
  ASSERT_EQ(out.size(), 1u);
  const auto& d = out[0];
  // 2.5 seconds times 1000000000 gives nanoseconds.
  EXPECT_EQ(Int(d, "event.duration"), 2500000000);
  EXPECT_EQ(Float(d, "mysql.slowlog.lock_time.sec"), 0.0001);
  EXPECT_EQ(Int(d, "mysql.slowlog.rows_sent"), 1);
  EXPECT_EQ(Int(d, "mysql.slowlog.rows_examined"), 50000);
  EXPECT_EQ(d.String("user.name"), "app");
  EXPECT_EQ(d.String("source.domain"), "web1");
  EXPECT_EQ(d.String("source.ip"), "10.1.2.3");
  EXPECT_EQ(d.String("message"), "SELECT * FROM t;");
  EXPECT_EQ(d.String("mysql.slowlog.query"), "SELECT * FROM t;");
  // This comes from SET timestamp=1797325503, which has whole seconds; the "# Time:" line would
  // have given 09:05:03.123456. The SET line itself is left out of the message.
  EXPECT_EQ(d.String("@timestamp"), "2026-12-15T09:05:03Z");
  // The identifier uses offset 100, where the "# Time:" line starts, and not the offset of the
  // statement.
  EXPECT_EQ(d.String("event.id"), idOf("/s.log", 100));
}

TEST(MySQLSlowParser, RealMariaDBLog) {
  MySQLSlowParser p;
  auto docs = ParseFixture(p, "mariadb_slow.log", "/var/log/mysql/slow.log");
  ASSERT_EQ(docs.size(), 11u);
  // Entries open on "# User@Host:" when the second did not change; the host is empty under
  // skip-name-resolve.
  const auto& select = docs[5];
  // The use line ends with a semicolon too, but it does not close the entry; the statement after
  // it is joined on with a line feed.
  EXPECT_EQ(select.String("message"), "use `shop`;\nSELECT a,b FROM items WHERE a = 1;");
  EXPECT_EQ(select.String("user.name"), "app");
  EXPECT_EQ(select.String("source.ip"), "127.0.0.1");
  EXPECT_FALSE(Has(select, "source.domain"));
  EXPECT_EQ(select.String("@timestamp"), "2026-12-15T23:26:28Z");
  EXPECT_EQ(docs[6].String("message"), "SELECT a,\n  b\nFROM items;");
  EXPECT_EQ(docs[7].String("message"), "SELECT SLEEP(0.25);");
  // The duration is 0.255971 seconds, a little over the 0.25 the statement sleeps.
  EXPECT_EQ(Int(docs[7], "event.duration"), 255971000);
  EXPECT_EQ(docs[8].String("message"), "SELECT 'line\nfeed';");
  EXPECT_EQ(docs[9].String("message"), "SELECT * FROM nosuch;");
  EXPECT_EQ(docs[0].String("user.name"), "root");
  EXPECT_EQ(docs[0].String("source.domain"), "localhost");
  // A host name without an address sets source.domain and leaves source.ip out.
  EXPECT_FALSE(Has(docs[0], "source.ip"));
  // The same lines parsed again give the same identifiers.
  MySQLSlowParser again;
  // A fresh parser shows that identifiers depend on path and offset, not on anything kept from the
  // first run.
  auto docs2 = ParseFixture(again, "mariadb_slow.log", "/var/log/mysql/slow.log");
  ASSERT_EQ(docs2.size(), docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    EXPECT_EQ(docs[i].String("event.id"), docs2[i].String("event.id"));
  }
}

TEST(MySQLSlowParser, TwoUserHostLinesInARowDropTheFirstEntry) {
  MySQLSlowParser p;
  // The second header opens a new entry, and the first has no statement to emit, so only user b is
  // seen.
  auto out = feed(p, "/s", {"# User@Host: a[a] @ h [10.0.0.1]", "# User@Host: b[b] @ h [10.0.0.2]",
                            "SELECT 1;"});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].String("user.name"), "b");
  // Lines before any entry are ignored.
  EXPECT_TRUE(feed(p, "/other", {"SELECT 2;", "# Query_time: 1"}).empty());
}

TEST(MySQLSlowParser, FilesDoNotMixAndTheFinalFlushKeepsStatements) {
  MySQLSlowParser p;
  std::vector<telemetry::Doc> out;
  // State is kept per path: the lines of two files are interleaved, yet each statement must end up
  // with the user of its own file.
  p.Parse(At("/a", "# Time: x", 0), kDevice, out);
  p.Parse(At("/b", "# Time: y", 0), kDevice, out);
  p.Parse(At("/a", "# User@Host: a[a] @ h [10.0.0.1]", 10), kDevice, out);
  p.Parse(At("/b", "# User@Host: b[b] @ h [10.0.0.2]", 10), kDevice, out);
  p.Parse(At("/a", "SELECT a", 40), kDevice, out);
  p.Parse(At("/b", "SELECT b;", 40), kDevice, out);
  // The statement of /b ends with a semicolon and is emitted at once; the one of /a has none and
  // stays pending.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].String("user.name"), "b");
  EXPECT_EQ(out[0].String("message"), "SELECT b;");
  p.Parse(At("/c", "# Time: z", 0), kDevice, out);  // no statement lines: dropped at the end
  out.clear();
  // Flush leaves open entries alone. FlushPending below emits those that hold a statement, even
  // without a closing semicolon.
  p.Flush(kDevice, out);
  EXPECT_TRUE(out.empty());
  p.FlushPending(kDevice, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].String("message"), "SELECT a");
  // Offset 0 is that of the "# Time:" line of /a; the statement itself was at 40.
  EXPECT_EQ(out[0].String("event.id"), idOf("/a", 0));
  out.clear();
  // A second call finds nothing, so the pending entry was removed when it was emitted.
  p.FlushPending(kDevice, out);
  EXPECT_TRUE(out.empty());
}

TEST(MySQLSlowParser, StatementIsCutAtOneMebibyte) {
  MySQLSlowParser p;
  std::vector<telemetry::Doc> out;
  p.Parse(At("/s", "# Time: x", 0), kDevice, out);
  std::string chunk(64 * 1024, 'x');
  // Sixteen of these lines already hold 1 MiB, so the entry ends halfway through the loop. The
  // offsets are not true positions; this test does not look at them.
  for (int i = 0; i < 32; ++i) p.Parse(At("/s", chunk, 10 + i), kDevice, out);  // 2 MiB
  ASSERT_EQ(out.size(), 1u);
  std::string msg = out[0].String("message");
  EXPECT_GE(msg.size(), MySQLSlowParser::kMaxStatement);
  // The cut falls between lines, so the statement may pass the cap by up to one chunk plus a
  // joining line feed.
  EXPECT_LT(msg.size(), MySQLSlowParser::kMaxStatement + chunk.size() + 1);
  // The rest of the statement is dropped; the next entry parses normally.
  out.clear();
  p.Parse(At("/s", "# Time: y", 5000), kDevice, out);
  p.Parse(At("/s", "SELECT 1;", 5010), kDevice, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].String("message"), "SELECT 1;");
}

TEST(MySQLGeneralParser, Columns) {
  MySQLGeneralParser p(FakeZone::Berlin());
  struct Case {
    std::string_view line, time, action, message, user, ip;
    int64_t thread;
  };
  // Columns are split at tabs, but a tab inside the argument stays: 'a\tb' reaches the message
  // whole. In the second row 261215 is a two-digit year, month and day, read in the Berlin zone.
  // "Init DB" becomes init_db, in lower case with an underscore. localhost is not an address, so
  // that row expects no ip.
  const Case cases[] = {
      {"2026-12-15T09:05:03.5Z\t    5 Connect\troot@10.0.0.9 on shop using TCP/IP",
       "2026-12-15T09:05:03.5Z", "connect", "root@10.0.0.9 on shop using TCP/IP", "root",
       "10.0.0.9", 5},
      {"261215  9:05:03\t     3 Connect\troot@localhost on  using Socket", "2026-12-15T08:05:03Z",
       "connect", "root@localhost on  using Socket", "root", "", 3},
      {"\t\t     4 Init DB\tshop", "", "init_db", "shop", "", "", 4},
      {"\t\t     3 Quit\t", "", "quit", "", "", "", 3},
      {"\t\t     3 Query\tSELECT 'a\tb'", "", "query", "SELECT 'a\tb'", "", "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto out = ParseOne(p, c.line);
    ASSERT_EQ(out.size(), 1u);
    const auto& d = out[0];
    // Rows without a time in the line have no fixed value to compare with.
    if (!c.time.empty()) {
      EXPECT_EQ(d.String("@timestamp"), c.time);
    }
    EXPECT_EQ(d.String("event.action"), c.action);
    EXPECT_EQ(d.String("message"), c.message);
    EXPECT_EQ(d.String("user.name"), c.user);
    EXPECT_EQ(d.String("source.ip"), c.ip);
    EXPECT_EQ(Int(d, "mysql.thread_id"), c.thread);
    EXPECT_EQ(List(d, "event.category").size(), c.action == "connect" ? 1u : 0u);
  }
}

TEST(MySQLGeneralParser, RealMariaDBLog) {
  MySQLGeneralParser p(FakeZone::Utc());
  auto docs = ParseFixture(p, "mariadb_general.log", "/g");
  auto lines = ReadFixture("mariadb_general.log");
  // Unlike the slow log parser, this one does not join lines: each line of a longer statement
  // gives its own document.
  ASSERT_EQ(docs.size(), lines.size());
  int plain = 0, connects = 0;
  for (const auto& d : docs) {
    if (!Has(d, "event.action")) ++plain;
    if (d.String("event.action") == "connect") ++connects;
  }
  // The banner lines, and the continuation lines of the two multi-line statements.
  EXPECT_EQ(plain, 6);
  EXPECT_EQ(connects, 6);
  const auto& tcp = docs[10];
  EXPECT_EQ(tcp.String("message"), "app@127.0.0.1 on shop using TCP/IP");
  EXPECT_EQ(tcp.String("source.ip"), "127.0.0.1");
  EXPECT_EQ(tcp.String("user.name"), "app");
}

TEST(MariaDBAuditParser, Lines) {
  MariaDBAuditParser p(FakeZone::Berlin());
  struct Case {
    std::string_view line, action, object, message, outcome, code, address, ip;
  };
  const Case cases[] = {
      {"20261215 09:05:03,db1,app,10.0.0.5:5123,4,7,QUERY,shop,'SELECT a,b FROM t',1146", "query",
       "SELECT a,b FROM t", "SELECT a,b FROM t", "failure", "1146", "10.0.0.5", "10.0.0.5"},
      {"20261215 09:05:03,db1,app,::1,4,0,CONNECT,shop,,0", "connect", "", "CONNECT", "success",
       "", "::1", "::1"},
      {"20261215 09:05:03,db1,root,localhost,3,0,FAILED_CONNECT,,,1045", "failed_connect", "",
       "FAILED_CONNECT", "failure", "1045", "localhost", ""},
      // Table events carry no return code.
      {"20261215 09:05:03,db1,app,127.0.0.1,4,7,READ,shop,items,", "read", "items", "items", "",
       "", "127.0.0.1", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto out = ParseOne(p, c.line);
    ASSERT_EQ(out.size(), 1u);
    const auto& d = out[0];
    EXPECT_EQ(d.String("@timestamp"), "2026-12-15T08:05:03Z");
    EXPECT_EQ(d.String("event.action"), c.action);
    EXPECT_EQ(d.String("mariadb.audit.object"), c.object);
    EXPECT_EQ(d.String("message"), c.message);
    EXPECT_EQ(d.String("event.outcome"), c.outcome);
    EXPECT_EQ(d.String("error.code"), c.code);
    EXPECT_EQ(d.String("source.address"), c.address);
    EXPECT_EQ(d.String("source.ip"), c.ip);
    // A refused login counts as authentication just like an accepted one.
    bool auth = c.action == "connect" || c.action == "failed_connect";
    EXPECT_EQ(List(d, "event.category").size(), auth ? 1u : 0u);
  }
  // Lines that do not fit give no document at all, unlike in the error log parser. The third one
  // lacks the return code column, and the last has dashes in its date.
  for (std::string_view bad : {"", "a,b,c", "20261215 09:05:03,db1,app,h,4,7,QUERY,shop,noComma",
                               "2026-12-15 09:05:03,db1,app,h,4,7,QUERY,shop,'x',0"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(ParseOne(p, bad).empty());
  }
}

TEST(MariaDBAuditParser, RealLog) {
  MariaDBAuditParser p(FakeZone::Utc());
  auto docs = ParseFixture(p, "mariadb_audit.log", "/a");
  ASSERT_EQ(docs.size(), ReadFixture("mariadb_audit.log").size());
  int noOutcome = 0;
  for (const auto& d : docs) noOutcome += !Has(d, "event.outcome");
  EXPECT_EQ(noOutcome, 17);  // the table events
  // The raw string holds a backslash and an n as two characters: escapes in the audit log are kept
  // as written, not turned into a line feed.
  EXPECT_EQ(docs[27].String("message"), R"(SELECT \'line\nfeed\')");
  EXPECT_EQ(docs[29].String("event.action"), "failed_connect");
  EXPECT_EQ(docs[29].String("error.code"), "1045");
  EXPECT_EQ(docs[32].String("error.code"), "1146");
}

}  // namespace
}  // namespace tarn::applogs
