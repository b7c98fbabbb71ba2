// Per-line cost of every log parser beside its floor, over generated corpora of 10,000 realistic
// lines each. Each BM_<Parser> has a BM_<Parser>_Floor measured over the same lines in the same
// run: one match of the format's expression with its groups, one JSON decode, or the document
// alone (newDoc and the same fields from prepared values). The JSON parsers also run as
// BM_<Parser>_Tree, reading through the decoded tree as they did before the stream. Where a
// parser cannot come near its goal, BM_<Parser>_Doc measures its document alone (newDoc with the
// event id and the fields the format requires, from prepared values, placed in order as cheaply as
// the helpers allow): what no parsing change can remove. Run on one core:
//   taskset -c 1 build/bench/parsers_bench --benchmark_min_time=0.3
#include <benchmark/benchmark.h>

#include <re2/re2.h>

#include <string>
#include <vector>

#include "applogs/generic_parsers.h"
#include "applogs/mongo_parsers.h"
#include "applogs/mssql_parser.h"
#include "applogs/multiline.h"
#include "applogs/mysql_parsers.h"
#include "applogs/parser_helpers.h"
#include "applogs/postgres_parsers.h"
#include "applogs/times.h"
#include "applogs/web_parsers.h"

namespace tarn::applogs {
namespace {

// The count is not a multiple of six, so the slow-log corpus holds 1,666 whole entries and then
// the first four lines of another. The multi-line corpus splits into 1,000 start lines and 9,000
// continuation lines.
constexpr int kLines = 10000;
constexpr std::string_view kDevice = "0f3c1a2b-device";
constexpr std::string_view kPath = "C:\\ProgramData\\MySQL\\MySQL Server 8.0\\Data\\host.log";

std::string ip(int i) {
  return "10." + std::to_string(i % 7) + "." + std::to_string(i % 251) + "." +
         std::to_string(1 + i % 250);
}
// Pads to two digits, so 7 gives "07" and 42 stays "42". Meant for 0 to 99: larger values come out
// with all their digits and would break the fixed-width time stamps.
std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

using Corpus = std::vector<std::string>;

template <typename Make>
Corpus corpus(Make make) {
  // The index is the only thing passed to make, and the makers use no clock or random source, so a
  // corpus has the same text in each run.
  Corpus c;
  c.reserve(kLines);
  for (int i = 0; i < kLines; ++i) c.push_back(make(i));
  return c;
}

// Runs `parse(line, out)` over the corpus, one line per iteration, after one untimed pass: a
// running agent's heap and per-thread caches are warm, and without the pass whichever benchmark
// comes first in a process pays for growing them.
template <typename ParseFn>
void runLines(benchmark::State& state, ParseFn parse, const Corpus& c) {
  // One vector serves both passes. Clearing it keeps its capacity, so its own growth stays out of
  // the timing unless a call adds more than four documents.
  std::vector<telemetry::Doc> out;
  out.reserve(4);
  size_t i = 0;
  // The byte offset of the line in an imagined file. It moves on by the text plus one for the
  // newline, so a 99-byte line advances it by 100. It keeps growing when the corpus starts over,
  // so later rounds look like more of the same file and not like a reread.
  int64_t off = 0;
  for (const std::string& text : c) {
    parse(tail::Line{kPath, text, "1700000000-77", off}, out);
    out.clear();
    off += static_cast<int64_t>(text.size()) + 1;
  }
  for (auto _ : state) {
    const std::string& text = c[i];
    parse(tail::Line{kPath, text, "1700000000-77", off}, out);
    benchmark::DoNotOptimize(out.data());
    // Inside the timed part on purpose: destroying the documents is part of what a line costs.
    out.clear();
    off += static_cast<int64_t>(text.size()) + 1;
    // Wraps by comparison, which is cheaper in a timed loop than a division for the remainder.
    if (++i == c.size()) i = 0;
  }
  // One iteration is one line, so the reported items per second are lines per second.
  state.SetItemsProcessed(state.iterations());
}

void runParser(benchmark::State& state, Parser& p, const Corpus& c) {
  // The same parser object sees the untimed pass and then the timed one, so whatever it remembers
  // between lines carries over. BM_W3C relies on this by feeding the column names before it calls
  // here.
  runLines(
      state, [&](const tail::Line& l, auto& out) { p.Parse(l, kDevice, out); }, c);
}

// The same through a JSON parser's reading of the decoded tree (ParseWithTree), beside Parse's
// stream of members in the same run.
template <typename P>
void runTree(benchmark::State& state, P& p, const Corpus& c) {
  // P has to be the concrete parser type with a ParseWithTree that takes the same arguments as
  // Parse. Going through runLines gives both readings the same warm-up, offsets and clearing, so
  // their difference is the reading itself.
  runLines(
      state, [&](const tail::Line& l, auto& out) { p.ParseWithTree(l, kDevice, out); }, c);
}

// One match of `pattern` with `groups` groups over the corpus.
void runMatch(benchmark::State& state, std::string_view pattern, int groups, const Corpus& c) {
  // Compiled before the loop, so the floor holds matching alone. The loop does not look at the
  // result, so a pattern and its corpus must be kept in step by hand: a line that fails to match
  // would be timed as well.
  auto re = fixedExpression(pattern);
  // Slot 0 receives the whole match and the groups follow, so four groups need five slots.
  std::vector<re2::StringPiece> m(static_cast<size_t>(groups + 1));
  size_t i = 0;
  for (auto _ : state) {
    const std::string& t = c[i];
    // UNANCHORED leaves the anchoring to the pattern's own ^. RE2 does more work the more groups
    // are asked for, so the count should be the number a parser would need.
    benchmark::DoNotOptimize(
        re->Match(t, 0, t.size(), RE2::UNANCHORED, m.data(), groups + 1));
    if (++i == c.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void runJson(benchmark::State& state, const Corpus& c) {
  size_t i = 0;
  for (auto _ : state) {
    // The decoded value lives for one iteration, so building the tree and freeing it are both in
    // the floor.
    Json j = decodeJson(c[i]);
    benchmark::DoNotOptimize(j);
    if (++i == c.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- corpora ----

const Corpus& mariadbError() {
  static const Corpus c = corpus([](int i) {
    return "2026-12-15  9:" + two(i / 60 % 60) + ":" + two(i % 60) + " " +
           std::to_string(i % 90) + " [Warning] Access denied for user 'app'@'" + ip(i) +
           "' (using password: YES)";
  });
  return c;
}
const Corpus& mysql8Error() {
  // Both optional brackets of kMySQLCurrent, the MY- code and the subsystem, are present here, so
  // all six of its groups take part in the match.
  static const Corpus c = corpus([](int i) {
    return "2026-12-15T09:05:" + two(i % 60) + ".123456Z " + std::to_string(i % 90) +
           " [Warning] [MY-010055] [Server] IP address '" + ip(i) +
           "' could not be resolved: Name or service not known";
  });
  return c;
}
const Corpus& general() {
  // The two leading tabs leave the time column empty. BM_MySQLGeneral_Floor cuts its column out
  // from position 2, so their number must not change.
  static const Corpus c = corpus([](int i) {
    return "\t\t    " + std::to_string(i % 500) + " Query\tSELECT id, name, price FROM items WHERE id = " +
           std::to_string(i);
  });
  return c;
}
// MariaDB slow entries: six lines each (the second did not change, so no "# Time:").
const Corpus& slow() {
  static const Corpus c = corpus([](int i) -> std::string {
    int e = i / 6;
    switch (i % 6) {
      case 0: return "# User@Host: app[app] @  [" + ip(e) + "]";
      case 1: return "# Thread_id: " + std::to_string(e) + "  Schema: shop  QC_hit: No";
      case 2: return "# Query_time: 0.000621  Lock_time: 0.000216  Rows_sent: 1  Rows_examined: " + std::to_string(e % 999);
      case 3: return "# Rows_affected: 0  Bytes_sent: 118";
      case 4: return "SET timestamp=" + std::to_string(1797377188 + e) + ";";
      default: return "SELECT a,b FROM items WHERE a = " + std::to_string(e) + ";";
    }
  });
  return c;
}
const Corpus& audit() {
  // The comma in "a,b" lies inside the quoted statement, so a plain split at commas would cut that
  // field in two. One line in ten ends in 1146 instead of 0, which brings the non-zero result code
  // into the mix.
  static const Corpus c = corpus([](int i) {
    return "20261215 09:05:" + two(i % 60) + ",db1,app," + ip(i) + "," + std::to_string(i) + "," +
           std::to_string(i * 3) + ",QUERY,shop,'SELECT a,b FROM items WHERE a = " +
           std::to_string(i) + "'," + (i % 10 ? "0" : "1146");
  });
  return c;
}
const Corpus& pgText() {
  // The user and database stand between the process id and the level. That is the loose third
  // group of kPGLine, which must stop before LOG.
  static const Corpus c = corpus([](int i) {
    return "2026-12-15 09:05:" + two(i % 60) + ".123 UTC [" + std::to_string(2000 + i % 900) +
           "] app@shop LOG:  duration: " + std::to_string(i % 97) + ".117 ms  statement: select * from items where id = " +
           std::to_string(i);
  });
  return c;
}
const Corpus& pgJson() {
  // The parenthesis before each closing quote ends the raw string and is not part of the line.
  // Inside it the backslashes around nosuch are real characters, so the decoder has escapes to
  // undo in the message.
  static const Corpus c = corpus([](int i) {
    return R"({"timestamp":"2026-12-15 09:05:)" + two(i % 60) +
           R"(.523 UTC","user":"app","dbname":"shop","pid":)" + std::to_string(24794 + i % 50) +
           R"(,"remote_host":")" + ip(i) +
           R"(","remote_port":35814,"session_id":"6b21ccbd.60da","line_num":7,"ps":"SELECT","session_start":"2026-12-15 23:26:53 UTC","vxid":"3/9","txid":0,"error_severity":"ERROR","state_code":"42P01","message":"relation \"nosuch\" does not exist","statement":"select * from nosuch","cursor_position":15,"application_name":"psql","backend_type":"client backend","query_id":0})";
  });
  return c;
}
const Corpus& pgCsv() {
  // Doubled quotes inside a quoted field stand for one quote, so the message has to be unescaped.
  // The runs of commas are empty columns: removing one would shift the statement and all that
  // follows it. Address and port share a single column here, unlike in pgJson.
  static const Corpus c = corpus([](int i) {
    return "2026-12-15 09:05:" + two(i % 60) + ".523 UTC,\"app\",\"shop\"," +
           std::to_string(24794 + i % 50) + ",\"" + ip(i) +
           ":35814\",6b21ccbd.60da,7,\"SELECT\",2026-12-15 23:26:53 UTC,3/9,0,ERROR,42P01,"
           "\"relation \"\"nosuch\"\" does not exist\",,,,,,\"select * from nosuch\",15,,"
           "\"psql\",\"client backend\",,0";
  });
  return c;
}
std::string agent(int i) {
  // Gives 30 different strings, Chrome/100.0 to Chrome/129.0, repeating every 30 lines.
  return "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
         std::to_string(100 + i % 30) + ".0 Safari/537.36";
}
const Corpus& nginxAccess() {
  // Lines whose index is divisible by nine (0, 9, 18) are 404s, the others 200. The line ends in a
  // decimal from 0.100 to 0.999, which the optional last group of kAccess picks up.
  static const Corpus c = corpus([](int i) {
    return ip(i) + " - - [15/Dec/2026:09:05:" + two(i % 60) + " +0100] \"GET /shop/items/" +
           std::to_string(i) + "?page=2 HTTP/1.1\" " + (i % 9 ? "200" : "404") + " " +
           std::to_string(512 + i) + " \"https://shop.example/\" \"" + agent(i) + "\" 0." +
           std::to_string(100 + i % 900);
  });
  return c;
}
const Corpus& apacheAccess() {
  // Differs from the nginx corpus in having a user name, a constant status and a whole number from
  // 300 to 9299 at the end.
  static const Corpus c = corpus([](int i) {
    return ip(i) + " - alice [15/Dec/2026:09:05:" + two(i % 60) + " +0100] \"GET /shop/items/" +
           std::to_string(i) + "?page=2 HTTP/1.1\" 200 " + std::to_string(512 + i) +
           " \"https://shop.example/\" \"" + agent(i) + "\" " + std::to_string(300 + i % 9000);
  });
  return c;
}
const Corpus& nginxError() {
  // The client, server, request and host parts trail the message as plain text. kNginxError leaves
  // them all in its last group, so the floor does not include taking them apart.
  static const Corpus c = corpus([](int i) {
    return "2026/12/15 09:05:" + two(i % 60) + " [error] 31880#31880: *" + std::to_string(i) +
           " open() \"/srv/www/missing" + std::to_string(i) +
           "\" failed (2: No such file or directory), client: " + ip(i) +
           ", server: shop, request: \"GET /missing HTTP/1.1\", host: \"shop.example\"";
  });
  return c;
}
const Corpus& apacheError() {
  // Carries the optional parts that kApacheError allows for: a module before the level, a thread
  // id, and a client with its port.
  static const Corpus c = corpus([](int i) {
    return "[Tue Dec 15 09:05:" + two(i % 60) + ".808982 2026] [core:info] [pid 32394:tid 32425] [client " +
           ip(i) + ":59990] AH00128: File does not exist: /srv/www/missing" + std::to_string(i);
  });
  return c;
}
const Corpus& w3c() {
  // The 20 values must stay in the order of kW3CFields, since a data line carries no names. Blanks
  // inside the user agent are written as plus signs so that splitting at spaces still works, and a
  // lone "-" holds the place of the missing user name.
  static const Corpus c = corpus([](int i) {
    return "2026-12-15 09:05:" + two(i % 60) + " W3SVC1 10.0.0.2 GET /shop/items/" +
           std::to_string(i) + " page=2 443 - " + ip(i) +
           " HTTP/1.1 Mozilla/5.0+(Windows+NT+10.0;+Win64;+x64) https://shop.example/ shop.example 200 0 0 " +
           std::to_string(512 + i) + " 420 " + std::to_string(i % 300);
  });
  return c;
}
// The header line that names the columns of w3c(). BM_W3C parses it ahead of the data, so a column
// added to one must be added to the other.
constexpr std::string_view kW3CFields =
    "#Fields: date time s-sitename s-ip cs-method cs-uri-stem cs-uri-query s-port cs-username "
    "c-ip cs-version cs(User-Agent) cs(Referer) cs-host sc-status sc-substatus sc-win32-status "
    "sc-bytes cs-bytes time-taken";
const Corpus& syslog() {
  // This stamp has no year, the first of the two time shapes that kSyslog accepts.
  static const Corpus c = corpus([](int i) {
    return "Dec 15 09:05:" + two(i % 60) + " db1 app[" + std::to_string(1000 + i % 800) +
           "]: order " + std::to_string(i) + " shipped to customer " + std::to_string(i * 7);
  });
  return c;
}
constexpr std::string_view kCustomRegex =
    R"(^(?P<timestamp>\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}) (?P<level>\w+) \[(?P<thread>[^\]]+)\] (?P<message>.*))";
const Corpus& regexLines() {
  static const Corpus c = corpus([](int i) {
    return "2026-12-15 09:05:" + two(i % 60) + ",123 INFO [worker-" + std::to_string(i % 16) +
           "] processed batch " + std::to_string(i) + " in 12 ms";
  });
  return c;
}
const Corpus& jsonLines() {
  // Mixes strings, whole and fractional numbers, a boolean and a nested object, so the decoder
  // meets several kinds of value in a line.
  static const Corpus c = corpus([](int i) {
    return R"({"time":"2026-12-15T09:05:)" + two(i % 60) + R"(Z","level":"info","msg":"processed batch )" +
           std::to_string(i) + R"(","batch":)" + std::to_string(i) +
           R"(,"ms":12.5,"ok":true,"worker":{"id":)" + std::to_string(i % 16) + R"(,"host":"db1"}})";
  });
  return c;
}
const Corpus& mongo() {
  // The uneven blanks after the commas are part of the line, so the reader has to skip white
  // space. The time and the uuid sit in wrapper objects, one and two levels deep.
  static const Corpus c = corpus([](int i) {
    return R"({"t":{"$date":"2026-12-15T09:05:)" + two(i % 60) +
           R"(.123+00:00"},"s":"I",  "c":"NETWORK",  "id":22943,   "ctx":"listener","msg":"Connection accepted","attr":{"remote":")" +
           ip(i) + R"(:51234","uuid":{"uuid":{"$uuid":"6f1b2c3d-0000-4000-8000-000000000001"}},"connectionId":)" +
           std::to_string(i) + R"(,"connectionCount":12}})";
  });
  return c;
}
const Corpus& mongoAudit() {
  // One line in five has result 18, the others 0. The parentheses around that choice are needed
  // because + binds tighter than ?: in C++.
  static const Corpus c = corpus([](int i) {
    return R"({ "atype" : "authenticate", "ts" : { "$date" : "2026-12-15T09:05:)" + two(i % 60) +
           R"(.123+00:00" }, "local" : { "ip" : "127.0.0.1", "port" : 27017 }, "remote" : { "ip" : ")" +
           ip(i) + R"(", "port" : 51234 }, "users" : [ { "user" : "app", "db" : "admin" } ], "roles" : [], "param" : { "user" : "app", "db" : "admin", "mechanism" : "SCRAM-SHA-256" }, "result" : )" +
           (i % 5 ? "0" : "18") + " }";
  });
  return c;
}
// Builds what is left when UTF-16LE text is cut at the newline byte 0x0A. The zero byte that
// completes the newline falls to the next piece, so every piece but the first starts with a stray
// zero, while the first starts with the byte order mark. "A" becomes 00 41 00 0D 00, or FF FE 41
// 00 0D 00 as the first piece. Only ASCII input is widened correctly, because each char gets a
// zero high byte.
std::string utf16Piece(const std::string& s, bool first) {
  std::string out = first ? std::string("\xFF\xFE") : std::string(1, '\0');
  for (char ch : s) {
    out.push_back(ch);
    out.push_back('\0');
  }
  // The explicit length is needed: without it the string would end at the zero and lose half of
  // the carriage return.
  out += std::string("\r\0", 2);
  return out;
}
const Corpus& mssqlText() {
  // The plain text behind mssql(). The floor matches it directly, while the parser gets the UTF-16
  // pieces.
  static const Corpus c = corpus([](int i) {
    return "2026-12-15 09:05:" + two(i % 60) +
           ".45 Logon       Login failed for user 'sa'. Reason: Password did not match that for "
           "the login provided. [CLIENT: " + ip(i) + "]";
  });
  return c;
}
const Corpus& mssql() {
  static const Corpus c = [] {
    Corpus out;
    // Only index 0 gets the byte order mark, so the parser meets it again whenever runLines wraps
    // around.
    for (size_t i = 0; i < mssqlText().size(); ++i) out.push_back(utf16Piece(mssqlText()[i], i == 0));
    return out;
  }();
  return c;
}
// Stack traces: a start line, then nine continuation lines.
const Corpus& multilineLines() {
  // Index 0 has to stay a start line, because BM_Multiline opens its records with it. The
  // benchmarks recognise continuation lines by their leading space.
  static const Corpus c = corpus([](int i) {
    if (i % 10 == 0) return "2026-12-15 09:05:" + two(i % 60) + ",123 ERROR boom " + std::to_string(i);
    return "    at com.example.shop.Orders.process(Orders.java:" + std::to_string(i % 400) + ")";
  });
  return c;
}

// ---- expressions as the parsers hold them ----

constexpr std::string_view kMySQLCurrent =
    R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:\d{2})) (\d+) \[(\w+)\] (?:\[(MY-\d+)\] )?(?:\[(\w+)\] )?(.*)$)";
// Four groups: time, thread, level and message. Unlike the newer form it has no T between date and
// time.
constexpr std::string_view kMySQLOlder =
    R"(^(\d{4}-\d{2}-\d{2}\s+\d{1,2}:\d{2}:\d{2}) (\d+) \[(\w+)\] (.*)$)";
// Applied to the column alone, not to the whole line: "    42 Query" gives 42 and Query.
constexpr std::string_view kGeneralColumn = R"(^\s*(\d+)\s+([A-Za-z].*)$)";
// The third group is lazy and may not contain a colon, so it grows only until a known level word
// with its colon follows. For "] app@shop LOG:  duration" it takes " app@shop", leading blank
// included, and the level is LOG.
constexpr std::string_view kPGLine =
    R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(?:\.\d+)? \S+) \[(\d+)\]:?([^:]*?)\s*\b(DEBUG[1-5]?|INFO|NOTICE|WARNING|ERROR|LOG|FATAL|PANIC|DETAIL|HINT|STATEMENT|CONTEXT|QUERY|LOCATION):\s+(.*)$)";
// The re delimiter is needed because the pattern itself contains a parenthesis followed by a
// quote, which would end a plain raw string. Quoted fields step over backslash pairs, so an
// escaped quote does not close them.
constexpr std::string_view kAccess =
    R"re(^(?:(\S+):(\d+) )?(\S+) \S+ (\S+) \[([^\]]+)\] "((?:[^"\\]|\\.)*)" (\d{3}) (\d+|-)(?: "((?:[^"\\]|\\.)*)" "((?:[^"\\]|\\.)*)")?(?:\s+(\S+))?)re";
// The number after # and the one after * are matched but not captured, which leaves four groups.
constexpr std::string_view kNginxError =
    R"(^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) \[(\w+)\] (\d+)#\d+: (?:\*\d+ )?(.*)$)";
// The module, thread id and client may be absent. "[core:info]" gives core and info, while
// "[info]" gives an unset module and info.
constexpr std::string_view kApacheError =
    R"(^\[([^\]]+)\] \[(?:([^:\]]+):)?(\w+)\] \[pid (\d+)(?::tid \d+)?\](?: \[client ([^\]]+)\])? (.*)$)";
// The process id is optional: "app[1042]: " gives app and 1042, while "app: " leaves the fourth
// group unset.
constexpr std::string_view kSyslog =
    R"(^(\w{3}\s+\d+\s+\d\d:\d\d:\d\d|\d{4}-\d{2}-\d{2}T\S+)\s+(\S+)\s+([^:\[\s]+)(?:\[(\d+)\])?:\s?(.*)$)";
constexpr std::string_view kMSSQL = R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{2}) (\S+)\s+(.*)$)";
// Decides where a record begins, both for the wrapper in BM_Multiline and for its floor.
constexpr std::string_view kStart = R"(^\d{4}-)";

// ---- MySQL / MariaDB ----

void BM_MySQLError_MariaDB(benchmark::State& s) {
  MySQLErrorParser p;
  runParser(s, p, mariadbError());
}
// The number passed to runMatch is the pattern's count of capturing groups and has to follow any
// change to the pattern.
void BM_MySQLError_MariaDB_Floor(benchmark::State& s) { runMatch(s, kMySQLOlder, 4, mariadbError()); }
void BM_MySQLError_MySQL8(benchmark::State& s) {
  MySQLErrorParser p;
  runParser(s, p, mysql8Error());
}
void BM_MySQLError_MySQL8_Floor(benchmark::State& s) { runMatch(s, kMySQLCurrent, 6, mysql8Error()); }
void BM_MySQLGeneral(benchmark::State& s) {
  MySQLGeneralParser p;
  runParser(s, p, general());
}
void BM_MySQLGeneral_Floor(benchmark::State& s) {
  // The column expression over the column that holds the thread id.
  Corpus cols;
  // Skips the two tabs and stops before the next one. In "\t\t    42 Query\tSELECT" that tab is at
  // 14, so 12 characters from position 2 remain: "    42 Query".
  for (const auto& l : general()) cols.push_back(l.substr(2, l.find('\t', 2) - 2));
  runMatch(s, kGeneralColumn, 2, cols);
}
// The documents alone, as the parsers make them for these corpora, from prepared values.
template <typename Fill>
void runDoc(benchmark::State& s, const Corpus& c, std::string_view dataset, Fill fill) {
  size_t i = 0;
  int64_t off = 0;
  // Read once for all documents, so neither the clock nor the parsing of a time stamp is counted.
  const SysNanos t = Now();
  for (auto _ : s) {
    const std::string& text = c[i];
    tail::Line line{kPath, text, "1700000000-77", off};
    telemetry::Doc doc = newDoc(dataset, line, kDevice, t);
    // fill also receives the corpus line, for documents that store the original text. The others
    // ignore it and use constants.
    fill(doc.root(), text);
    benchmark::DoNotOptimize(doc);
    off += static_cast<int64_t>(text.size()) + 1;
    if (++i == c.size()) i = 0;
  }
  s.SetItemsProcessed(s.iterations());
}
void BM_MySQLError_MariaDB_Doc(benchmark::State& s) {
  // The values are the same whatever the line, so nothing is extracted here. Only the offset and
  // text handed to newDoc change from one document to the next.
  runDoc(s, mariadbError(), "tarn.mysql.error", [](telemetry::Object& root, std::string_view) {
    addMember(root, "log", "level", "warning");
    addMember(root, "message", "Access denied for user 'app'@'10.0.1.2' (using password: YES)");
    addMember(root, "mysql", "thread_id", int64_t{12});
  });
}
void BM_MySQLGeneral_Doc(benchmark::State& s) {
  runDoc(s, general(), "tarn.mysql.general", [](telemetry::Object& root, std::string_view) {
    telemetry::SetPath(telemetry::ChildObject(root, "event"), "action", "query");
    addMember(root, "message", "SELECT id, name, price FROM items WHERE id = 4242");
    addMember(root, "mysql", "thread_id", int64_t{42});
  });
}
// Per entry (six lines): the items are entries.
void BM_MySQLSlow(benchmark::State& s) {
  MySQLSlowParser p;
  runParser(s, p, slow());
  // Replaces the count that runParser has just set. An iteration is still one line, so 6,000
  // iterations are reported as 1,000 entries.
  s.SetItemsProcessed(s.iterations() / 6);
}
void BM_MySQLSlow_Floor(benchmark::State& s) {
  auto setTs = fixedExpression(R"(^SET timestamp=(\d+);)");
  auto userHost = fixedExpression(R"(^# User@Host: (\S*?)\[[^\]]*\] @ (\S*) \[([^\]]*)\])");
  auto stats = fixedExpression(
      R"(Query_time: ([\d.]+)\s+Lock_time: ([\d.]+)\s+Rows_sent: (\d+)\s+Rows_examined: (\d+))");
  const Corpus& c = slow();
  // Sized for the largest of the three expressions, stats, with the whole match and four groups.
  re2::StringPiece m[5];
  size_t i = 0;
  for (auto _ : s) {
    const std::string& t = c[i];
    // Comment lines are tried against both expressions that can apply to them, and the rest
    // against the SET timestamp one only.
    if (t[0] == '#') {
      benchmark::DoNotOptimize(userHost->Match(t, 0, t.size(), RE2::UNANCHORED, m, 4));
      benchmark::DoNotOptimize(stats->Match(t, 0, t.size(), RE2::UNANCHORED, m, 5));
    } else {
      benchmark::DoNotOptimize(setTs->Match(t, 0, t.size(), RE2::UNANCHORED, m, 2));
    }
    if (++i == c.size()) i = 0;
  }
  s.SetItemsProcessed(s.iterations() / 6);
}
void BM_MariaDBAudit(benchmark::State& s) {
  MariaDBAuditParser p;
  runParser(s, p, audit());
}
void BM_MariaDBAudit_Floor(benchmark::State& s) {
  // The document alone: newDoc and the same fields from prepared values.
  SysNanos t = Now();
  std::string object = "SELECT a,b FROM items WHERE a = 42";
  size_t i = 0;
  for (auto _ : s) {
    // The factor 120 stands in for a line length, so that the offset differs from line to line
    // without adding up real sizes.
    tail::Line line{kPath, audit()[i], "1700000000-77", static_cast<int64_t>(i) * 120};
    telemetry::Doc doc = newDoc("tarn.mariadb.audit", line, kDevice, t);
    doc.Set("user.name", "app");
    doc.Set("source.address", "10.0.0.5");
    doc.Set("source.ip", "10.0.0.5");
    // Both ids are set as text, not as numbers, and a string costs differently from an integer.
    // The types here matter as much as the values.
    doc.Set("mariadb.audit.connection_id", "4242");
    doc.Set("mariadb.audit.query_id", "12726");
    doc.Set("event.action", "query");
    doc.Set("mariadb.audit.database", "shop");
    doc.Set("mariadb.audit.object", object);
    doc.Set("message", object);
    doc.Set("event.outcome", "success");
    benchmark::DoNotOptimize(doc);
    if (++i == audit().size()) i = 0;
  }
  s.SetItemsProcessed(s.iterations());
}

// ---- PostgreSQL ----

void BM_PostgresText(benchmark::State& s) {
  PostgresParser p;
  runParser(s, p, pgText());
}
void BM_PostgresText_Floor(benchmark::State& s) { runMatch(s, kPGLine, 5, pgText()); }
void BM_PostgresJSON(benchmark::State& s) {
  // The same parser class takes the text and the JSON form. Only the CSV form has a class of its
  // own.
  PostgresParser p;
  runParser(s, p, pgJson());
}
void BM_PostgresJSON_Floor(benchmark::State& s) { runJson(s, pgJson()); }
void BM_PostgresJSON_Tree(benchmark::State& s) {
  PostgresParser p;
  runTree(s, p, pgJson());
}
void BM_PostgresCSV(benchmark::State& s) {
  PostgresCSVParser p;
  runParser(s, p, pgCsv());
}
void BM_PostgresCSV_Floor(benchmark::State& s) {
  SysNanos t = Now();
  size_t i = 0;
  for (auto _ : s) {
    tail::Line line{kPath, pgCsv()[i], "1700000000-77", static_cast<int64_t>(i) * 300};
    telemetry::Doc doc = newDoc("tarn.postgresql.log", line, kDevice, t);
    // The quotes are already single here, so undoing the doubled ones counts as the parser's work
    // and not as part of the floor.
    doc.Set("message", "relation \"nosuch\" does not exist");
    doc.Set("log.level", "error");
    doc.Set("error.code", "42P01");
    doc.Set("user.name", "app");
    doc.Set("postgresql.database", "shop");
    doc.Set("postgresql.application_name", "psql");
    doc.Set("postgresql.backend_type", "client backend");
    doc.Set("postgresql.statement", "select * from nosuch");
    doc.Set("process.pid", int64_t{24794});
    doc.Set("source.ip", "10.0.0.5");
    benchmark::DoNotOptimize(doc);
    if (++i == pgCsv().size()) i = 0;
  }
  s.SetItemsProcessed(s.iterations());
}

// ---- web servers ----

void BM_AccessNginx(benchmark::State& s) {
  // One class serves both web servers and is told only the dataset name, so the two floors share
  // kAccess as well.
  AccessParser p("tarn.nginx.access");
  runParser(s, p, nginxAccess());
}
void BM_AccessNginx_Floor(benchmark::State& s) { runMatch(s, kAccess, 11, nginxAccess()); }
void BM_AccessApache(benchmark::State& s) {
  AccessParser p("tarn.apache.access");
  runParser(s, p, apacheAccess());
}
void BM_AccessApache_Floor(benchmark::State& s) { runMatch(s, kAccess, 11, apacheAccess()); }
void BM_NginxError(benchmark::State& s) {
  NginxErrorParser p;
  runParser(s, p, nginxError());
}
void BM_NginxError_Floor(benchmark::State& s) { runMatch(s, kNginxError, 4, nginxError()); }
void BM_ApacheError(benchmark::State& s) {
  ApacheErrorParser p;
  runParser(s, p, apacheError());
}
void BM_ApacheError_Floor(benchmark::State& s) { runMatch(s, kApacheError, 6, apacheError()); }
void BM_W3C(benchmark::State& s) {
  W3CParser p("tarn.iis.access");
  std::vector<telemetry::Doc> out;
  // Must come before the data and go to the same parser object, which learns the column order from
  // it. It happens outside the timed loop.
  p.Parse(tail::Line{kPath, kW3CFields, "1700000000-77", 0}, kDevice, out);
  runParser(s, p, w3c());
}
void BM_W3C_Floor(benchmark::State& s) {
  SysNanos t = Now();
  size_t i = 0;
  for (auto _ : s) {
    tail::Line line{kPath, w3c()[i], "1700000000-77", static_cast<int64_t>(i) * 250};
    telemetry::Doc doc = newDoc("tarn.iis.access", line, kDevice, t);
    doc.Set("message", line.Text);
    doc.Set("source.ip", "10.0.0.5");
    doc.Set("http.request.method", "GET");
    // The original address is the path and the query joined by "?", so one request fills three
    // fields.
    doc.Set("url.original", "/shop/items/42?page=2");
    doc.Set("url.path", "/shop/items/42");
    doc.Set("url.query", "page=2");
    doc.Set("http.response.status_code", int64_t{200});
    doc.Set("event.category", telemetry::StringList{"web"});
    doc.Set("event.outcome", "success");
    // Equals 15 ms expressed in nanoseconds.
    doc.Set("event.duration", int64_t{15000000});
    doc.Set("http.response.bytes", int64_t{554});
    doc.Set("http.request.bytes", int64_t{420});
    // Written with blanks, whereas the corpus line has plus signs in their place. The conversion
    // is therefore not in the floor.
    doc.Set("user_agent.original", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
    doc.Set("http.request.referrer", "https://shop.example/");
    doc.Set("url.domain", "shop.example");
    doc.Set("server.ip", "10.0.0.2");
    doc.Set("server.port", int64_t{443});
    doc.Set("iis.access.sub_status", "0");
    doc.Set("iis.access.win32_status", "0");
    doc.Set("iis.access.site_name", "W3SVC1");
    doc.Set("http.version", "1.1");
    benchmark::DoNotOptimize(doc);
    if (++i == w3c().size()) i = 0;
  }
  s.SetItemsProcessed(s.iterations());
}

// ---- custom formats and multi-line ----

void BM_GenericSyslog(benchmark::State& s) {
  auto p = GenericParser::New("app", "syslog");
  // The first * opens the result of New and the second follows the pointer inside it. Nothing
  // checks for failure, so the format given above has to be one that New accepts.
  runParser(s, **p, syslog());
}
void BM_GenericSyslog_Floor(benchmark::State& s) { runMatch(s, kSyslog, 5, syslog()); }
void BM_GenericRegex(benchmark::State& s) {
  auto p = GenericParser::New("app", "regex", kCustomRegex);
  runParser(s, **p, regexLines());
}
void BM_GenericRegex_Floor(benchmark::State& s) {
  RE2 re(re2::StringPiece(kCustomRegex.data(), kCustomRegex.size()), RE2::Quiet);
  // The whole match plus the four named groups of kCustomRegex.
  re2::StringPiece m[5];
  size_t i = 0;
  for (auto _ : s) {
    const std::string& t = regexLines()[i];
    benchmark::DoNotOptimize(re.Match(t, 0, t.size(), RE2::UNANCHORED, m, 5));
    if (++i == regexLines().size()) i = 0;
  }
  s.SetItemsProcessed(s.iterations());
}
void BM_GenericRegex_Doc(benchmark::State& s) {
  runDoc(s, regexLines(), "tarn.custom.app", [](telemetry::Object& root, std::string_view text) {
    addMember(root, "message", "processed batch 4242 in 12 ms");
    // Stores the real corpus line, so the copy has a realistic length. The remaining fields are
    // constants.
    addMember(telemetry::ChildObject(root, "event"), "original", text);
    addMember(root, "log", "level", "info");
    telemetry::SetPath(root, "custom.app.thread", "worker-7");
  });
}
void BM_GenericJSON(benchmark::State& s) {
  auto p = GenericParser::New("app", "json");
  runParser(s, **p, jsonLines());
}
void BM_GenericJSON_Floor(benchmark::State& s) { runJson(s, jsonLines()); }
void BM_GenericJSON_Tree(benchmark::State& s) {
  auto p = GenericParser::New("app", "json");
  runTree(s, **p, jsonLines());
}
// Continuation lines only: the wrapper appends each to its pending record.
void BM_Multiline(benchmark::State& s) {
  // The wrapper decides by kStart which lines belong together and hands the records to the inner
  // parser.
  auto p = MultilineParser::New(kStart, *GenericParser::New("app", ""));
  Corpus cont;
  for (const auto& l : multilineLines()) {
    // Keeps 9,000 of the 10,000 lines.
    if (l[0] == ' ') cont.push_back(l);
  }
  std::vector<telemetry::Doc> out;
  (*p)->Parse(tail::Line{kPath, multilineLines()[0], "f", 0}, kDevice, out);
  // i walks the continuation lines, while n counts those added since the last start line.
  size_t i = 0, n = 0;
  for (auto _ : s) {
    (*p)->Parse(tail::Line{kPath, cont[i], "f", 1}, kDevice, out);
    if (++i == cont.size()) i = 0;
    // Start a fresh record now and then so the pending one stays small (outside the timing).
    if (++n == 400) {
      // At most 55 bytes a line, 400 lines keep the pending record near 22 KB. Without a fresh
      // start it would grow for as long as the benchmark runs.
      s.PauseTiming();
      out.clear();
      (*p)->Parse(tail::Line{kPath, multilineLines()[0], "f", 0}, kDevice, out);
      // Drops whatever the start line brought out, so no finished record is left to be carried
      // into the timed part.
      out.clear();
      n = 0;
      s.ResumeTiming();
    }
  }
  s.SetItemsProcessed(s.iterations());
}
void BM_Multiline_Floor(benchmark::State& s) {
  Corpus cont;
  for (const auto& l : multilineLines()) {
    if (l[0] == ' ') cont.push_back(l);
  }
  RE2 re(re2::StringPiece(kStart.data(), kStart.size()), RE2::Quiet);
  size_t i = 0;
  for (auto _ : s) {
    // The expected outcome is no match: the line starts with a blank, so ^\d fails at the first
    // character. That is the least work needed to tell that a line continues a record.
    benchmark::DoNotOptimize(RE2::PartialMatch(cont[i], re));
    if (++i == cont.size()) i = 0;
  }
  s.SetItemsProcessed(s.iterations());
}

// ---- MongoDB and SQL Server ----

void BM_Mongo(benchmark::State& s) {
  MongoParser p;
  runParser(s, p, mongo());
}
void BM_Mongo_Floor(benchmark::State& s) { runJson(s, mongo()); }
void BM_Mongo_Tree(benchmark::State& s) {
  MongoParser p;
  runTree(s, p, mongo());
}
void BM_MongoAudit(benchmark::State& s) {
  MongoAuditParser p;
  runParser(s, p, mongoAudit());
}
void BM_MongoAudit_Floor(benchmark::State& s) { runJson(s, mongoAudit()); }
void BM_MongoAudit_Tree(benchmark::State& s) {
  MongoAuditParser p;
  runTree(s, p, mongoAudit());
}
void BM_MSSQL(benchmark::State& s) {
  MSSQLErrorlogParser p;
  runParser(s, p, mssql());
}
// Runs over the plain text, so the parser's time above this floor includes turning UTF-16 into
// text.
void BM_MSSQL_Floor(benchmark::State& s) { runMatch(s, kMSSQL, 3, mssqlText()); }

}  // namespace

// Registration order is the order of the run, which puts a parser right next to the floor it is
// compared with. A benchmark that is not listed here does not run.
BENCHMARK(BM_MySQLError_MariaDB);
BENCHMARK(BM_MySQLError_MariaDB_Floor);
BENCHMARK(BM_MySQLError_MariaDB_Doc);
BENCHMARK(BM_MySQLError_MySQL8);
BENCHMARK(BM_MySQLError_MySQL8_Floor);
BENCHMARK(BM_MySQLGeneral);
BENCHMARK(BM_MySQLGeneral_Floor);
BENCHMARK(BM_MySQLGeneral_Doc);
BENCHMARK(BM_MySQLSlow);
BENCHMARK(BM_MySQLSlow_Floor);
BENCHMARK(BM_MariaDBAudit);
BENCHMARK(BM_MariaDBAudit_Floor);
BENCHMARK(BM_PostgresText);
BENCHMARK(BM_PostgresText_Floor);
BENCHMARK(BM_PostgresJSON);
BENCHMARK(BM_PostgresJSON_Floor);
BENCHMARK(BM_PostgresJSON_Tree);
BENCHMARK(BM_PostgresCSV);
BENCHMARK(BM_PostgresCSV_Floor);
BENCHMARK(BM_AccessNginx);
BENCHMARK(BM_AccessNginx_Floor);
BENCHMARK(BM_AccessApache);
BENCHMARK(BM_AccessApache_Floor);
BENCHMARK(BM_NginxError);
BENCHMARK(BM_NginxError_Floor);
BENCHMARK(BM_ApacheError);
BENCHMARK(BM_ApacheError_Floor);
BENCHMARK(BM_W3C);
BENCHMARK(BM_W3C_Floor);
BENCHMARK(BM_GenericSyslog);
BENCHMARK(BM_GenericSyslog_Floor);
BENCHMARK(BM_GenericRegex);
BENCHMARK(BM_GenericRegex_Floor);
BENCHMARK(BM_GenericRegex_Doc);
BENCHMARK(BM_GenericJSON);
BENCHMARK(BM_GenericJSON_Floor);
BENCHMARK(BM_GenericJSON_Tree);
BENCHMARK(BM_Multiline);
BENCHMARK(BM_Multiline_Floor);
BENCHMARK(BM_Mongo);
BENCHMARK(BM_Mongo_Floor);
BENCHMARK(BM_Mongo_Tree);
BENCHMARK(BM_MongoAudit);
BENCHMARK(BM_MongoAudit_Floor);
BENCHMARK(BM_MongoAudit_Tree);
BENCHMARK(BM_MSSQL);
BENCHMARK(BM_MSSQL_Floor);

}  // namespace tarn::applogs

// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
