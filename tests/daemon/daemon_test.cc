/*
 * Exercises reading a recorded process number, ending that process with taskkill, and deleting the
 * Run value. The kill tests share a fixture that points a fake platform at a temporary home: they
 * write the PID file, call KillExisting, then look at the commands in os.runs and at whether the
 * file still exists. The uninstall test plants an error in a fake admin and checks the resulting
 * message. RemoveLegacy joins both halves, so its test uses the fixture and the fake admin
 * together.
 */
#include "daemon/daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "config/paths.h"
#include "platform/files.h"
#include "support/fake_platform.h"
#include "support/fake_service_control.h"
#include "support/temp_dir.h"

namespace tarn::daemon {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ParsePID, TrimsAndAcceptsDecimalIntegers) {
  struct Case {
    std::string_view in;
    int want;
  };
  // Surrounding spaces, tabs and line ends are dropped, so " 42\r\n" gives 42. Zero and negatives
  // parse without error; keeping them from taskkill is left to KillExisting.
  const Case cases[] = {{"1234", 1234}, {" 42\r\n", 42}, {"\t7\t", 7}, {"+9", 9},
                        {"0", 0},       {"-3", -3},      {"007", 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParsePID(c.in);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParsePID, RejectsAnythingElse) {
  // "99999999999" holds only digits but exceeds a 32-bit int, whose maximum is 2147483647, so it
  // must fail rather than wrap.
  for (std::string_view in :
       {"", "  ", "12a", "0x10", "1 2", "+-1", "--1", "+", "99999999999", "1.5", "; rm -rf /"}) {
    SCOPED_TRACE(in);
    auto got = ParsePID(in);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(errc::kInvalidArgument));
  }
}

class KillExistingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    os.home = dir.str();
    // By default the tool exits with 0 and prints nothing; a test that needs a failing or absent
    // tool changes this entry.
    os.tools["taskkill"] = platform::ToolOutput{"", 0};
    pid_file = config::LegacyPIDPath(os);
  }
  // A failed ASSERT in here returns from the helper only, so the calling test runs on.
  void WritePID(const std::string& text) {
    ASSERT_TRUE(platform::MakeDirs(config::UserDir(os), 0700));
    ASSERT_TRUE(platform::WriteFile(pid_file, text));
  }

  testing::TempDir dir;
  testing::FakePlatform os;
  std::string pid_file;
};

TEST_F(KillExistingTest, WithoutAPIDFileDoesNothing) {
  ASSERT_TRUE(KillExisting(os));
  EXPECT_THAT(os.runs, IsEmpty());
  auto pid = ReadPID(os);
  ASSERT_FALSE(pid);
  EXPECT_TRUE(pid.error().Is(errc::kNotFound));
}

TEST_F(KillExistingTest, EndsTheRecordedProcessAndRemovesTheFile) {
  WritePID("5150\n");
  ASSERT_TRUE(KillExisting(os));
  EXPECT_THAT(os.runs, ElementsAre(std::vector<std::string>{"taskkill", "/F", "/PID", "5150"}));
  EXPECT_FALSE(fs::exists(pid_file));
}

TEST_F(KillExistingTest, TaskkillFailureIsIgnored) {
  WritePID("5150");
  // An exit code of 128 must neither fail the call nor keep the file.
  os.tools["taskkill"] = platform::ToolOutput{"ERROR: process not found", 128};
  ASSERT_TRUE(KillExisting(os));
  EXPECT_FALSE(fs::exists(pid_file));
  os.tools.erase("taskkill");  // the tool itself missing
  WritePID("5150");
  ASSERT_TRUE(KillExisting(os));
  EXPECT_FALSE(fs::exists(pid_file));
}

TEST_F(KillExistingTest, GarbageFailsAndStays) {
  WritePID("not a number");
  Status st = KillExisting(os);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errc::kInvalidArgument));
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr(pid_file));
  EXPECT_THAT(os.runs, IsEmpty());
  EXPECT_TRUE(fs::exists(pid_file));
}

TEST_F(KillExistingTest, NonPositiveNumbersNeverReachTaskkill) {
  // Both texts parse as integers, so unlike garbage they give success and the file is removed, yet
  // no command runs.
  for (const char* text : {"0", "-1"}) {
    SCOPED_TRACE(text);
    WritePID(text);
    ASSERT_TRUE(KillExisting(os));
    EXPECT_THAT(os.runs, IsEmpty());
    EXPECT_FALSE(fs::exists(pid_file));
  }
}

TEST(Uninstall, MissingIsSuccessOtherFailuresNameTheStep) {
  struct Case {
    const char* name;
    std::optional<Error> error;
    std::string want;  // "" for success
  };
  const Case cases[] = {
      {"deleted", std::nullopt, ""},
      {"missing", Error(errc::kNotFound, "the system cannot find the file specified"), ""},
      {"key locked", Error(platform::kRunKeyUnavailable, "access is denied"),
       "opening Run key: access is denied"},
      {"value locked", Error(errc::kPermissionDenied, "access is denied"),
       "deleting Run value: access is denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeMachineAdmin admin;
    if (c.error) admin.run_value_errors.insert_or_assign("", *c.error);
    Status st = Uninstall(admin);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
    }
    using Deleted = std::pair<std::string, std::string>;
    // The attempt is recorded even in the rows where it fails, so one entry is expected each time.
    EXPECT_THAT(admin.deleted, ElementsAre(Deleted{"", "TarnAgent"}));
  }
}

TEST_F(KillExistingTest, RemoveLegacyIgnoresTheKillAndReportsTheRunKey) {
  // This text makes KillExisting return kInvalidArgument, yet RemoveLegacy has to go on to the Run
  // value and succeed.
  WritePID("garbage");
  testing::FakeMachineAdmin admin;
  ASSERT_TRUE(RemoveLegacy(os, admin));
  EXPECT_EQ(admin.deleted.size(), 1u);

  admin.run_value_errors.insert_or_assign("",
                                          Error(platform::kRunKeyUnavailable, "access is denied"));
  Status st = RemoveLegacy(os, admin);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "opening Run key: access is denied");
}

#ifndef _WIN32
TEST(Uninstall, PosixStandInHasNoRunKey) { EXPECT_TRUE(Uninstall()); }
#endif

}  // namespace
}  // namespace tarn::daemon
