#include <gtest/gtest.h>

#include "platform/command_line.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace tarn::platform {
namespace {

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

TEST(Crypto, Sha256KnownAnswer) {
  auto d = Sha256("abc");
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[1], 0x78);
  EXPECT_EQ(d[31], 0xad);
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_TRUE(SecureRandom(a));
  ASSERT_TRUE(SecureRandom(b));
  EXPECT_NE(a, b);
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
  EXPECT_TRUE(RemoveFile(path).error().Is(errc::kNotFound));

  const std::string deep = (dir.path() / "a" / "b" / "c").string();
  ASSERT_TRUE(MakeDirs(deep, 0700));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  ASSERT_TRUE(MakeDirs(deep, 0700));
}

TEST(NativePlatform, RunsToolsWithoutShell) {
  auto os = MakeNativePlatform();
#ifdef _WIN32
  auto out = os->RunTool({{"cmd", "/c", "echo", "hi"}});
#else
  auto out = os->RunTool({{"sh", "-c", "printf '%s|' \"$0\"; exit 3", "a b;c"}});
#endif
  ASSERT_TRUE(out) << out.error().Message();
#ifndef _WIN32
  EXPECT_EQ(out->out, "a b;c|");
  EXPECT_EQ(out->exit_code, 3);
#endif
  auto missing = os->RunTool({{"tarn-no-such-program-xyz"}});
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace tarn::platform
