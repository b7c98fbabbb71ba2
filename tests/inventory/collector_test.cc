/*
 * Drives the collector through several passes over a fake Windows host. Run gathers the kinds and
 * returns documents for what is new, and Commit follows it to keep the state in the directory. The
 * tests watch the documents, the log lines and inventory.json.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "inventory/inventory.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace tarn::inventory {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Collector, LogsAFailingKindOncePerStreak) {
  testing::FakePlatform os;
  os.flavor = platform::PathFlavor::kWindows;
  testing::TempDir dir;
  std::vector<std::string> logs;
  Collector c(os, dir.str(), "/", [&](std::string_view l) { logs.emplace_back(l); });
  bool scriptWorks = false;
  // The handler reads scriptWorks by reference, so later passes get another answer from it; the
  // software listing works throughout, and only the script's three kinds fail.
  os.tool_handler = [&](const platform::ToolRun& run) -> Result<platform::ToolOutput> {
    if (run.argv.back().find("Uninstall") != std::string::npos) {
      return platform::ToolOutput{R"({"DisplayName":"Git","DisplayVersion":"2"})", 0};
    }
    if (!scriptWorks) return Fail(errc::kTimedOut, "powershell: timed out after 300 s");
    return platform::ToolOutput{
        R"({"Services":[],"Users":[],"Admins":[],"Tcp":[{"Ip":"0.0.0.0","Port":445,"Pid":4,"Name":"System"}],"Udp":[]})", 0};
  };
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  auto docs = c.Run(t0, {});
  c.Commit();
  EXPECT_EQ(docs.size(), 1u);  // the package's state document
  EXPECT_THAT(logs, ElementsAre(
      "tarn: inventory: port not collected: powershell: timed out after 300 s\n",
      "tarn: inventory: service not collected: powershell: timed out after 300 s\n",
      "tarn: inventory: user not collected: powershell: timed out after 300 s\n"));
  logs.clear();
  (void)c.Run(t0 + std::chrono::hours(1), {});
  c.Commit();
  EXPECT_THAT(logs, IsEmpty());  // same streak

  scriptWorks = true;
  docs = c.Run(t0 + std::chrono::hours(2), {});
  c.Commit();
  // Kinds first seen now are listed at once: the port (services and users are empty).
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].String("event.dataset"), "tarn.inventory.port");
  // The successful pass ended the streak for services and users too, although their lists were
  // empty, so all three are logged again.
  scriptWorks = false;
  (void)c.Run(t0 + std::chrono::hours(3), {});
  EXPECT_EQ(logs.size(), 3u);  // a new streak
}

TEST(Collector, ACancelledPassGivesNothingAndKeepsNothing) {
  testing::FakePlatform os;
  os.flavor = platform::PathFlavor::kWindows;
  testing::TempDir dir;
  std::vector<std::string> logs;
  Collector c(os, dir.str(), "/", [&](std::string_view l) { logs.emplace_back(l); });
  CancelSource cancel;
  os.tool_handler = [&](const platform::ToolRun&) -> Result<platform::ToolOutput> {
    cancel.Cancel();
    return Fail(errc::kCancelled, "powershell: cancelled");
  };
  // A cancelled pass says nothing about the kinds, so it gives no documents and no log lines.
  // Commit is still called after it and must leave no file behind, or the next pass would compare
  // against an interrupted one.
  auto docs = c.Run(std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)),
                    cancel.Token());
  c.Commit();
  EXPECT_THAT(docs, IsEmpty());
  EXPECT_THAT(logs, IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "inventory.json"));
}

}  // namespace
}  // namespace tarn::inventory
