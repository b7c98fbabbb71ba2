/*
 * Runs the log collector on real files in a temporary directory, with a fake clock and fake tools.
 * The fixture lays out servers, builds a collector over a checkpoint store and polls it, while
 * recording parsers turn lines into documents that name the parser which took them. The first poll
 * places existing files at their end, so tests append the lines they expect after it. Discovery
 * and watch documents follow the fake clock, which a test has to advance, whereas the retry after
 * a full spool is waited out in real time.
 */
#include "applogs/collector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "applogs/custom_sources.h"
#include "platform/file_status.h"
#include "platform/files.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace tarn::applogs {
namespace {

namespace fs = std::filesystem;
using testing::FakePlatform;
using testing::TempDir;

// File names are appended to this directly, so the macro has to end with a path separator.
const std::string kData = APPLOGS_TESTDATA;

// Binary mode keeps carriage returns as they are on disk. A file that can't be opened reads as an
// empty string.
std::string fixture(const std::string& name) {
  std::ifstream in(kData + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `s` as the inside of a JSON string (Windows paths hold backslashes).
std::string jsonText(std::string s) {
  // Inserts a second backslash in front of the one found, then steps over both so that the new one
  // isn't found again. For C:\a the match is at 2, the text becomes C:\\a and the search goes on
  // at 4.
  for (size_t i = 0; (i = s.find('\\', i)) != std::string::npos; i += 2) s.insert(i, 1, '\\');
  return s;
}

// Creates missing parent directories, then replaces the file or, with append, grows it as a server
// grows its log. Binary mode keeps a newline at one byte, on which the tests that count bytes
// rely. The temporary stream closes at the end of the statement, so the text is on disk before the
// next poll.
void put(const fs::path& dst, std::string_view text, bool append = false) {
  fs::create_directories(dst.parent_path());
  std::ofstream(dst, std::ios::binary | (append ? std::ios::app : std::ios::trunc)) << text;
}

// One document per line with the line's text and key; holds the last line of each file back
// until a flush, like a multi-line parser.
class RecordingParser final : public Parser, public Flusher, public AccessCounters {
 public:
  explicit RecordingParser(std::string name) : name(std::move(name)) {}
  // Text beginning with "hold" is put aside wherever it stands in the file; other lines come out
  // at once.
  void Parse(const tail::Line& line, std::string_view, std::vector<telemetry::Doc>& out) override {
    telemetry::Doc d;
    d.Set("message", line.Text);
    d.Set("parser", name);
    d.Set("key", line.Key());
    if (line.Text.starts_with("hold")) {
      held.push_back(std::move(d));
      return;
    }
    out.push_back(std::move(d));
  }
  // Counts the call and leaves held documents alone, so a test can tell the flush of a poll from
  // the one at a stop.
  void Flush(std::string_view, std::vector<telemetry::Doc>&) override { flushes++; }
  void FlushPending(std::string_view, std::vector<telemetry::Doc>& out) override {
    // The documents are moved out, so the list has to be cleared afterwards or a second call would
    // emit the emptied ones again.
    for (auto& d : held) out.push_back(std::move(d));
    held.clear();
  }
  // Hands over the counts and resets them to zero, so a test that wants another health check to
  // see counts sets them anew.
  AccessCounts TakeCounts() override { return std::exchange(counts, AccessCounts{}); }

  std::string name;
  std::vector<telemetry::Doc> held;
  int flushes = 0;
  AccessCounts counts;
};

// Builds factories whose parsers carry the factory's name and arguments, which lets a test see
// from a document how its parser was chosen. With made set, the map points to the newest parser of
// each name. It is held by pointer, so it must outlive the use of the factories.
Parsers recordingParsers(std::map<std::string, std::shared_ptr<RecordingParser>>* made) {
  auto mk = [made](std::string name) {
    auto p = std::make_shared<RecordingParser>(name);
    if (made) (*made)[name] = p;
    return p;
  };
  Parsers p;
  p.access = [mk](std::string ds) { return mk("access:" + ds); };
  p.w3c = [mk](std::string ds) { return mk("w3c:" + ds); };
  p.nginxError = [mk] { return mk("nginxError"); };
  p.apacheError = [mk] { return mk("apacheError"); };
  p.mysqlError = [mk] { return mk("mysqlError"); };
  p.mysqlSlow = [mk] { return mk("mysqlSlow"); };
  p.mysqlGeneral = [mk] { return mk("mysqlGeneral"); };
  p.mariadbAudit = [mk] { return mk("mariadbAudit"); };
  p.postgres = [mk] { return mk("postgres"); };
  p.postgresCSV = [mk] { return mk("postgresCSV"); };
  p.mongo = [mk] { return mk("mongo"); };
  p.mongoAudit = [mk] { return mk("mongoAudit"); };
  p.mssqlErrorlog = [mk] { return mk("mssqlErrorlog"); };
  // The third argument is left out of the name, so the name shows the source and its format alone.
  p.generic = [mk](std::string name, std::string format, std::string) {
    return mk("generic:" + name + ":" + format);
  };
  // The wrapped parser is dropped and the recorder stands in its place, so documents show the
  // start expression and not the inner parser.
  p.multiline = [mk](std::shared_ptr<Parser>, std::string start) {
    return mk("multiline:" + start);
  };
  return p;
}

// Real statuses and the fake clock. Wine reports a file's modification time as its creation
// time, so there a growing file would look replaced at every poll: the Windows build pins the
// identity of real files.
class TestFiles final : public tail::Files {
 public:
  explicit TestFiles(FakePlatform& os) : os_(os) {}
  Result<platform::FileStatus> Status(const std::string& path) override {
    auto st = platform::StatFile(path);
#ifdef _WIN32
    if (st) st->Identity = 1;
#endif
    return st;
  }
  int64_t NowNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(os_.Now().time_since_epoch())
        .count();
  }

 private:
  FakePlatform& os_;
};

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Files written by the tests carry real modification times; starting the fake clock at the
    // real time keeps both on the same scale.
    os_.clock = std::chrono::system_clock::now();
    auto s = telemetry::LoadCheckpoints(dir_.File("state"));
    ASSERT_TRUE(s);
    store_ = std::move(*s);
    fs::create_directories(dir_.path() / "config");
    // These roots all lie inside the temporary directory, so servers installed on the machine that
    // runs the test don't show up in the results. The forward slash as separator lets one list of
    // expected patterns serve both builds.
    env_.systemDrive = dir_.File("C");
    env_.programFiles = dir_.File("C/Program Files");
    env_.programData = dir_.File("C/ProgramData");
    env_.sep = '/';
    env_.mariadbConfDir = dir_.File("no-mariadb");
  }
  // The environment is set after construction and therefore before the first Poll or Health, which
  // look for servers under its roots. Collectors made in the same test share store_ and files_.
  std::unique_ptr<Collector> collector(Parsers parsers) {
    auto c = std::make_unique<Collector>(
        *store_, [] { return std::string("dev-1"); }, dir_.File("config"), os_, std::move(parsers),
        files_);
    c->env = env_;
    return c;
  }
  // Polls and returns every document, checking the chunk limit.
  std::vector<telemetry::Doc> poll(Collector& c) {
    std::vector<telemetry::Doc> all;
    // The sink also checks that it isn't called with an empty batch: a poll with nothing to report
    // must not call it at all.
    c.Poll(CancelToken(), [&](std::vector<telemetry::Doc> docs) {
      EXPECT_LE(docs.size(), kChunk);
      EXPECT_FALSE(docs.empty());
      for (auto& d : docs) all.push_back(std::move(d));
      return Status();
    });
    return all;
  }
  std::string path(const std::string& rel) { return dir_.File("C/" + rel); }
  // A tree laid out like a Windows machine with every built-in server.
  void windowsTree() {
    // This line is there before the first poll, so it must not turn up in a document.
    put(path("nginx-1.24.0/logs/access.log"), "old\n");
    put(path("nginx-1.24.0/logs/error.log"), "");
    put(path("Apache24/logs/access.log"), "");
    put(path("inetpub/logs/LogFiles/W3SVC1/u_ex231201.log"), "");
    std::string ini = fixture("my-windows.ini");
    // The 5 is the length of @DIR@. The fixture must contain that marker, because replace throws
    // when find returns npos.
    ini.replace(ini.find("@DIR@"), 5, path("ProgramData/MySQL/MySQL Server 8.0/Data"));
    put(path("ProgramData/MySQL/MySQL Server 8.0/my.ini"), ini);
    put(path("ProgramData/MySQL/MySQL Server 8.0/Data/HOST.err"), "");
    put(path("Program Files/PostgreSQL/16/data/postgresql.conf"),
        fixture("postgresql-windows.conf"));
    put(path("Program Files/PostgreSQL/16/data/log/postgresql-2023-12-01.log"), "");
    std::string cfg = "systemLog:\n  destination: file\n  path: " +
                      path("Program Files/MongoDB/Server/7.0/log/mongod.log") + "\n";
    put(path("Program Files/MongoDB/Server/7.0/bin/mongod.cfg"), cfg);
    put(path("Program Files/Microsoft SQL Server/MSSQL16.MSSQLSERVER/MSSQL/Log/ERRORLOG"), "");
  }

  TempDir dir_;
  FakePlatform os_;
  // Keeps a reference to os_, so it has to stay declared below it.
  std::shared_ptr<TestFiles> files_ = std::make_shared<TestFiles>(os_);
  Env env_;
  std::unique_ptr<telemetry::Checkpoints> store_;
};

TEST_F(CollectorTest, DiscoversAWindowsLikeTreeInTableOrder) {
  windowsTree();
  auto c = collector(recordingParsers(nullptr));
  poll(*c);
  const std::string my = path("ProgramData/MySQL/MySQL Server 8.0/Data");
  const std::string pg = path("Program Files/PostgreSQL/16/data/log");
  // The list is compared whole, so order counts. Paths taken from a server's own configuration,
  // such as HOST.err, come before the general globs for that server. Patterns are listed even
  // where nothing matches: the tree has no xampp and no MariaDB.
  EXPECT_EQ(c->Patterns(),
            (std::vector<std::string>{
                path("nginx*/logs/*access*.log"),
                path("nginx*/logs/*error*.log"),
                path("Apache24/logs/access.log"),
                path("Apache24/logs/error.log"),
                path("xampp/apache/logs/access.log"),
                path("xampp/apache/logs/error.log"),
                path("inetpub/logs/LogFiles/W3SVC*/*.log"),
                my + "/HOST.err",
                my + "/HOST-slow.log",
                path("ProgramData/MySQL/MySQL Server */Data/*.err"),
                path("ProgramData/MySQL/MySQL Server */Data/*-slow.log"),
                path("ProgramData/MySQL/MySQL Server */Data/server_audit.log"),
                path("Program Files/MariaDB */data/*.err"),
                path("Program Files/MariaDB */data/*-slow.log"),
                path("Program Files/MariaDB */data/server_audit.log"),
                my + "/*.err",
                my + "/*-slow.log",
                my + "/server_audit.log",
                pg + "/*.log",
                pg + "/*.json",
                pg + "/*.csv",
                path("Program Files/PostgreSQL/*/data/log/*.log"),
                path("Program Files/PostgreSQL/*/data/log/*.csv"),
                path("Program Files/MongoDB/Server/7.0/log/mongod.log"),
                path("Program Files/MongoDB/Server/*/log/mongod.log"),
                path("Program Files/Microsoft SQL Server/MSSQL*.*/MSSQL/Log/ERRORLOG"),
            }));
  // Inspect checks of the installed servers: MySQL (not MariaDB), PostgreSQL, MongoDB; SQL Server
  // asks the event log only on Windows.
  std::vector<std::string> ids;
  // Appending + or - for the result lets one comparison cover the ids, their order and their
  // outcome.
  for (const auto& ch : c->Health(CancelToken())) ids.push_back(ch.ID + (ch.OK ? "+" : "-"));
  EXPECT_EQ(ids,
            (std::vector<std::string>{"mysql.slow_query_log+", "mysql.deadlock_logging-",
                                      "mysql.log_error_verbosity-", "postgresql.log_connections-",
                                      "postgresql.slow_statements-", "mongodb.log_file+"}));
}

TEST_F(CollectorTest, StreamsNewLinesOnceWithServiceTypeAndFlushesAtStop) {
  windowsTree();
  const std::string access = path("nginx-1.24.0/logs/access.log");
  // The custom source names the same file as the built-in nginx pattern, so two sources compete
  // for it. The odd capitals in the keys are accepted as well.
  put(dir_.File("config/sources.json"),
      R"({"Sources":[{"NAME":"shop","paths":[")" + jsonText(access) + R"("],"format":"plain"}]})");
  std::map<std::string, std::shared_ptr<RecordingParser>> made;
  auto c = collector(recordingParsers(&made));
  EXPECT_TRUE(poll(*c).empty());  // first sight: every file starts at its end
  put(access, "GET /a\nGET /b\nhold me\n", true);
  put(path("nginx-1.24.0/logs/error.log"), "boom\n", true);
  auto docs = poll(*c);
  // Four lines were appended, but "hold me" stays in its parser: two from the access log and one
  // from the error log remain.
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0].String("message"), "GET /a");
  EXPECT_EQ(docs[0].String("parser"), "access:tarn.nginx.access");  // nginx claims it first
  EXPECT_EQ(docs[0].String("service.type"), "nginx");
  EXPECT_EQ(docs[2].String("message"), "boom");
  EXPECT_EQ(made["access:tarn.nginx.access"]->flushes, 2);  // once per poll
  // Neither the lines already delivered nor the held one may come out of an ordinary poll.
  EXPECT_TRUE(poll(*c).empty());
  // At a clean stop the held record comes out, with its module.
  std::vector<telemetry::Doc> pending;
  c->FlushPending([&](std::vector<telemetry::Doc> d) {
    for (auto& x : d) pending.push_back(std::move(x));
    return Status();
  });
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].String("message"), "hold me");
  EXPECT_EQ(pending[0].String("service.type"), "nginx");
}

TEST_F(CollectorTest, DiscoveryEveryFiveMinutesKeepsPositions) {
  put(path("nginx-1/logs/access.log"), "");
  auto c = collector(recordingParsers(nullptr));
  poll(*c);
  const size_t before = c->Patterns().size();
  // A server configuration that names a log file appears: taken up at the next discovery only.
  put(path("ProgramData/MySQL/MySQL Server 8.0/my.ini"),
      "[mysqld]\nlog-error=" + path("db.err") + "\n");
  put(path("db.err"), "");
  put(path("nginx-1/logs/access.log"), "x\n", true);
  // One second short of the 300 s discovery interval: the new nginx line is still read, but the
  // pattern list stays as it was.
  os_.clock += std::chrono::seconds(299);
  EXPECT_EQ(poll(*c).size(), 1u);
  EXPECT_EQ(c->Patterns().size(), before);
  // Completes the 300 s, so this poll discovers again and reads in one go.
  os_.clock += std::chrono::seconds(1);
  put(path("nginx-1/logs/access.log"), "y\n", true);
  auto docs = poll(*c);
  EXPECT_EQ(c->Patterns().size(), before + 1);
  // Two nginx, four apache and one iis pattern take indexes 0 to 6, so the first MySQL pattern
  // lands at 7.
  EXPECT_EQ(c->Patterns()[7], path("db.err"));  // after nginx, apache and iis
  // The reused nginx tailer neither loses nor repeats a line.
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].String("message"), "y");
}

TEST_F(CollectorTest, LaggingAndAccessCounterChecks) {
  put(path("nginx-1/logs/access.log"), "");
  std::map<std::string, std::shared_ptr<RecordingParser>> made;
  auto c = collector(recordingParsers(&made));
  poll(*c);
  // Lines are 99 characters plus a newline, so the loop stops at the first multiple of 100 that
  // reaches kLaggingBytes, and the size divided by 100 is the number of documents.
  std::string big;
  while (big.size() < static_cast<size_t>(kLaggingBytes)) big += std::string(99, 'x') + "\n";
  put(path("nginx-1/logs/access.log"), big, true);
  auto docs = poll(*c);
  EXPECT_EQ(docs.size(), big.size() / 100);
  // Some lines parsed but none had a duration, which raises the request_time check. The 3 unparsed
  // lines don't raise log_format as long as others parsed.
  made["access:tarn.nginx.access"]->counts = {.lines = 10, .withDuration = 0, .unparsed = 3};
  auto checks = c->Health(CancelToken());
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].ID, "nginx.request_time");
  EXPECT_EQ(checks[0].Name, "nginx request duration");
  EXPECT_FALSE(checks[0].OK);
  EXPECT_EQ(checks[1].ID, "nginx.backlog");
  EXPECT_EQ(checks[1].Detail, "more than 8 MB per 30 s; events are delayed");
  // The next poll reads little: no backlog; only unparsed lines: the format check.
  poll(*c);
  // With no parsed line at all the log format is the problem to report, and request_time stays out
  // because there is nothing to judge it by.
  made["access:tarn.nginx.access"]->counts = {.lines = 0, .withDuration = 0, .unparsed = 3};
  checks = c->Health(CancelToken());
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].ID, "nginx.log_format");
}

// With the spool nearly full the files wait where they are: nothing is read (so nothing can be
// dropped), a little room reads a little, and once delivery made room the rest arrives, every line
// once.
TEST_F(CollectorTest, ReadsOnlyWhatFitsIntoTheSpool) {
  const std::string access = path("nginx-1/logs/access.log"),
                    error = path("nginx-1/logs/error.log");
  put(access, "");
  put(error, "");
  auto c = collector(recordingParsers(nullptr));
  // Captured by reference below, so changing it alters what the collector is told at its next
  // question. Starting at 0 makes the first poll find no room.
  int64_t room = 0;
  int rooms = 0;
  c->room = [&] {
    ++rooms;
    return room;
  };
  poll(*c);
  std::string lines;
  for (int i = 0; i < 20000; ++i) {  // 2 MB
    // Pads the number to 99 digits, so a line is 100 bytes and 20,000 lines are 2,000,000 bytes.
    // The number also makes each line unique, which the duplicate check needs.
    std::string n = std::to_string(i);
    lines += std::string(99 - n.size(), '0') + n + "\n";
  }
  put(access, lines, true);
  put(error, "e1\ne2\n", true);
  // The log was empty when first seen, so this is the position in front of all the lines just
  // written.
  const int64_t offset = tail::DecodePosition(store_->Get("tail:" + access))->offset;

  std::this_thread::sleep_for(kRoomRetry);  // the first poll found no room either
  rooms = 0;
  // A negative room, none, and one byte less than the smallest read needs: all three must leave
  // the files untouched.
  for (int64_t r : {int64_t{-5}, int64_t{0}, kSpoolBytesPerLogByte * kMinRead - 1}) {
    room = r;
    EXPECT_TRUE(poll(*c).empty()) << r;
    // This second poll comes before kRoomRetry has passed, so it must give up without calling
    // room.
    EXPECT_TRUE(poll(*c).empty()) << "not asked again at once";
    std::this_thread::sleep_for(kRoomRetry);
  }
  // Six polls but three questions, one for each value of r.
  EXPECT_EQ(rooms, 3);
  // The stored position must not move while nothing is read, or the waiting lines would be skipped
  // later.
  EXPECT_EQ(tail::DecodePosition(store_->Get("tail:" + access))->offset, offset);

  std::set<std::string> seen;
  // Adds documents to the set of lines seen so far; an insert that fails means a line was
  // delivered twice, even if in different polls.
  auto take = [&](const std::vector<telemetry::Doc>& docs) {
    for (const auto& d : docs) {
      std::string line = d.String("key") + " " + d.String("message");
      EXPECT_TRUE(seen.insert(line).second) << line;
    }
  };
  // Scaled by the spool cost of a log byte, this leaves room for 200,000 log bytes, which at 100
  // bytes a line is exactly 2,000 lines.
  room = kSpoolBytesPerLogByte * 200000;  // about 2,000 lines; the error log waits
  auto docs = poll(*c);
  EXPECT_EQ(docs.size(), 2000u);
  for (const auto& d : docs) EXPECT_EQ(d.String("service.type"), "nginx");
  // Numbering starts at 0, so the 2,000th line is 1999: 95 zeros and four digits make up the 99
  // characters.
  EXPECT_EQ(docs.back().String("message"), std::string(95, '0') + "1999");
  take(docs);
  room = INT64_MAX;
  take(poll(*c));
  // The 20,000 access lines and the two error lines, with none lost at the point where the first
  // read stopped.
  EXPECT_EQ(seen.size(), 20002u);
  EXPECT_TRUE(poll(*c).empty());
}

// A log of short lines: each document costs far more than its line, so the lines are counted too.
TEST_F(CollectorTest, ShortLinesAreCountedAgainstTheRoomByLine) {
  const std::string access = path("nginx-1/logs/access.log");
  put(access, "");
  auto c = collector(recordingParsers(nullptr));
  // Ample room at the first poll means there is no refusal, and so no kRoomRetry to wait out
  // before the next one.
  int64_t room = INT64_MAX;
  c->room = [&] { return room; };
  poll(*c);
  std::string lines;
  for (int i = 0; i < 30000; ++i) lines += std::to_string(i) + "\n";  // 170 KB
  put(access, lines, true);

  // Room for 2,500 lines at the fixed cost per line. The lines average under 6 bytes, so this cost
  // and not their length sets the limit, and the last one read is 2499.
  room = kSpoolBytesPerLine * 2500;  // by bytes alone every line would fit
  std::set<std::string> seen;
  auto docs = poll(*c);
  EXPECT_EQ(docs.size(), 2500u);
  for (const auto& d : docs) seen.insert(d.String("message"));
  EXPECT_EQ(docs.back().String("message"), "2499");
  room = INT64_MAX;
  for (const auto& d : poll(*c)) EXPECT_TRUE(seen.insert(d.String("message")).second);
  // The 2,500 lines of the first read and the 27,500 of the second add up with no gap and no
  // repeat.
  EXPECT_EQ(seen.size(), 30000u);
}

TEST_F(CollectorTest, WithoutParsersNothingIsTailed) {
  windowsTree();
  // With no parser factories the servers in the tree yield no patterns, and no position is stored
  // under a tail key.
  auto c = collector(Parsers{});
  poll(*c);
  EXPECT_TRUE(c->Patterns().empty());
  EXPECT_TRUE(store_->Keys("tail").empty());
}

TEST(LoadCustom, Messages) {
  TempDir dir;
  const std::string f = dir.File("sources.json");
  struct Case {
    std::string json, want;
  };
  // Wrong JSON types are reported by index, as in sources[0].name, since the name itself may be
  // unusable; later checks quote the name. The source with both a bad format and a bad multiline
  // shows that the format is checked first.
  const Case cases[] = {
      {R"({"sources":[{"name":"ok"},{"name":"Shop"}]})",
       f + ": source name \"Shop\" must be 1-40 characters a-z, 0-9 or _"},
      {R"({"sources":[{"name":"a","format":"regex","pattern":"(x"}]})",
       f + ": source \"a\": pattern: missing ): (x"},
      {R"({"sources":[{"name":"a","format":"regex","pattern":"x+"}]})",
       f + ": source \"a\": pattern needs named groups, e.g. (?P<message>.*)"},
      {R"({"sources":[{"name":"a","multiline":{"start":""}}]})",
       f + ": source \"a\": multiline.start must be a regular expression"},
      {R"({"sources":[{"name":"a","multiline":{"start":"[x"}}]})",
       f + ": source \"a\": multiline.start must be a regular expression"},
      {R"({"sources":[{"name":"a","format":"xml"}]})",
       f + ": source \"a\": unknown format \"xml\""},
      {R"({"sources":[{"name":"a","format":"xml","multiline":{"start":""}}]})",
       f + ": source \"a\": unknown format \"xml\""},
      {R"({"sources":[{"name":1}]})", f + ": sources[0].name must be a string"},
      {R"({"sources":[{"name":"a","paths":"x"}]})",
       f + ": sources[0].paths must be a list of strings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    put(f, c.json);
    auto got = LoadCustom(f);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
  put(f, "{not json");
  auto bad = LoadCustom(f);
  ASSERT_FALSE(bad);
  // The rest of the text comes from the JSON parser, so just the path in front is pinned.
  EXPECT_TRUE(bad.error().Message().starts_with(f + ": ")) << bad.error().Message();
  // One named group is enough even beside an unnamed one, and paths may be left out. The raw
  // string needs its own delimiter because the pattern ends in )", which would close a plain one.
  put(f, R"j({"SOURCES":[{"Name":"a_1","Paths":["x"],"Format":"regex","Pattern":"(?P<m>.*)(x)",
             "MultiLine":{"Start":"^\\d"}},{"name":"b","format":"combined"}]})j");
  auto ok = LoadCustom(f);
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].Paths, std::vector<std::string>{"x"});
  EXPECT_EQ((*ok)[0].MultilineStart, std::optional<std::string>("^\\d"));
  // A missing file means that no custom sources are configured, which is a success with an empty
  // list.
  EXPECT_TRUE(LoadCustom(dir.File("missing.json"))->empty());
}

TEST_F(CollectorTest, CustomSourcesHealthAndIdentity) {
  // Kept as one string because the last check compares the failure text, which starts with this
  // path.
  const std::string cfg = platform::JoinPath(dir_.File("config"), "sources.json");
  const std::string logs = dir_.File("custom");
  const std::string logsJSON = jsonText(logs);
  std::map<std::string, std::shared_ptr<RecordingParser>> made;
  auto c = collector(recordingParsers(&made));
  put(cfg, R"({"sources":[{"name":"shop","paths":[")" + logsJSON +
               R"j(/*.log"],"format":"regex","pattern":"(?P<a>x)"}]})j");
  // The custom directory doesn't exist yet; the source is valid all the same, and the missing
  // match is reported as a check of its own.
  poll(*c);
  auto checks = c->Health(CancelToken());
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].ID, "custom.sources");
  EXPECT_TRUE(checks[0].OK);
  EXPECT_EQ(checks[1].ID, "custom.shop");
  EXPECT_EQ(checks[1].Detail, "no file matches the configured paths");
  // A file appears: the next discovery makes the check pass silently.
  put(logs + "/a.log", "");
  os_.clock += std::chrono::seconds(300);
  poll(*c);
  checks = c->Health(CancelToken());
  // Just the custom.sources check is left: custom.shop is listed while its paths match nothing and
  // vanishes once a file is found.
  ASSERT_EQ(checks.size(), 1u);
  // A changed pattern alone keeps the parser built before; a changed format builds a new one.
  put(cfg, R"({"sources":[{"name":"shop","paths":[")" + logsJSON +
               R"j(/*.log"],"format":"regex","pattern":"(?P<b>y)"}]})j");
  put(logs + "/a.log", "line\n", true);
  os_.clock += std::chrono::seconds(300);
  // Discovery with the changed configuration and the read of the new line happen in the same poll,
  // so the change must not cost the line.
  auto docs = poll(*c);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].String("parser"), "generic:shop:regex");
  EXPECT_EQ(docs[0].String("service.type"), "shop");
  // One bad source disables every custom source.
  put(cfg, R"({"sources":[{"name":"shop","paths":[")" + logsJSON + R"(/*.log"]},{"name":"Bad"}]})");
  put(logs + "/a.log", "more\n", true);
  os_.clock += std::chrono::seconds(300);
  // The shop source itself is valid and its file has grown, yet it isn't read while another entry
  // in the file is wrong.
  EXPECT_TRUE(poll(*c).empty());
  checks = c->Health(CancelToken());
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_FALSE(checks[0].OK);
  EXPECT_EQ(checks[0].Detail, cfg + ": source name \"Bad\" must be 1-40 characters a-z, 0-9 or _");
}

TEST_F(CollectorTest, WatchDocumentsFromTasklist) {
  // The Windows flavour makes the process list come from tasklist instead of /proc, on either
  // build.
  os_.flavor = platform::PathFlavor::kWindows;
  // An empty log is enough for nginx to be found, and thus watched; it adds no log documents to
  // the counts below.
  put(path("nginx-1/logs/access.log"), "");
  std::string tasklist = fixture("tasklist.csv");
  // Captures tasklist by reference, so assigning to that variable later changes which processes
  // appear to run.
  os_.tool_handler = [&](const platform::ToolRun& run) -> Result<platform::ToolOutput> {
    EXPECT_EQ(run.argv, (std::vector<std::string>{"tasklist", "/fo", "csv", "/nh"}));
    EXPECT_EQ(run.limit, std::chrono::seconds(30));
    return platform::ToolOutput{tasklist, 0};
  };
  auto c = collector(recordingParsers(nullptr));
  const auto t0 = os_.clock;
  auto docs = poll(*c);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].String("event.dataset"), "tarn.service.watch");
  EXPECT_EQ(docs[0].String("tarn.watch.name"), "nginx");
  EXPECT_EQ(*docs[0].Get("tarn.watch.running"), telemetry::Value(true));
  EXPECT_EQ(*docs[0].Get("tarn.watch.processes"), telemetry::Value(2));
  const int64_t s0 =
      std::chrono::duration_cast<std::chrono::seconds>(t0.time_since_epoch()).count();
  // The time of the last sighting is stored as text in whole Unix seconds, which lets the 7 days
  // be counted across restarts.
  EXPECT_EQ(store_->Get("watch:nginx"), std::to_string(s0));
  // Within the minute: nothing; then every minute. The key is refreshed at most hourly.
  os_.clock += std::chrono::seconds(30);
  EXPECT_TRUE(poll(*c).empty());
  // 30 and 30 make the full 60 s since the first watch document.
  os_.clock += std::chrono::seconds(30);
  EXPECT_EQ(poll(*c).size(), 1u);
  EXPECT_EQ(store_->Get("watch:nginx"), std::to_string(s0));
  // Stopped: reported as not running for 7 days after the last sighting, then quiet.
  tasklist = "\"mysqld.exe\",\"1\",\"Services\",\"0\",\"1 K\"\r\n";
  // Exactly 7 days, 7 times 86,400 s, after the stored sighting. The limit is inclusive, so nginx
  // is still reported.
  os_.clock = t0 + std::chrono::seconds(604800);
  docs = poll(*c);
  // The running mysqld.exe gives no document, since the tree holds no MySQL; the single one is
  // about nginx.
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(*docs[0].Get("tarn.watch.running"), telemetry::Value(false));
  EXPECT_EQ(*docs[0].Get("tarn.watch.processes"), telemetry::Value(0));
  // 61 s after the previous watch document, so it is the 7-day limit and not the one-minute
  // interval that keeps this poll quiet.
  os_.clock = t0 + std::chrono::seconds(604801 + 60);
  EXPECT_TRUE(poll(*c).empty());
  // A ragged record: no watch documents that minute.
  tasklist = fixture("tasklist.csv") + "\"nginx.exe\",\"1\"\r\n";
  // Two nginx processes are in the fixture's list again, but the short record makes the whole list
  // unusable, so no state is guessed from part of it.
  os_.clock += std::chrono::seconds(60);
  EXPECT_TRUE(poll(*c).empty());
}

TEST(ProcessNames, CSVAndProc) {
  auto recs = ParseCSV(fixture("tasklist.csv"));
  ASSERT_TRUE(recs) << recs.error().Message();
  ASSERT_EQ(recs->size(), 5u);
  // Inside a quoted field a comma is plain text and a doubled quote stands for one quote.
  EXPECT_EQ((*recs)[4][0], "My, \"quoted\" app.exe");
  // Records must have the same number of fields, and a quote that is opened must be closed.
  EXPECT_FALSE(ParseCSV("a,b\nc\n"));
  EXPECT_FALSE(ParseCSV("\"a,b\n"));
#ifndef _WIN32
  FakePlatform os;  // POSIX flavour: /proc
  auto names = ProcessNames(os, CancelToken());
  ASSERT_TRUE(names) << names.error().Message();
  // The test's own process is the one entry sure to be in /proc, so the binary has to be called
  // applogs_test.
  EXPECT_GE((*names)["applogs_test"], 1);
#endif
}

TEST_F(CollectorTest, SqlServerAuditCheckAsksTheEventLog) {
  os_.flavor = platform::PathFlavor::kWindows;
  put(path("Program Files/Microsoft SQL Server/MSSQL16.MSSQLSERVER/MSSQL/Log/ERRORLOG"), "");
  struct Case {
    Result<platform::ToolOutput> answer;
    bool ok;
  };
  // The check passes only if wevtutil exits with 0 and prints an event. Blank output, a status of
  // 5 despite an event, and a timeout all count as not OK.
  const Case cases[] = {
      {platform::ToolOutput{"Event[0]:\r\n  Log Name: Application\r\n  Event ID: 33205\r\n", 0},
       true},
      {platform::ToolOutput{"\r\n", 0}, false},
      {platform::ToolOutput{"Event[0]: x", 5}, false},
      {Fail(Error("wevtutil: timed out after 30 s")), false},
  };
  for (const Case& cs : cases) {
    os_.tool_handler = [&](const platform::ToolRun& run) -> Result<platform::ToolOutput> {
      // Other tools are answered as not found, so the comparison below sees wevtutil calls alone.
      if (run.argv[0] != "wevtutil") return Fail(errc::kNotFound, "no");
      // One event is proof enough: /rd:true starts at the newest and /c:1 stops after the first.
      EXPECT_EQ(run.argv, (std::vector<std::string>{"wevtutil", "qe", "Application",
                                                    "/q:*[System[(EventID=33205)]]", "/c:1",
                                                    "/rd:true", "/f:text"}));
      EXPECT_EQ(run.limit, std::chrono::seconds(30));
      return cs.answer;
    };
    // A new collector for each case, and Health without a poll before it, so Health has to find
    // the SQL Server log by itself.
    auto c = collector(recordingParsers(nullptr));
    auto checks = c->Health(CancelToken());
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].ID, "mssql.audit");
    EXPECT_EQ(checks[0].OK, cs.ok);
  }
}

}  // namespace
}  // namespace tarn::applogs
