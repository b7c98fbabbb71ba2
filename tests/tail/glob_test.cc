/*
 * Tests glob matching as pure text first, then glob expansion and file status against real files
 * in a temporary folder. MatchGlob takes its rules as an argument, so the Windows rules are tested
 * on any host. ExpandGlob takes none, so its Windows expectations are compiled just for that
 * platform.
 */
#include "platform/glob.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/file_status.h"
#include "support/temp_dir.h"

namespace tarn::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The second flag changes what a backslash in a pattern means: false makes it escape the next
// character, true makes it a separator equal to "/".
constexpr GlobRules kPosix{.caseInsensitive = false, .backslashSeparates = false};
constexpr GlobRules kWindows{.caseInsensitive = true, .backslashSeparates = true};

// Parent folders come first because ofstream does not create them and would fail silently. The
// temporary stream closes at the end of its statement, so the content is on file when the caller
// looks; binary mode keeps its size exact.
void touch(const fs::path& p, std::string_view content = "") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

TEST(MatchGlob, Table) {
  struct Case {
    std::string_view pattern, path;
    GlobRules rules;
    bool want;
  };
  // A pattern must cover the whole path, so "*.log" refuses "x.logold". "*" may match nothing, as
  // before "access" in "access.log". Ignoring case applies to ranges too: [A-C] accepts "b".
  const Case cases[] = {
      {"/var/log/*.log", "/var/log/a.log", kPosix, true},
      {"/var/log/*.log", "/var/log/sub/a.log", kPosix, false},  // "*" never crosses "/"
      {"/var/log/?.log", "/var/log/ab.log", kPosix, false},
      {"/var/log/?.log", "/var/log/\xC3\xA9.log", kPosix, true},  // "?" is one character
      {"/var/log/[a-c]x.log", "/var/log/bx.log", kPosix, true},
      {"/var/log/[^a-c]x.log", "/var/log/bx.log", kPosix, false},
      {"/var/log/[!a-c]x.log", "/var/log/dx.log", kPosix, true},
      {"/var/log/*.log", "/var/log/A.LOG", kPosix, false},
      {"/var/lo\\g/x", "/var/log/x", kPosix, true},  // escape on POSIX
      {"/srv/nginx*/logs/*access*.log", "/srv/nginx-1.24.0/logs/access.log", kPosix, true},
      {"C:\\nginx*\\logs\\*.log", "C:\\NGINX-1.24.0\\Logs\\Error.LOG", kWindows, true},
      {"C:\\nginx*\\logs\\*.log", "C:/nginx-1.24.0/logs/error.log", kWindows, true},
      {"C:/inetpub/logs/LogFiles/W3SVC*/*.log", "c:\\inetpub\\logs\\logfiles\\w3svc1\\u_ex1.log",
       kWindows, true},
      {"C:\\x\\*.log", "C:\\x\\sub\\a.log", kWindows, false},  // nor "\" on Windows
      {"C:\\Program Files\\Microsoft SQL "
       "Server\\MSSQL*.*\\MSSQL\\Log\\ERRORLOG",
       "C:\\Program Files\\Microsoft SQL "
       "Server\\MSSQL16.MSSQLSERVER\\MSSQL\\Log\\ERRORLOG",
       kWindows, true},
      {"C:\\x\\[A-C].log", "C:\\x\\b.log", kWindows, true},
      {"*.log", "x.logold", kWindows, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.path));
    auto got = MatchGlob(c.pattern, c.path, c.rules);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // An unclosed class, an empty class and a trailing escape are errors, not mere mismatches. The
  // last one needs the POSIX rules, since under the Windows rules that backslash would be a
  // separator.
  for (std::string_view bad : {"/x/[a-", "/x/[]", "/x/a\\"}) {
    SCOPED_TRACE(bad);
    auto got = MatchGlob(bad, "/x/a", kPosix);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(errc::kInvalidArgument));
  }
}

TEST(ExpandGlob, WildcardFoldersSortedAndExisting) {
  TempDir dir;
  touch(dir.path() / "nginx-1.24.0" / "logs" / "access.log");
  touch(dir.path() / "nginx-1.24.0" / "logs" / "error.log");
  // A near miss, like several files here: this one does not end in ".log", deep_access.log lies
  // one folder too deep, and "other" does not fit "nginx*".
  touch(dir.path() / "nginx-1.24.0" / "logs" / "access.log.1");
  touch(dir.path() / "nginx-1.22" / "logs" / "b_access.log");
  touch(dir.path() / "nginx-1.22" / "logs" / "sub" / "deep_access.log");
  touch(dir.path() / "MySQL Server 8.0" / "Data" / "host.err");
  touch(dir.path() / "other" / "logs" / "access.log");
  const std::string base = dir.str() + "/";
  auto got = ExpandGlob(base + "nginx*/logs/*access*.log");
  ASSERT_TRUE(got) << got.error().Message();
  // The 1.24.0 folder was created first but is expected second, so the order comes from sorting,
  // not from creation.
  EXPECT_EQ(*got, (std::vector<std::string>{base + "nginx-1.22/logs/b_access.log",
                                            base + "nginx-1.24.0/logs/access.log"}));
  auto mysql = ExpandGlob(base + "MySQL Server */Data/*.err");
  ASSERT_TRUE(mysql);
  EXPECT_EQ(*mysql, std::vector<std::string>{base + "MySQL Server 8.0/Data/host.err"});
  // A literal pattern yields itself only when it exists; a missing folder
  // yields nothing.
  EXPECT_EQ(*ExpandGlob(base + "other/logs/access.log"),
            std::vector<std::string>{base + "other/logs/access.log"});
  EXPECT_TRUE(ExpandGlob(base + "missing*/logs/*.log")->empty());
  // A malformed pattern is an error, whereas a missing folder above is a success with an empty
  // list.
  EXPECT_FALSE(ExpandGlob(base + "[a-"));
#ifdef _WIN32
  // Letter case and both separators, and the names as listed.
  auto win = ExpandGlob(dir.str() + "\\NGINX*\\LOGS/ERR*.LOG");
  ASSERT_TRUE(win);
  // Parts with wildcards take the name found on disk, while the literal "LOGS" and both separators
  // stay as written in the pattern.
  EXPECT_EQ(*win, std::vector<std::string>{dir.str() + "\\nginx-1.24.0\\LOGS/error.log"});
#endif
}

TEST(StatFile, SizeTimesDirectoryAndNotFound) {
  TempDir dir;
  touch(dir.path() / "a.log", "12345");
  auto st = StatFile(dir.File("a.log"));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Size, 5);
  EXPECT_FALSE(st->Directory);
  EXPECT_NE(st->Identity, 0);
  // The epoch of file_clock depends on the library, so the time is converted to the system clock
  // before comparing. Whole seconds are compared, which tolerates differences in precision below
  // that.
  auto mt = fs::last_write_time(dir.path() / "a.log");
  auto mtNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::file_clock::to_sys(mt).time_since_epoch())
                  .count();
  EXPECT_EQ(st->ModTimeNs / 1000000000, mtNs / 1000000000);
  auto d = StatFile(dir.str());
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->Directory);
  // Windows has separate error codes for a missing file and a missing parent folder; both must
  // come out as kNotFound.
  for (const std::string& missing : {dir.File("nope.log"), dir.File("nope/a.log")}) {
    auto m = StatFile(missing);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Is(errc::kNotFound)) << m.error().Message();
  }
}

}  // namespace
}  // namespace tarn::platform
