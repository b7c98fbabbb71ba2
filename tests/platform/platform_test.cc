/*
 * Tests the platform layer from pure text functions up to real child processes: argument quoting,
 * address formatting, hashing, file operations, access lists and tool runs. The tool tests start
 * real programs, among them a small sleeper found next to this binary, and tell three outcomes
 * apart by error kind: not found, timed out and cancelled. A program that ran and exited with a
 * non-zero code is none of these but a normal result. Time checks use wide upper bounds, so a
 * loaded machine does not fail them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/command_line.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/hardware_address.h"
#include "platform/platform.h"
#include "platform/sddl.h"
#include "support/temp_dir.h"

namespace tarn::platform {
namespace {

// Quotes are added only for an empty argument, a blank or a quote; backslashes alone need none.
// Inside quotes, a backslash matters only in front of a quote. In x\\"y the two backslashes are
// doubled to four and a fifth escapes the quote. A trailing backslash is doubled too, since it
// would otherwise escape the closing quote.
TEST(QuoteWindowsArg, FollowsArgvRules) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"C:\\Program Files\\Tarn\\tarn-agent.exe", "\"C:\\Program Files\\Tarn\\tarn-agent.exe\""},
      {"a\"b", "\"a\\\"b\""},
      {"trailing slash\\", "\"trailing slash\\\\\""},
      {"x\\\\\"y", "\"x\\\\\\\\\\\"y\""},
      {"no\\quote\\needed", "no\\quote\\needed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QuoteWindowsArg(c.in), c.want);
  }
  EXPECT_EQ(JoinWindowsArgs({"service", "install now"}), "service \"install now\"");
}

TEST(HardwareAddressText, AnyLength) {
  const uint8_t six[] = {0x00, 0x1a, 0x2B, 0xff, 0x10, 0x01};
  const uint8_t eight[] = {1, 2, 3, 4, 5, 6, 7, 0xab};
  EXPECT_EQ(HardwareAddressText(six, 6), "00:1a:2b:ff:10:01");
  EXPECT_EQ(HardwareAddressText(eight, 8), "01:02:03:04:05:06:07:ab");
  EXPECT_EQ(HardwareAddressText(six, 0), "");
}

TEST(Crypto, Sha256KnownAnswer) {
  auto d = Sha256("abc");
  // The first two bytes and the last one of the known digest pin both ends, so a swapped byte
  // order would show.
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[1], 0x78);
  EXPECT_EQ(d[31], 0xad);
  // Both arrays start as zeros, so a generator that reported success without filling them would
  // leave them equal.
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_TRUE(SecureRandom(a));
  ASSERT_TRUE(SecureRandom(b));
  EXPECT_NE(a, b);
}

// The kept state must follow the prefix: lengths around the block size, a prefix that changes
// only in its last byte or only past its whole blocks, and a prefix seen again after another.
TEST(Crypto, Sha256AfterPrefixIsTheDigestOfTheJoinedBytes) {
  std::vector<std::string> prefixes;
  // SHA-256 works on 64-byte blocks. A 55-byte message is the longest whose padding byte and
  // 8-byte length still fit one block (55 + 1 + 8 = 64); the other lengths sit on and beside one
  // and two full blocks.
  for (size_t n : {0, 1, 55, 63, 64, 65, 100, 127, 128, 129, 300}) {
    std::string p(n, 'p');
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>('a' + i % 26);
    prefixes.push_back(p);
    if (n > 0) {
      // Each length above zero goes in twice, differing only in the last byte, which makes 21
      // prefixes. A state looked up by length alone would give the second one a wrong digest.
      p.back() = '#';
      prefixes.push_back(p);
    }
  }
  // The rests include an empty one, one longer than a block and a single zero byte, which code
  // relying on C strings would drop.
  const std::string rests[] = {"", "7", "f1:123456", std::string(70, 'r'), std::string(1, '\0')};
  // The second round meets every prefix again after the others have been used.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& prefix : prefixes) {
      for (const std::string& rest : rests) {
        EXPECT_EQ(Sha256AfterPrefix(prefix, rest), Sha256(prefix + rest))
            << prefix.size() << " + " << rest.size();
      }
    }
  }
}

TEST(Files, AtomicReplaceAndErrors) {
  testing::TempDir dir;
  const std::string path = dir.File("state.json");
  ASSERT_TRUE(WriteFileAtomic(path, "old"));
  ASSERT_TRUE(WriteFileAtomic(path, "new"));  // renames over an existing file
  auto text = ReadFile(path);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "new");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  auto missing = ReadFile(dir.File("absent"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(errc::kNotFound));
  EXPECT_TRUE(RemoveFile(path));
  // Removing a file that is already gone is reported as kNotFound, not as success.
  EXPECT_TRUE(RemoveFile(path).error().Is(errc::kNotFound));

  const std::string deep = (dir.path() / "a" / "b" / "c").string();
  ASSERT_TRUE(MakeDirs(deep, 0700));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  // Making folders that already exist succeeds, so callers need not check first.
  ASSERT_TRUE(MakeDirs(deep, 0700));
}

TEST(NativePlatform, RunsToolsWithoutShell) {
  auto os = MakeNativePlatform();
#ifdef _WIN32
  auto out = os->RunTool({{"cmd", "/c", "echo", "hi"}});
#else
  // The shell sees the last argument as $0. It holds a blank and a semicolon, so it comes back
  // whole only if the arguments were never joined and parsed by another shell.
  auto out = os->RunTool({{"sh", "-c", "printf '%s|' \"$0\"; exit 3", "a b;c"}});
#endif
  ASSERT_TRUE(out) << out.error().Message();
#ifndef _WIN32
  EXPECT_EQ(out->out, "a b;c|");
  EXPECT_EQ(out->exit_code, 3);
#endif
  auto missing = os->RunTool({{"tarn-no-such-program-xyz"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(errc::kNotFound)) << missing.error().Message();
}

// The three access lists apply to a real folder and file (on Windows the system folder's also
// names its owner).
TEST(NativePlatform, AppliesTheAccessLists) {
  testing::TempDir dir;
  auto os = MakeNativePlatform();
  const std::string folder = dir.File("Tarn");
  ASSERT_TRUE(MakeDirs(folder, 0755));
  ASSERT_TRUE(WriteFile(dir.File("token"), "x"));
  // The token file appears twice, so its second list is applied to a file that has already been
  // through the first.
  for (auto [path, sddl] : {std::pair{folder, kSystemDirSddl},
                            std::pair{dir.File("token"), kAdminsOnlySddl},
                            std::pair{dir.File("token"), kLocalUsersSddl}}) {
    SCOPED_TRACE(std::string(sddl));
    auto st = os->SetDacl(path, sddl);
    EXPECT_TRUE(st) << st.error().Message();
  }
}

// The sleeping helper built next to this test binary.
std::string sleeper(Platform& os) {
  const std::filesystem::path self = os.ExecutablePath();
#ifdef _WIN32
  return (self.parent_path() / "tarn_test_sleeper.exe").string();
#else
  return (self.parent_path() / "tarn_test_sleeper").string();
#endif
}

TEST(NativePlatform, ToolRunEndsAtItsLimitOrCancellation) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  auto os = MakeNativePlatform();
  const std::string tool = sleeper(*os);

  ToolRun quick({tool, "0"});
  auto finished = os->RunTool(quick);
  ASSERT_TRUE(finished) << finished.error().Message();
  // The sleeper returns 7, which cannot be mistaken for a default of zero.
  EXPECT_EQ(finished->exit_code, 7);
  EXPECT_NE(finished->out.find("done"), std::string::npos);

  ToolRun slow({tool, "30"});
  // The sleeper would run for 30 s, so ending in under 10 s shows that the limit stopped it. The
  // limit of 1500 ms appears in the message as 1.5 s.
  slow.limit = 1500ms;
  auto start = Clock::now();
  auto timed = os->RunTool(slow);
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(errc::kTimedOut));
  EXPECT_EQ(timed.error().Message(), tool + ": timed out after 1.5 s");
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_GE(Clock::now() - start, 1400ms);

  CancelSource source;
  // With the limit at two minutes, only the cancellation after about 500 ms can end the run early.
  slow.limit = std::chrono::minutes(2);
  slow.cancel = source.Token();
  std::thread canceller([&] {
    std::this_thread::sleep_for(500ms);
    source.Cancel();
  });
  start = Clock::now();
  auto cancelled = os->RunTool(slow);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(errc::kCancelled));
  EXPECT_EQ(cancelled.error().Message(), tool + ": cancelled");
  EXPECT_LT(Clock::now() - start, 10s);

  // Already cancelled: nothing is started.
  auto again = os->RunTool(slow);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(errc::kCancelled));
}

#ifdef _WIN32
// A bare name is looked up in the system directory and PATH, never in the working directory (a
// service's working directory may be anywhere a user can write).
TEST(NativePlatform, ToolLookupSkipsTheWorkingDirectory) {
  testing::TempDir dir;
  auto os = MakeNativePlatform();
  const std::filesystem::path probe = dir.path() / "tarn_cwd_probe.exe";
  std::filesystem::copy_file(sleeper(*os), probe);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto bare = os->RunTool({{"tarn_cwd_probe", "0"}});
  // The working directory belongs to the whole process, so it is restored before any assertion can
  // leave the test.
  std::filesystem::current_path(before);
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().Is(errc::kNotFound)) << bare.error().Message();
  // The same copy runs by its full path, so the failure above comes from the lookup and not from
  // the file.
  auto full = os->RunTool({{probe.string(), "0"}});
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->exit_code, 7);
  auto system = os->RunTool({{"cmd", "/c", "exit", "3"}});  // found in the system directory
  ASSERT_TRUE(system) << system.error().Message();
  EXPECT_EQ(system->exit_code, 3);
}
#endif

#ifndef _WIN32
// A process the tool started (here a shell's background job holding the output pipe) ends with it.
TEST(NativePlatform, ToolRunLimitEndsWhatTheToolStarted) {
  using namespace std::chrono_literals;
  testing::TempDir dir;
  const std::string pidFile = dir.File("pid");
  auto os = MakeNativePlatform();
  // The shell writes the job's process ID to the file and exits at once, but the sleep has
  // inherited the output pipe and keeps it open. The run therefore goes on until the 1 s limit.
  ToolRun run({"sh", "-c", "sleep 30 & echo $! > \"$0\"; exit 0", pidFile});
  run.limit = 1s;
  auto out = os->RunTool(run);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(errc::kTimedOut)) << out.error().Message();
  auto pid = ReadFile(pidFile);
  ASSERT_TRUE(pid);
  const std::string stat = "/proc/" + std::string(*pid).erase(pid->find_last_not_of("\n") + 1) +
                           "/stat";
  bool gone = false;
  // Polls for up to 100 × 20 ms = 2 s. The process counts as gone when its stat file cannot be
  // read, or when the state after the bracketed command name is Z: a zombie has ended and only
  // waits for its parent to collect it.
  for (int i = 0; i < 100 && !gone; ++i) {
    auto text = ReadFile(stat);
    gone = !text || text->find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the background sleep still runs";
}
#endif

}  // namespace
}  // namespace tarn::platform
