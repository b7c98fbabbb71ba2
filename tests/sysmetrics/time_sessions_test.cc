/*
 * Takes clock synchronisation and logged-on users from raw input to finished documents. The
 * parsers are fed tool output directly; the document functions then run against a fake platform
 * that answers tool calls from a handler and records each call, so the command line and time limit
 * can be checked. The handler and the Windows flavor must be set before the call under test. For
 * utmp, records are built byte by byte, written to a temporary directory and read back with a
 * scripted check for live processes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "platform/console_text.h"
#include "platform/files.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "sysmetrics/sessions.h"
#include "sysmetrics/time_sync.h"

namespace tarn::sysmetrics {
namespace {

using telemetry::Value;
using ::testing::ElementsAre;

const auto kNow = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 20000);

// Turns a missing path into an empty Value, so absence can be compared with EXPECT_EQ like any
// other result.
Value at(const telemetry::Doc& d, std::string_view path) {
  const Value* v = d.Get(path);
  return v ? *v : Value();
}

// ---- w32tm ----

constexpr std::string_view kW32tm =
    "Leap Indicator: 0(no warning)\r\n"
    "Stratum: 1 (primary reference - syncd by radio clock)\r\n"
    "Precision: -23 (119.209ns per tick)\r\n"
    "Root Delay: 0.0000000s\r\n"
    "Root Dispersion: 10.0000000s\r\n"
    "ReferenceId: 0x4C4F434C (source name:  \"LOCL\")\r\n"
    "Last Successful Sync Time: 1/2/2024 9:00:00 AM\r\n"
    "Source: Local CMOS Clock\r\n"
    "Poll Interval: 6 (64s)\r\n"
    "\r\n"
    "Phase Offset: -0.0012345s\r\n"
    "ClockRate: 0.0156250s\r\n"
    "State Machine: 2 (Sync)\r\n"
    "Time Source Flags: 0 (None)\r\n"
    "Server Role: 0 (None)\r\n";

// Synced has three outcomes: state 2 is true, states 0 and 1 are false, and no state line leaves
// it unset. An offset line that is present but unreadable gives 0.0, while a missing one gives no
// offset.
TEST(ParseW32tm, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<bool> synced;
    std::optional<double> offset;
    std::string source;
  };
  // The full example also contains "source name:" and "Time Source Flags:", neither of which may
  // be taken for the Source line. Labels are matched in English only, so the localised text yields
  // nothing, even though its state number is 2.
  const Case cases[] = {
      {"example", std::string(kW32tm), true, -0.0012345, "Local CMOS Clock"},
      {"unset", "State Machine: 0 (Unset)\r\n", false, std::nullopt, ""},
      {"hold", "State Machine: 1 (Hold)\n", false, std::nullopt, ""},
      {"no state machine", "Phase Offset: 0.5s\r\nSource: time.windows.com,0x9\r\n", std::nullopt,
       0.5, "time.windows.com,0x9"},
      {"plus sign", "Phase Offset: +0.25s\r\n", std::nullopt, 0.25, ""},
      {"offset that does not parse", "Phase Offset: 1.2.3s\r\n", std::nullopt, 0.0, ""},
      {"localised",
       "Quelle: Local CMOS Clock\r\nPhasenabweichung: 0.1s\r\nZustandsautomat: 2 (Sync)\r\n",
       std::nullopt, std::nullopt, ""},
      {"empty", "", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimeSync t = parseW32tm(c.text);
    EXPECT_EQ(t.Synced, c.synced);
    EXPECT_EQ(t.OffsetSeconds, c.offset);
    EXPECT_EQ(t.TimeSource, c.source);
  }
}

// Differs from the C function of the same name, which would return 1.2 for "1.2.3" and infinity
// for "inf". Here the whole trimmed text has to be a finite number, otherwise the result is 0.
TEST(Atof, TrimsAndTakesAPlusSign) {
  EXPECT_EQ(atof(" +0.25 "), 0.25);
  EXPECT_EQ(atof("-1.5\r\n"), -1.5);
  EXPECT_EQ(atof("1.2.3"), 0);
  EXPECT_EQ(atof("inf"), 0);
  EXPECT_EQ(atof(""), 0);
}

TEST(TimeDoc, WithAndWithoutEachField) {
  // The negative offset shows that the sign is kept in one field and dropped in the other.
  telemetry::Doc full = Doc(TimeSync{true, -0.5, "ntp.example"}, kNow);
  EXPECT_EQ(full.String("event.dataset"), "tarn.system.time");
  EXPECT_EQ(at(full, "tarn.time.synced"), Value(true));
  EXPECT_EQ(at(full, "tarn.time.offset_seconds"), Value(-0.5));
  EXPECT_EQ(at(full, "tarn.time.offset_abs_seconds"), Value(0.5));
  EXPECT_EQ(at(full, "tarn.time.source"), Value("ntp.example"));
  telemetry::Doc empty = Doc(TimeSync{}, kNow);
  // With nothing known, the whole "tarn" object is missing, not just its individual fields.
  EXPECT_EQ(empty.Get("tarn"), nullptr);
}

TEST(ClockSynced, FromTheKernelClockState) {
  constexpr int64_t unsync = platform::kClockStatusUnsync;
  // The cases vary the clock state, the unsync flag and the error bound. A bound of 16'000'000 is
  // enough to report false although the flag is clear, and a negative state means unknown, which
  // is not the same as false.
  EXPECT_EQ(ClockSynced(0, 0x2001, 50'000), true);
  EXPECT_EQ(ClockSynced(5, 0x2001 | unsync, 50'000), false);
  EXPECT_EQ(ClockSynced(0, 0x2001, 16'000'000), false);
  EXPECT_EQ(ClockSynced(-1, 0, 0), std::nullopt);
}

TEST(ReadTimeSync, RunsW32tmWithItsLimit) {
  testing::FakePlatform os;
  // Selects the w32tm route; the handler then stands in for the tool whatever system the test runs
  // on.
  os.flavor = platform::PathFlavor::kWindows;
  os.tool_handler = [](const platform::ToolRun&) -> Result<platform::ToolOutput> {
    return platform::ToolOutput{std::string(kW32tm), 0};
  };
  platform::HostStats host;
  auto doc = TimeSyncDoc(os, host, kNow, {});
  ASSERT_TRUE(doc);
  EXPECT_EQ(at(*doc, "tarn.time.synced"), Value(true));
  // Checked before the second call, since the fake keeps adding to this list.
  ASSERT_EQ(os.tool_runs.size(), 1u);
  EXPECT_THAT(os.tool_runs[0].argv, ElementsAre("w32tm", "/query", "/status", "/verbose"));
  EXPECT_EQ(os.tool_runs[0].limit, std::chrono::seconds(15));

  // The time service not running: the document still goes out, with no time fields.
  os.tool_handler = [](const platform::ToolRun&) -> Result<platform::ToolOutput> {
    // Exit code 1 and text without a known label: the run itself succeeded, so this is not an
    // error, but there is nothing to parse.
    return platform::ToolOutput{"The following error occurred: not started.\r\n", 1};
  };
  doc = TimeSyncDoc(os, host, kNow, {});
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Get("tarn"), nullptr);
}

// ---- quser ----

size_t chars(const std::string& s) {
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes (binary 10xxxxxx).
  // "j\xC3\xB6rg" is 5 bytes long but counts as 4.
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}
// Pads by characters so that a name with an umlaut still ends at the right column. A longer text
// is not cut and would shift the columns after it.
std::string padRight(std::string s, size_t width) {
  size_t n = chars(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}
// One line in quser's layout: marker, user name to column 23, session name to column 42, the
// ID right-aligned in two columns, then state, idle time and logon time.
std::string row(char marker, const std::string& user, const std::string& session,
                const std::string& id, const std::string& rest) {
  // A one-digit ID gets a leading space, so "1" and "12" both end in the same column.
  std::string idCol = id.size() < 2 ? " " + id : id;
  // One marker, 22 for the user and 19 for the session put the ID at column 42, right below "ID"
  // in both headers. Changing a width here means changing the headers as well.
  return std::string(1, marker) + padRight(user, 22) + padRight(session, 19) + idCol + "  " + rest +
         "\r\n";
}
const std::string kHeaderEn =
    " USERNAME              SESSIONNAME        ID  STATE   IDLE TIME  LOGON TIME\r\n";
const std::string kHeaderDe =
    " BENUTZERNAME          SITZUNGSNAME       ID  STATUS  LEERLAUF   ANMELDEZEIT\r\n";

// Empty fields stay visible between the bars: "carol||" is a user with neither terminal nor remote
// host.
std::vector<std::string> describe(const std::vector<Session>& ss) {
  std::vector<std::string> out;
  for (const Session& s : ss) out.push_back(s.User + "|" + s.Terminal + "|" + s.RemoteHost);
  return out;
}

// Covers both ways of reading a line: by column when it lines up with the header, and by splitting
// at spaces when it does not. The leading ">" is never part of the user name.
TEST(ParseQuser, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;  // user|terminal|remote
  };
  // Columns are what keep "Jane Doe" whole when her session name is blank; splitting would make
  // "Doe" the terminal. In the condensed form "carol 3 Disc" has a number in second place, so it
  // is the ID and the terminal stays empty. The remote mark needs the full "rdp-tcp" prefix in
  // either case, and an error line without an ID gives no session.
  const Case cases[] = {
      {"english",
       kHeaderEn +
           row('>', "administrator", "console", "1", "Active      none   1/2/2024 9:00 AM") +
           row(' ', "bob", "rdp-tcp#3", "2", "Active          .  1/2/2024 10:00 AM") +
           row(' ', "carol", "", "3", "Disc            5  1/2/2024 8:00 AM"),
       {"administrator|console|", "bob|rdp-tcp#3|rdp", "carol||"}},
      {"german",
       kHeaderDe + row('>', "j\xC3\xB6rg", "console", "1", "Aktiv    .  02.01.2024 09:00"),
       {"j\xC3\xB6rg|console|"}},
      {"same user twice",
       kHeaderEn + row(' ', "bob", "console", "1", "Active  none  1/2/2024 9:00 AM") +
           row(' ', "bob", "RDP-Tcp#0", "2", "Active  .  1/2/2024 9:05 AM"),
       {"bob|console|", "bob|RDP-Tcp#0|rdp"}},
      {"names with a space",
       kHeaderEn + row(' ', "John Smith", "rdp-tcp#3", "2", "Active  .  1/2/2024 9:00 AM") +
           row(' ', "Jane Doe", "", "5", "Disc  3  1/2/2024 8:00 AM"),
       {"John Smith|rdp-tcp#3|rdp", "Jane Doe||"}},
      {"header alone", kHeaderEn, {}},
      {"error line after the header",
       kHeaderEn + "Error [1722]: The RPC server is unavailable.\r\n",
       {}},
      {"misaligned line falls back to splitting",
       kHeaderEn + "bob rdp-tcp#3 2 Active . 1/2/2024 10:00 AM\r\n",
       {"bob|rdp-tcp#3|rdp"}},
      {"condensed lines",
       "USERNAME SESSIONNAME ID STATE IDLE TIME LOGON TIME\n"
       ">administrator console 1 Active none 1/2/2024 9:00 AM\n"
       "bob rdp-tcp#3 2 Active . 1/2/2024 10:00 AM\n"
       "carol 3 Disc 5 1/2/2024 8:00 AM\n",
       {"administrator|console|", "bob|rdp-tcp#3|rdp", "carol||"}},
      {"rdp-tc is too short",
       kHeaderEn + row(' ', "eve", "rdp-tc", "4", "Active . 1/2/2024"),
       {"eve|rdp-tc|"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(parseQuser(c.text)), c.want);
  }
}

TEST(UsersDoc, CountsAndSortedNames) {
  // Bob has two sessions but is one user, so 4 sessions give 3 unique names. A session is remote
  // when its third field is filled, which is true of two.
  telemetry::Doc d = UsersDoc({{"bob", "console", ""},
                               {"Zed", "rdp-tcp#1", "rdp"},
                               {"bob", "rdp-tcp#2", "rdp"},
                               {"alice", "", ""}},
                              kNow);
  EXPECT_EQ(d.String("event.dataset"), "tarn.system.users");
  EXPECT_EQ(at(d, "tarn.users.sessions"), Value(4));
  EXPECT_EQ(at(d, "tarn.users.unique"), Value(3));
  EXPECT_EQ(at(d, "tarn.users.remote_sessions"), Value(2));
  // Sorted by byte value, so the capital Z comes before the lower-case names.
  EXPECT_EQ(at(d, "tarn.users.names"), Value(telemetry::StringList{"Zed", "alice", "bob"}));
  telemetry::Doc none = UsersDoc({}, kNow);
  EXPECT_EQ(at(none, "tarn.users.sessions"), Value(0));
  EXPECT_EQ(at(none, "tarn.users.unique"), Value(0));
  // The counts are still sent as 0 when nobody is logged on, but the list of names is left out.
  EXPECT_EQ(at(none, "tarn.users.names"), Value());
}

TEST(ReadSessions, QuserRunsAndOutcomes) {
  struct Case {
    const char* name;
    Result<platform::ToolOutput> answer;
    std::optional<int64_t> sessions;  // none: no document
  };
  // The exit code does not decide the outcome: a table with code 1 is still counted, and a message
  // without a table means 0 sessions. Only a run that failed altogether gives no document, so
  // "nobody" and "unknown" stay apart.
  const Case cases[] = {
      {"table", platform::ToolOutput{kHeaderEn + row('>', "bob", "console", "1", "Active"), 0}, 1},
      {"exit 1 with a table (Local System)",
       platform::ToolOutput{kHeaderEn + row(' ', "bob", "console", "1", "Active"), 1}, 1},
      {"nobody logged on", platform::ToolOutput{"No User exists for *\r\n", 1}, 0},
      {"not found", Fail(errc::kNotFound, "quser: not found"), std::nullopt},
      {"timed out", Fail(errc::kTimedOut, "quser: timed out after 10 s"), std::nullopt},
      {"cancelled", Fail(errc::kCancelled, "quser: cancelled"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakePlatform os;
    os.flavor = platform::PathFlavor::kWindows;
    os.tool_handler = [&](const platform::ToolRun&) { return c.answer; };
    platform::HostStats host;
    auto doc = UsersDocOf(os, host, kNow, {});
    // An ASSERT, because the block below reads c.sessions whenever a document exists.
    ASSERT_EQ(doc.has_value(), c.sessions.has_value());
    if (doc) {
      EXPECT_EQ(at(*doc, "tarn.users.sessions"), Value(*c.sessions));
    }
    // Holds for the failing cases too: a failed run is not tried again.
    ASSERT_EQ(os.tool_runs.size(), 1u);
    EXPECT_THAT(os.tool_runs[0].argv, ElementsAre("quser"));
    EXPECT_EQ(os.tool_runs[0].limit, std::chrono::seconds(10));
  }
}

#ifdef _WIN32
TEST(ConsoleText, DecodesAnOemCodePage) {
  // Byte 0x94 is the o with umlaut in code page 850 and takes two bytes in UTF-8. The escapes end
  // before the "r" because it is not a hex digit.
  EXPECT_EQ(platform::CodePageToUtf8("j\x94rg", 850), "j\xC3\xB6rg");
}
#endif

// ---- utmp ----

std::string utmpRecord(int16_t type, int32_t pid, std::string_view line, std::string_view user,
                       std::string_view host) {
  // Starts as all zero bytes, so shorter text is NUL-terminated and the parts not set here read as
  // zero.
  std::string r(kUtmpRecordSize, '\0');
  std::memcpy(r.data(), &type, sizeof type);
  std::memcpy(r.data() + 4, &pid, sizeof pid);
  // Clipping to the field width keeps long text out of the next field: line is 32 bytes at offset
  // 8, user 32 at 44, host 256 at 76. The numbers are copied in the byte order of the machine.
  std::memcpy(r.data() + 8, line.data(), std::min<size_t>(line.size(), 32));
  std::memcpy(r.data() + 44, user.data(), std::min<size_t>(user.size(), 32));
  std::memcpy(r.data() + 76, host.data(), std::min<size_t>(host.size(), 256));
  return r;
}

// Replaces the real process lookup, so the result does not depend on what is running: pids 100 to
// 199 exist and no others.
class LiveProcesses : public platform::HostStats {
 public:
  bool ProcessExists(int64_t pid) override { return pid >= 100 && pid < 200; }
};

TEST(Utmp, SessionsOfLiveUserProcesses) {
  const std::string longName(32, 'u');                            // fills its field without a NUL
  // Only type 7 with a live pid counts. The login prompt and the dead entry have live pids, so
  // their type alone excludes them, while pid 999 has the right type and fails only the process
  // check. The 100 bytes at the end are shorter than a record and are ignored.
  std::string bytes = utmpRecord(2, 0, "~", "reboot", "6.1.0") +  // boot
                      utmpRecord(6, 101, "tty2", "LOGIN", "") +   // login prompt
                      utmpRecord(8, 102, "pts/3", "", "") +       // dead
                      utmpRecord(7, 103, "tty1", "alice", "") +   // a live user
                      utmpRecord(7, 999, "pts/1", "mallory", "10.0.0.9") +  // stale pid
                      utmpRecord(7, 104, "pts/0", longName, "10.0.0.5") +
                      utmpRecord(7, 105, "tty7", "bob", ":0") +  // local display
                      std::string(100, '\x07');                  // torn tail
  testing::TempDir dir;
  ASSERT_TRUE(platform::WriteFile(dir.File("utmp"), bytes));
  LiveProcesses host;
  auto got = ReadUtmpSessions(dir.File("utmp"), host);
  ASSERT_TRUE(got);
  // The 32-character name must come back whole, without running on into the host field behind it.
  // The display ":0" is not a remote host, so bob's last part is empty.
  EXPECT_THAT(describe(*got),
              ElementsAre("alice|tty1|", longName + "|pts/0|10.0.0.5", "bob|tty7|"));

  // An unreadable file is an error, while an empty one is a valid answer with no sessions.
  EXPECT_FALSE(ReadUtmpSessions(dir.File("missing"), host));
  ASSERT_TRUE(platform::WriteFile(dir.File("empty"), ""));
  auto empty = ReadUtmpSessions(dir.File("empty"), host);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  testing::FakePlatform os;
  // The difference carries through to the document: a missing file produces none, instead of one
  // that claims 0 sessions.
  EXPECT_FALSE(UsersDocOf(os, host, kNow, {}, dir.File("missing")));
  auto doc = UsersDocOf(os, host, kNow, {}, dir.File("utmp"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(at(*doc, "tarn.users.remote_sessions"), Value(1));
  EXPECT_TRUE(os.runs.empty());
}

#ifndef _WIN32
TEST(Utmp, NativeProcessCheck) {
  platform::HostStats host;
  EXPECT_TRUE(host.ProcessExists(1));  // init: exists even when signalling it is refused
  // Pid 0 needs its own handling: to kill() it means the caller's process group, so a plain signal
  // test would succeed.
  EXPECT_FALSE(host.ProcessExists(0));
  EXPECT_FALSE(host.ProcessExists(4194304 + 7));  // above the kernel's highest pid
}
#endif

}  // namespace
}  // namespace tarn::sysmetrics
