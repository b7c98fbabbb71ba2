// End to end: the real executable started with "_agent" against the vendor stand-in on the
// compiled-in base URL (loopback in development builds).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if TARN_HAVE_TEST_SERVER

#include <nlohmann/json.hpp>
#include <thread>

#include "config/paths.h"
#include "support/agent_process.h"
#include "telemetry/spool.h"

namespace tarn::agent {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using tarn::testing::ReadIngested;

// An unreadable file reads as empty, so a failure message can still be built from it.
std::string slurp(const std::string& path) {
  auto text = platform::ReadFile(path);
  return text ? *text : std::string();
}

bool hasDataset(const std::vector<json>& docs, const std::string& dataset) {
  for (const json& d : docs) {
    if (d.value("/event/dataset"_json_pointer, std::string()) == dataset) return true;
  }
  return false;
}

TEST(AgentExecutable, DeliversStampedDocumentsAndStopsCleanlyOnInterrupt) {
  // A build whose base URL is not loopback skips the test, so the agent is never started against a
  // real service.
  auto base = tarn::testing::CompiledLoopbackBase();
  if (!base) {
    GTEST_SKIP() << "the compiled-in base URL is not a loopback stand-in: " << config::BaseURL;
  }
  tarn::testing::AgentMachine machine;
  auto& os = machine.os;
  // The registration must be on disk before the process starts, because the agent reads its
  // configuration from there.
  ASSERT_TRUE(machine.SaveRegistered(base->url));
  tarn::testing::IngestStandin server(*base, machine.dir.str());
  if (!server.Bound()) {
    GTEST_SKIP() << "port " << base->port << " is in use (a stand-in already running?)";
  }
  const std::string out = machine.dir.File("stdout"), err = machine.dir.File("stderr");
  tarn::testing::AgentProcess agent(machine.Env(), out, err);
  ASSERT_TRUE(agent.Started());

  // The first sample step runs as collection starts, and delivery sends at once.
  const std::string store = machine.dir.File("ingest.ndjson");
  std::vector<json> docs;
  // Rereads the whole store every 50 ms and stops once both datasets have arrived. After 30
  // seconds it gives up without failing; the assertions below then report what is missing, along
  // with the agent's stderr.
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    docs = ReadIngested(store);
    if (hasDataset(docs, "tarn.agent") && hasDataset(docs, "tarn.system.uptime")) break;
  }

  // The agent is stopped before the server, so it still has its peer while shutting down. `docs`
  // stays as last read, so later arrivals are not checked.
  const int status = agent.Interrupt();
  server.Stop();

  EXPECT_EQ(status, 0) << "stderr: " << slurp(err);
  EXPECT_THAT(slurp(out),
              ::testing::MatchesRegex("Tarn Agent 2\\.6\\.1 running \\(state: .*\\)\n"));
  ASSERT_TRUE(hasDataset(docs, "tarn.agent")) << "stderr: " << slurp(err);
  ASSERT_TRUE(hasDataset(docs, "tarn.system.uptime"));
  // The identity stamp must be on every document, not only on the two datasets awaited above.
  for (const json& d : docs) {
    SCOPED_TRACE(d.dump());
    EXPECT_EQ(d.value("/tarn/device_id"_json_pointer, std::string()), "dev-e2e");
    EXPECT_EQ(d.value("/organization/id"_json_pointer, std::string()), "org-e2e");
    EXPECT_EQ(d.value("/organization/name"_json_pointer, std::string()), "End To End");
    EXPECT_EQ(d.value("/host/architecture"_json_pointer, std::string()), "x86_64");
    EXPECT_EQ(d.value("/host/os/type"_json_pointer, std::string()), "windows");
    EXPECT_TRUE(d.contains("/host/hostname"_json_pointer));
  }

  // The spool the agent left reopens, with nothing torn in it.
  for (bool elevated : {false, true}) {
    os.elevated = elevated;
    std::string spoolDir = config::JoinPath(os.Flavor(), config::StateDir(os), "spool");
    if (!std::filesystem::exists(spoolDir)) continue;
    auto spool = telemetry::OpenSpool(spoolDir, 1 << 20);
    ASSERT_TRUE(spool) << spool.error().Message();
    telemetry::Batch b = (*spool)->Next(5000, 4194304);
    for (size_t i = 0; i < b.Size(); ++i) {
      // With exceptions turned off, a torn line parses to a discarded value, which is not an
      // object, so the check fails and shows the line instead of throwing. An empty batch passes,
      // as everything may have been delivered.
      EXPECT_TRUE(json::parse(b.Line(i), nullptr, false).is_object()) << b.Line(i);
    }
  }
}

}  // namespace
}  // namespace tarn::agent

#endif  // TARN_HAVE_TEST_SERVER
