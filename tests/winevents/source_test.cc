/*
 * Checks that a Windows event source is created on a Windows platform and not on a POSIX one, then
 * runs a poll and a health check against a fake platform with scripted tool results.
 */
#include "winevents/source.h"

#include <gtest/gtest.h>

#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace tarn::winevents {
namespace {

using tarn::testing::FakePlatform;
using tarn::testing::TempDir;

TEST(NewWindowsSource, OnlyWindowsHasAWindowsMember) {
  TempDir dir;
  auto store = telemetry::LoadCheckpoints(dir.str());
  ASSERT_TRUE(store);
  FakePlatform os;
  os.flavor = platform::PathFlavor::kPosix;
  EXPECT_EQ(NewWindowsSource(os, **store, [] { return std::string(); }), nullptr);
  EXPECT_TRUE(os.runs.empty());

  os.flavor = platform::PathFlavor::kWindows;
  auto source = NewWindowsSource(os, **store, [] { return std::string("dev"); });
  ASSERT_NE(source, nullptr);
  // wevtutil qe succeeds with empty output; any other tool or subcommand fails as not found.
  os.tool_handler = [](const platform::ToolRun& run) -> Result<platform::ToolOutput> {
    if (run.argv[0] == "wevtutil" && run.argv[1] == "qe") return platform::ToolOutput{"", 0};
    return Fail(errc::kNotFound, "running " + run.argv[0] + ": not found");
  };
  source->Poll(CancelToken(), [](std::vector<telemetry::Doc>) { return Ok(); });
  // An empty channel still gets a checkpoint, hence one key per channel.
  EXPECT_EQ((*store)->Keys("winlog:").size(), kChannels.size());
  std::vector<std::string> lines;
  // Built directly so that a log callback can be passed in. Health still returns its three checks
  // when tools fail.
  Source s(
      os, **store, [] { return std::string(); },
      [&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(s.Health(CancelToken()).size(), 3u);
  EXPECT_EQ(lines.size(), 1u);
  source->Close();
}

}  // namespace
}  // namespace tarn::winevents
