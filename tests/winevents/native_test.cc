// The collector and the health checks against the real platform: under Wine, wevtutil is a stub
// that exits 0 and prints nothing and auditpol does not exist; on Linux neither tool exists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/temp_dir.h"
#include "winevents/audit.h"
#include "winevents/collector.h"

namespace tarn::winevents {
namespace {

using tarn::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(NativePlatform, EmptyChannelsReadAsEmptyAndNothingFails) {
  auto os = platform::MakeNativePlatform();
  TempDir dir;
  auto store = telemetry::LoadCheckpoints(dir.str());
  ASSERT_TRUE(store) << store.error().Message();
  Collector collector(*os, **store, [] { return std::string("dev"); });
  size_t docs = 0;
  auto sink = [&](std::vector<telemetry::Doc> batch) {
    docs += batch.size();
    return Ok();
  };
  collector.Poll(CancelToken(), sink);
  // Reading on from a stored checkpoint (one channel: each run of the stub costs a second).
  collector.pollChannel("Security", CancelToken(), sink);
  EXPECT_EQ(docs, 0u);
  std::vector<std::string> keys = (*store)->Keys("winlog:");
  if (os->Flavor() == platform::PathFlavor::kWindows) {
    // The stub answers every channel as existing and empty.
    EXPECT_EQ(keys.size(), kChannels.size());
    for (const auto& k : keys) EXPECT_EQ((*store)->Get(k), "0") << k;
  } else {
    EXPECT_TRUE(keys.empty());
  }
}

TEST(NativePlatform, HealthGivesTheFixedChecksWhenAuditpolIsMissing) {
  auto os = platform::MakeNativePlatform();
  std::vector<std::string> lines;
  HealthLog log;
  log.write = [&](const std::string& line) { lines.push_back(line); };
  std::vector<health::Check> checks = Health(*os, CancelToken(), log);
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& c : checks) got.emplace_back(c.ID, c.OK);
  // A stub wevtutil that prints nothing is no Sysmon.
  EXPECT_THAT(got, ElementsAre(std::pair<std::string, bool>("windows.sysmon", false),
                               std::pair<std::string, bool>("windows.cmdline_in_4688", false),
                               std::pair<std::string, bool>("windows.ps_scriptblock", false)));
  EXPECT_THAT(lines, ElementsAre(StartsWith("tarn: auditpol: ")));
}

// regCheck against the real registry, on a scratch key written with reg.exe.
TEST(NativePlatform, RegCheckReadsTheRegistry) {
  auto os = platform::MakeNativePlatform();
  if (os->Flavor() != platform::PathFlavor::kWindows) GTEST_SKIP() << "no registry here";
  const std::string key = "SOFTWARE\\TarnWineventsTest";
  auto reg = [&](std::vector<std::string> args) {
    platform::ToolRun run;
    run.argv = {"reg"};
    for (auto& a : args) run.argv.push_back(std::move(a));
    run.limit = std::chrono::seconds(60);
    auto out = os->RunTool(run);
    return out && out->exit_code == 0;
  };
  auto add = [&](const std::string& name, const std::string& type, const std::string& data) {
    ASSERT_TRUE(reg({"add", "HKLM\\" + key, "/v", name, "/t", type, "/d", data, "/f"})) << name;
  };
  add("Dword1", "REG_DWORD", "1");
  add("Qword1", "REG_QWORD", "1");
  add("Text1", "REG_SZ", "1");
  add("Dword0", "REG_DWORD", "0");
  struct Case {
    std::string key, value;
    bool ok;
  };
  const Case cases[] = {
      {key, "Dword1", true},  {key, "Qword1", true},   {key, "Text1", false},
      {key, "Dword0", false}, {key, "Missing", false}, {key + "\\Absent", "Dword1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.value);
    health::Check got = regCheck(*os, "id", "name", c.key, c.value, "detail");
    EXPECT_EQ(got.OK, c.ok);
    EXPECT_EQ(got.Detail, "detail (" + c.value + ")");
  }
  EXPECT_TRUE(reg({"delete", "HKLM\\" + key, "/f"}));
}

}  // namespace
}  // namespace tarn::winevents
