// End to end: the real executable started with "_agent" against the vendor stand-in on the
// compiled-in base URL (loopback in development builds).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if TARN_HAVE_TEST_SERVER

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "config/build.h"
#include "config/config.h"
#include "config/paths.h"
#include "platform/files.h"
#include "standin.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "telemetry/spool.h"

extern char** environ;

namespace tarn::agent {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

std::string slurp(const std::string& path) {
  auto text = platform::ReadFile(path);
  return text ? *text : std::string();
}

std::vector<json> ingested(const std::string& path) {
  std::vector<json> out;
  std::istringstream in(slurp(path));
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

bool hasDataset(const std::vector<json>& docs, const std::string& dataset) {
  for (const json& d : docs) {
    if (d.value("/event/dataset"_json_pointer, std::string()) == dataset) return true;
  }
  return false;
}

TEST(AgentExecutable, DeliversStampedDocumentsAndStopsCleanlyOnInterrupt) {
  std::smatch m;
  std::string base(config::BaseURL);
  if (!std::regex_match(base, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/.*)?)"))) {
    GTEST_SKIP() << "the compiled-in base URL is not a loopback stand-in: " << base;
  }
  const int port = std::stoi(m[1]);

  tarn::testing::TempDir dir;
  const std::string home = dir.File("home"), programData = dir.File("ProgramData");
  ASSERT_TRUE(platform::MakeDirs(home, 0700));
  ASSERT_TRUE(platform::MakeDirs(programData, 0755));

  // A registered configuration where the agent will look for it, elevated or not.
  config::Config cfg;
  cfg.Registered = true;
  cfg.OrgID = "org-e2e";
  cfg.OrgName = "End To End";
  cfg.DeviceID = "dev-e2e";
  cfg.AccessToken = "tarn-dev-token";
  cfg.Server = base;
  tarn::testing::FakePlatform os;
  os.home = home;
  os.env["ProgramData"] = programData;
  for (bool elevated : {false, true}) {
    os.elevated = elevated;
    ASSERT_TRUE(cfg.Save(os));
  }

  standin::Options opts;
  opts.port = port;
  opts.prefix = m[2].str();
  opts.data_dir = dir.str();
  opts.quiet = true;
  httplib::Server server;
  standin::RegisterIngestRoutes(server, opts);
  if (!server.bind_to_port("127.0.0.1", port)) {
    GTEST_SKIP() << "port " << port << " is in use (a stand-in already running?)";
  }
  std::thread serving([&] { server.listen_after_bind(); });

  const std::string exe = std::string(TARN_BINARY_DIR) + "/src/app/tarn-gui";
  const std::string out = dir.File("stdout"), err = dir.File("stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> env = {"HOME=" + home, "ProgramData=" + programData,
                                  "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = exe, arg1 = "_agent";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0) << exe;
  posix_spawn_file_actions_destroy(&actions);

  // The first sample step runs as collection starts, and delivery sends at once.
  const std::string store = dir.File("ingest.ndjson");
  std::vector<json> docs;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    docs = ingested(store);
    if (hasDataset(docs, "tarn.agent") && hasDataset(docs, "tarn.system.uptime")) break;
  }

  ASSERT_EQ(kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  server.stop();
  serving.join();

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "status " << status << "; stderr: " << slurp(err);
  EXPECT_THAT(slurp(out),
              ::testing::MatchesRegex("Tarn Agent 2\\.6\\.1 running \\(state: .*\\)\n"));
  ASSERT_TRUE(hasDataset(docs, "tarn.agent")) << "stderr: " << slurp(err);
  ASSERT_TRUE(hasDataset(docs, "tarn.system.uptime"));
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
      EXPECT_TRUE(json::parse(b.Line(i), nullptr, false).is_object()) << b.Line(i);
    }
  }
}

}  // namespace
}  // namespace tarn::agent

#endif  // TARN_HAVE_TEST_SERVER
