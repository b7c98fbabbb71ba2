/*
 * Checks where the configuration files live, how a Config is written as JSON and read back, and
 * which access rules the directory and files get. Paths are derived from a FakePlatform's flavour,
 * environment, home and elevation; the ConfigFile fixture points home at a temporary directory, so
 * Save and Load work on real files there. The fake platform only records access lists, so a
 * separate test applies them through the native platform and reads back the file modes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "config/acl.h"
#include "config/config.h"
#include "config/paths.h"
#include "platform/files.h"
#include "platform/sddl.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace tarn::config {
namespace {

using testing::FakePlatform;

TEST(Paths, WindowsLocations) {
  FakePlatform os;
  os.flavor = platform::PathFlavor::kWindows;
  os.home = "C:\\Users\\ann";
  EXPECT_EQ(SystemDir(os), "C:\\ProgramData\\Tarn");
  // An empty variable counts as unset and gives the default location, not a path relative to
  // nothing.
  os.env["ProgramData"] = "";
  EXPECT_EQ(SystemDir(os), "C:\\ProgramData\\Tarn");
  os.env["ProgramData"] = "D:\\Data";
  EXPECT_EQ(SystemDir(os), "D:\\Data\\Tarn");

  EXPECT_EQ(Path(os), "C:\\Users\\ann\\.tarn\\config.json");
  EXPECT_EQ(AdminTokenPath(os), "C:\\Users\\ann\\.tarn\\admin.token");
  EXPECT_EQ(StateDir(os), "C:\\Users\\ann\\.tarn\\state");
  // Elevation moves the configuration, token and state from the user's directory to the system
  // one.
  os.elevated = true;
  EXPECT_EQ(Path(os), "D:\\Data\\Tarn\\config.json");
  EXPECT_EQ(AdminTokenPath(os), "D:\\Data\\Tarn\\admin.token");
  EXPECT_EQ(StateDir(os), "D:\\Data\\Tarn\\state");
  // These never depend on elevation.
  EXPECT_EQ(LegacyPath(os), "C:\\Users\\ann\\.tarn\\config.json");
  EXPECT_EQ(SocketPath(os), "D:\\Data\\Tarn\\tarn.sock");
  EXPECT_EQ(LegacySocketPath(os), "C:\\Users\\ann\\.tarn\\tarn.sock");
  EXPECT_EQ(LegacyPIDPath(os), "C:\\Users\\ann\\.tarn\\agent.pid");

  // Without a home directory the result is a path relative to the working directory.
  os.home = "";
  EXPECT_EQ(UserDir(os), ".tarn");
}

TEST(Paths, DeviceNameFallsBackToUnknown) {
  FakePlatform os;
  EXPECT_EQ(DeviceName(os), "testhost");
  os.host_name = Fail(errc::kNotFound, "no name");
  EXPECT_EQ(DeviceName(os), "unknown");
}

class ConfigFile : public ::testing::Test {
 protected:
  // os_ is not elevated, so Path() and Dir() fall below this home directory.
  void SetUp() override { os_.home = dir_.str(); }
  FakePlatform os_;
  testing::TempDir dir_;
};

TEST_F(ConfigFile, FreshRecordExactBytes) {
  // Nothing has created the directory yet, so Save() has to do that itself.
  ASSERT_TRUE(Config{}.Save(os_));
  auto text = platform::ReadFile(Path(os_));
  ASSERT_TRUE(text);
  // Empty strings are left out, while false, 0 and zero times are written. There is no newline
  // after the last brace.
  EXPECT_EQ(*text,
            "{\n"
            "  \"registered\": false,\n"
            "  \"registered_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"paused\": false,\n"
            "  \"events_today\": 0,\n"
            "  \"last_sync\": \"0001-01-01T00:00:00Z\",\n"
            "  \"collectors_running\": false\n"
            "}");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(Path(os_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Dir(os_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

TEST_F(ConfigFile, RoundTripKeepsEveryField) {
  using namespace std::chrono;
  Config c;
  c.Registered = true;
  c.OrgID = "org-1";
  c.OrgName = "Acme <Labs> & \"Co\"";
  c.DeviceID = "dev-9";
  c.DeviceName = "pc-01";
  c.AccessToken = "tok";
  // The instant is 10:00 UTC and the offset 3600 seconds, so the text below reads
  // 11:00:00.123+01:00.
  c.RegisteredAt = Time::At(sys_days{2025y / March / 1} + 10h + 123ms, 3600);
  c.Paused = true;
  c.EventsToday = 42;
  // A single nanosecond, so any rounding on the way through the file would break the final
  // comparison.
  c.LastSync = Time::At(sys_days{2025y / March / 2} + 1ns);
  c.CollectorsRunning = true;
  c.Server = "https://api.example/api";
  ASSERT_TRUE(c.Save(os_));
  auto text = platform::ReadFile(Path(os_));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"registered_at\": \"2025-03-01T11:00:00.123+01:00\""), std::string::npos);
  EXPECT_NE(text->find("\\u003cLabs\\u003e \\u0026 \\\"Co\\\""), std::string::npos);
  auto back = Load(os_);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, c);
}

TEST_F(ConfigFile, LoadEdgeCases) {
  auto missing = Load(os_);
  ASSERT_TRUE(missing);
  // A missing file is no error; it loads as a default record.
  EXPECT_EQ(*missing, Config{});

  ASSERT_TRUE(platform::MakeDirs(Dir(os_), 0700));
  ASSERT_TRUE(platform::WriteFile(Path(os_), "{}"));
  auto empty = Load(os_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Config{});

  ASSERT_TRUE(platform::WriteFile(Path(os_), "{\"registered\":true,\"org_id\":\"o\",\"extra\":[1]}"));
  auto extra = Load(os_);
  ASSERT_TRUE(extra);
  EXPECT_TRUE(extra->Registered);
  EXPECT_EQ(extra->OrgID, "o");

  for (std::string_view bad : {"{", "[]", "{\"registered\":\"yes\"}", "{\"events_today\":1.5}",
                               "{\"last_sync\":\"yesterday\"}"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(platform::WriteFile(Path(os_), bad));
    auto got = Load(os_);
    ASSERT_FALSE(got);
    // rfind with position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(got.error().Message().rfind("parsing config: ", 0), 0u) << got.error().Message();
  }
}

TEST_F(ConfigFile, ParseErrorsNamePositionNeverContent) {
  ASSERT_TRUE(platform::MakeDirs(Dir(os_), 0700));
  struct Case {
    std::string text, want;
  };
  // Columns count from 1. In the first case the stray "x" fills columns 34 to 36 and the error
  // sits on its closing quote; in the third the text ends after 30 characters, so column 31 is the
  // end of input. The last case is valid JSON with a bad time, so the key is named instead of a
  // position.
  const Case cases[] = {
      {"{\n  \"access_token\": \"SECRET-TOKEN\" \"x\"\n}", "line 2, column 36"},
      {"{\"access_token\": \"SECRET-TOKEN\",\n\"paused\": tru\n}", "line 2, column 14"},
      {"{\"access_token\": \"SECRET-TOKEN", "line 1, column 31"},
      {"{\"access_token\": \"SECRET-TOKEN\", \"last_sync\": \"SECRET-TIME\"}", "last_sync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(platform::WriteFile(Path(os_), c.text));
    auto got = Load(os_);
    ASSERT_FALSE(got);
    const std::string msg = got.error().Message();
    EXPECT_TRUE(got.error().Is(errc::kInvalidArgument));
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
    // The file holds an access token, so a message that quoted the offending text could carry it
    // into a log or onto a screen.
    EXPECT_EQ(msg.find("SECRET"), std::string::npos) << msg;
  }
}

TEST_F(ConfigFile, ZeroTimeInAnySpellingLoadsAsUnset) {
  ASSERT_TRUE(platform::MakeDirs(Dir(os_), 0700));
  // Both spellings denote the zero instant, one with a fraction and one with a numeric offset, so
  // neither may load as a real date.
  ASSERT_TRUE(platform::WriteFile(Path(os_),
                                  "{\"registered_at\":\"0001-01-01T00:00:00.000Z\","
                                  "\"last_sync\":\"0001-01-01T00:00:00+00:00\"}"));
  auto got = Load(os_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->RegisteredAt.IsZero());
  EXPECT_TRUE(got->LastSync.IsZero());
  // A time far from today is kept as written.
  ASSERT_TRUE(platform::WriteFile(Path(os_), "{\"registered_at\":\"1500-01-01T00:00:00+02:00\"}"));
  got = Load(os_);
  ASSERT_TRUE(got) << got.error().Message();
  // The year 1500 lies outside what a signed 64-bit count of nanoseconds from 1970 can hold,
  // roughly 1677 to 2262, so the value must survive the save without passing through such a count.
  ASSERT_TRUE(got->Save(os_));
  auto text = platform::ReadFile(Path(os_));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"registered_at\": \"1500-01-01T00:00:00+02:00\""), std::string::npos);
}

TEST_F(ConfigFile, SaveReplacesTheFileWholeAndKeepsItsAccess) {
  Config c;
  c.AccessToken = "first";
  ASSERT_TRUE(c.Save(os_));
#ifndef _WIN32
  // A registration narrows or widens the file's access on purpose; a later save keeps it.
  ASSERT_EQ(::chmod(Path(os_).c_str(), 0640), 0);
#endif
  // A temporary file left by a crash is neither read nor in the way.
  ASSERT_TRUE(platform::WriteFile(Path(os_) + ".tmp", "{torn"));
  c.AccessToken = "second";
  ASSERT_TRUE(c.Save(os_));
  auto back = Load(os_);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->AccessToken, "second");
  EXPECT_FALSE(std::filesystem::exists(Path(os_) + ".tmp"));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(Path(os_).c_str(), &st), 0);
  // The mode set by hand survives, although the first save creates the file with 0600.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
#endif
}

TEST_F(ConfigFile, SystemDirGetsItsAccessList) {
  os_.env["ProgramData"] = dir_.File("pd");
  ASSERT_TRUE(PrepareSystemDir(os_));
  EXPECT_TRUE(std::filesystem::is_directory(SystemDir(os_)));
  // The fake keeps one entry per call in order, so the two calls below land at positions 1 and 2.
  ASSERT_EQ(os_.dacls.size(), 1u);
  EXPECT_EQ(os_.dacls[0].first, SystemDir(os_));
  EXPECT_EQ(os_.dacls[0].second, platform::kSystemDirSddl);
  ASSERT_TRUE(RestrictToAdmins(os_, "x"));
  ASSERT_TRUE(AllowLocalUsers(os_, "y"));
  // P blocks rules inherited from the parent directory. SY and BA, the system and the
  // administrators, get full access, and OICI passes it on to files and directories below.
  // AllowLocalUsers adds read and write for BU, the local users.
  EXPECT_EQ(os_.dacls[1].second, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_EQ(os_.dacls[2].second, "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFW;;;BU)");
}

#ifndef _WIN32
TEST(NativeAcl, MapsAccessListsToModes) {
  testing::TempDir dir;
  auto os = platform::MakeNativePlatform();
  const std::string f = dir.File("admin.token");
  ASSERT_TRUE(platform::WriteFile(f, "x", 0644));
  struct Case { Status (*apply)(platform::Platform&, const std::string&); unsigned mode; };
  // The file starts at 0644, which neither case expects, so each call has to change the mode to
  // pass.
  for (const Case& c : {Case{RestrictToAdmins, 0600}, Case{AllowLocalUsers, 0666}}) {
    ASSERT_TRUE(c.apply(*os, f));
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
  }
}
#endif

}  // namespace
}  // namespace tarn::config
