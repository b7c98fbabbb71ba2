/*
 * Runs the native machine admin against the real operating system: it looks up the program behind
 * a process ID, then reads and removes files that are addressed as a base folder plus a list of
 * path components. The file tests build a temporary tree and give the read and the removal the
 * same component list, expecting the same kind of error from both, so the two calls are held to
 * one set of path rules. After the refusals they look at the tree again to confirm that nothing
 * was lost.
 */
#include "platform/machine_admin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace tarn::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;

int selfPID() {
#ifdef _WIN32
  return _getpid();
#else
  return ::getpid();
#endif
}

TEST(ProcessImagePath, NamesTheProgramOfARunningProcess) {
  auto admin = MakeNativeMachineAdmin();
  auto self = admin->ProcessImagePath(selfPID());
  ASSERT_TRUE(self) << self.error().Message();
#ifdef _WIN32
  EXPECT_THAT(*self, EndsWith("platform_test.exe"));
#else
  EXPECT_THAT(*self, EndsWith("/platform_test"));
#endif
  // Zero, a negative number and a number far above what Linux hands out must all come back as
  // kNotFound, not as an invalid argument.
  for (int pid : {0, -5, 0x7ffffff0}) {
    SCOPED_TRACE(pid);
    auto none = admin->ProcessImagePath(pid);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().Is(errc::kNotFound)) << none.error().Message();
  }
}

TEST(FileBelow, ReadsAndRemovesOnlyPlainFilesByPlainNames) {
  testing::TempDir dir;
  auto admin = MakeNativeMachineAdmin();
  fs::create_directories(dir.path() / "a" / "b");
  ASSERT_TRUE(WriteFile(dir.File("a/b/f"), "0123456789"));

  auto whole = admin->ReadFileBelow(dir.str(), {"a", "b", "f"}, 100);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(*whole, "0123456789");
  // The limit shortens the result and is no error: with 4, the ten-byte file yields its first four
  // bytes.
  auto head = admin->ReadFileBelow(dir.str(), {"a", "b", "f"}, 4);
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(*head, "0123");

  struct Case {
    std::vector<std::string> below;
    const ErrorKind* kind;
  };
  const Case cases[] = {
      {{}, &errc::kInvalidArgument},
      {{"a", "..", "a", "b", "f"}, &errc::kInvalidArgument},
      {{"a", "b/f"}, &errc::kInvalidArgument},
      {{"a", ""}, &errc::kInvalidArgument},
      {{"a", "b"}, &errc::kInvalidArgument},  // a folder, not a file
      {{"a", "x", "f"}, &errc::kNotFound},
      {{"a", "b", "g"}, &errc::kNotFound},
      {{"a", "b", "f", "g"}, &errc::kNotFound},  // a file where a folder should be
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.below));
    auto read = admin->ReadFileBelow(dir.str(), c.below, 100);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(*c.kind)) << read.error().Message();
    Status removed = admin->RemoveFileBelow(dir.str(), c.below);
    // Had a removal succeeded here, the tree the later cases rely on would have changed, so the
    // next assertion ends the test at once.
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().Is(*c.kind)) << removed.error().Message();
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b"));

  ASSERT_TRUE(admin->RemoveFileBelow(dir.str(), {"a", "b", "f"}));
  EXPECT_FALSE(fs::exists(dir.path() / "a" / "b" / "f"));
}

TEST(FileBelow, RefusesLinksOnTheWayAndLeavesTheirTargets) {
  testing::TempDir dir;
  auto admin = MakeNativeMachineAdmin();
  fs::create_directories(dir.path() / "real" / "d");
  fs::create_directories(dir.path() / "home");
  ASSERT_TRUE(WriteFile(dir.File("real/d/f"), "secret"));
  std::error_code ec;
  fs::create_directory_symlink(dir.path() / "real" / "d", dir.path() / "home" / "d", ec);
  // The second link is tried only if the first was made, because a success would clear ec and hide
  // the first error. Windows may deny link creation to ordinary users, hence the skip.
  if (!ec) fs::create_symlink(dir.path() / "real" / "d" / "f", dir.path() / "home" / "f", ec);
  if (ec) GTEST_SKIP() << "cannot create links here: " << ec.message();

  // The first list meets the link as a folder on the way, the second as the last component.
  for (const std::vector<std::string>& below :
       {std::vector<std::string>{"home", "d", "f"}, std::vector<std::string>{"home", "f"}}) {
    SCOPED_TRACE(::testing::PrintToString(below));
    auto read = admin->ReadFileBelow(dir.str(), below, 100);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(kLinkRefused)) << read.error().Message();
    Status removed = admin->RemoveFileBelow(dir.str(), below);
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().Is(kLinkRefused)) << removed.error().Message();
  }
  // symlink_status does not follow the link, so this checks the link itself; its target is read
  // separately below.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.path() / "home" / "f")));
  auto target = ReadFile(dir.File("real/d/f"));
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, "secret");

  // The base itself is the caller's and may be a link.
  auto through = admin->ReadFileBelow(dir.File("home/d"), {"f"}, 100);
  ASSERT_TRUE(through) << through.error().Message();
  EXPECT_EQ(*through, "secret");
}

}  // namespace
}  // namespace tarn::platform
