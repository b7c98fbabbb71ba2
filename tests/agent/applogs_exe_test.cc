// End to end for application logs: the real executable started with "_agent" three times over a
// Windows-like tree (SystemDrive, ProgramFiles, ProgramData in a temporary folder) holding an
// nginx access and error log and a custom multi-line source, delivering to the vendor stand-in.
// The product polls its event sources once at start and then every 30 s, so each step of the
// story happens across a restart: the first start places the tailers at the files' ends, the
// second reads the appended lines (leaving one multi-line record pending when it is stopped), the
// third reads across a rename rotation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if TARN_HAVE_TEST_SERVER

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/paths.h"
#include "support/agent_process.h"

namespace tarn::agent {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using tarn::testing::AgentProcess;
using tarn::testing::ReadIngested;

std::string slurp(const std::string& path) {
  auto text = platform::ReadFile(path);
  return text ? *text : std::string();
}

void append(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::app | std::ios::binary);
  f << text;
}

std::string str(const json& d, const char* pointer) {
  return d.value(json::json_pointer(pointer), std::string());
}

std::string accessLine(const std::string& path, int status) {
  return "10.1.2.3 - - [16/Dec/2026:00:00:01 +0000] \"GET " + path + "?q=1 HTTP/1.1\" " +
         std::to_string(status) + " 512 \"-\" \"curl/8.4.0\"\n";
}

std::string errorLine(const std::string& what) {
  return "2026/12/16 00:00:02 [error] 4242#4711: *9 open() \"C:/nginx/html/" + what +
         "\" failed (2: The system cannot find the file specified), client: 10.9.8.7, server: "
         "localhost\n";
}

// Polls `cond` every 50 ms for up to 60 s (the machine is shared and often loaded).
bool waitFor(const std::function<bool()>& cond) {
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    if (cond()) return true;
  }
  return cond();
}

TEST(AgentExecutable, TailsServerAndCustomLogsAcrossRestartsAndRotation) {
  auto base = tarn::testing::CompiledLoopbackBase();
  if (!base) {
    GTEST_SKIP() << "the compiled-in base URL is not a loopback stand-in: " << config::BaseURL;
  }
  tarn::testing::AgentMachine machine;
  auto& dir = machine.dir;
  auto& os = machine.os;
  const std::string systemDrive = dir.File("C"), programFiles = dir.File("C/Program Files");
  const std::string nginxLogs = systemDrive + "/nginx-1.24.0/logs", shop = systemDrive + "/shop";
  for (const std::string& d : {programFiles, nginxLogs, shop}) {
    ASSERT_TRUE(platform::MakeDirs(d, 0755)) << d;
  }
  const std::string access = nginxLogs + "/access.log", errors = nginxLogs + "/error.log",
                    custom = shop + "/orders.log";
  // Lines written before the first start are history: never sent.
  append(access, accessLine("/old", 200));
  append(errors, errorLine("old"));
  append(custom, "2026-12-16T00:00:00Z INFO old record\n");

  ASSERT_TRUE(machine.SaveRegistered(base->url));
  json sources = {{"sources",
                   {{{"name", "shop"},
                     {"paths", {shop + "/*.log"}},
                     {"format", "regex"},
                     {"pattern", R"(^(?P<timestamp>\S+) (?P<level>\w+) (?P<message>.*))"},
                     {"multiline", {{"start", R"(^\d{4}-)"}}}}}}};
  std::vector<std::string> checkpointFiles;
  for (bool elevated : {false, true}) {
    os.elevated = elevated;
    ASSERT_TRUE(platform::WriteFile(config::JoinPath(os.Flavor(), config::Dir(os), "sources.json"),
                                    sources.dump()));
    checkpointFiles.push_back(
        config::JoinPath(os.Flavor(), config::StateDir(os), "checkpoints.json"));
  }

  tarn::testing::IngestStandin server(*base, dir.str());
  if (!server.Bound()) {
    GTEST_SKIP() << "port " << base->port << " is in use (a stand-in already running?)";
  }
  const std::vector<std::string> env =
      machine.Env({"SystemDrive=" + systemDrive, "ProgramFiles=" + programFiles});
  const std::string out = dir.File("stdout"), err = dir.File("stderr"),
                    store = dir.File("ingest.ndjson");

  // The application-log documents delivered so far, by dataset.
  auto appDocs = [&] {
    std::map<std::string, std::vector<json>> by;
    for (json& d : ReadIngested(store)) {
      std::string ds = str(d, "/event/dataset");
      if (ds == "tarn.nginx.access" || ds == "tarn.nginx.error" || ds == "tarn.custom.shop") {
        by[ds].push_back(std::move(d));
      }
    }
    return by;
  };
  auto count = [&](const std::string& dataset, const std::string& needle) {
    int n = 0;
    auto docs = appDocs();
    for (const json& d : docs[dataset]) {
      if (str(d, "/message").find(needle) != std::string::npos) ++n;
    }
    return n;
  };
  auto positioned = [&] {
    for (const std::string& f : checkpointFiles) {
      json j = json::parse(slurp(f), nullptr, false);
      if (j.is_object() && j.contains("tail:" + access) && j.contains("tail:" + errors) &&
          j.contains("tail:" + custom)) {
        return true;
      }
    }
    return false;
  };

  // 1. First start: the tailers take the files' ends as their positions.
  {
    AgentProcess agent(env, out, err);
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(waitFor(positioned)) << "stderr: " << slurp(err);
    EXPECT_EQ(agent.Interrupt(), 0) << "stderr: " << slurp(err);
  }
  EXPECT_TRUE(appDocs().empty()) << "history was sent";

  // 2. Lines appended while stopped arrive at the next start; the custom file's second record
  // has no successor yet, so it is pending when the agent is interrupted.
  append(access, accessLine("/a1", 200) + accessLine("/a2", 404) + accessLine("/a3", 503));
  append(errors, errorLine("e1"));
  append(custom,
         "2026-12-16T00:00:03Z ERROR c1 payment failed\n  at Checkout.Pay\n  at Orders.Run\n"
         "2026-12-16T00:00:04Z WARN c2 slow order\n  waited 12 s\n");
  {
    AgentProcess agent(env, out, err);
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(waitFor([&] {
      return count("tarn.nginx.access", "/a3") == 1 && count("tarn.nginx.error", "e1") == 1 &&
             count("tarn.custom.shop", "c1") == 1;
    })) << "stderr: "
        << slurp(err);
    EXPECT_EQ(agent.Interrupt(), 0) << "stderr: " << slurp(err);
  }

  // 3. A rename rotation to "access.log.1" while stopped: the renamed file's unread end and the
  // new file's lines both arrive, once each; the pending record arrives too (flushed into the
  // spool at the stop, sent by now).
  append(access, accessLine("/a4", 200));
  ASSERT_EQ(std::rename(access.c_str(), (access + ".1").c_str()), 0);
  append(access, accessLine("/a5", 201) + accessLine("/a6", 302));
  append(custom, "2026-12-16T00:00:05Z INFO c3 done\n");
  {
    AgentProcess agent(env, out, err);
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(waitFor([&] {
      return count("tarn.nginx.access", "/a4") >= 1 && count("tarn.nginx.access", "/a6") >= 1 &&
             count("tarn.custom.shop", "c2") >= 1;
    })) << "stderr: "
        << slurp(err);
    // Anything sent twice would follow the last expected document closely.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(agent.Interrupt(), 0) << "stderr: " << slurp(err);
  }

  auto docs = appDocs();
  // Every appended line exactly once, no history, with its parsed fields.
  const std::map<std::string, int> statuses = {{"/a1", 200}, {"/a2", 404}, {"/a3", 503},
                                               {"/a4", 200}, {"/a5", 201}, {"/a6", 302}};
  ASSERT_EQ(docs["tarn.nginx.access"].size(), statuses.size())
      << json(docs["tarn.nginx.access"]).dump(1);
  for (const json& d : docs["tarn.nginx.access"]) {
    SCOPED_TRACE(d.dump());
    std::string path = str(d, "/url/path");
    ASSERT_TRUE(statuses.contains(path));
    EXPECT_EQ(count("tarn.nginx.access", path + "?"), 1);
    EXPECT_EQ(d.value("/http/response/status_code"_json_pointer, 0), statuses.at(path));
    EXPECT_EQ(str(d, "/http/request/method"), "GET");
    EXPECT_EQ(str(d, "/url/query"), "q=1");
    EXPECT_EQ(str(d, "/source/ip"), "10.1.2.3");
    EXPECT_EQ(d.value("/http/response/body/bytes"_json_pointer, 0), 512);
    EXPECT_EQ(str(d, "/service/type"), "nginx");
    EXPECT_EQ(str(d, "/tarn/device_id"), "dev-e2e");
    EXPECT_EQ(str(d, "/@timestamp").substr(0, 19), "2026-12-16T00:00:01");
  }

  ASSERT_EQ(docs["tarn.nginx.error"].size(), 1u);
  const json& e = docs["tarn.nginx.error"][0];
  EXPECT_EQ(str(e, "/log/level"), "error");
  EXPECT_EQ(e.value("/process/pid"_json_pointer, 0), 4242);
  EXPECT_EQ(str(e, "/source/ip"), "10.9.8.7");
  EXPECT_EQ(str(e, "/log/file/path"), errors);
  EXPECT_EQ(str(e, "/service/type"), "nginx");

  // c3 is pending at the last stop: flushed into the spool then, sent at most once (by that stop
  // or the next start).
  std::map<std::string, json> shopBy;
  for (const json& d : docs["tarn.custom.shop"]) {
    EXPECT_TRUE(shopBy.emplace(str(d, "/log/level"), d).second) << "twice: " << d.dump();
  }
  ASSERT_TRUE(shopBy.contains("error") && shopBy.contains("warn"));
  EXPECT_EQ(str(shopBy["error"], "/message"),
            "c1 payment failed\n  at Checkout.Pay\n  at Orders.Run");
  EXPECT_EQ(str(shopBy["error"], "/@timestamp").substr(0, 19), "2026-12-16T00:00:03");
  EXPECT_EQ(str(shopBy["warn"], "/message"), "c2 slow order\n  waited 12 s");
  EXPECT_EQ(str(shopBy["warn"], "/service/type"), "shop");
  EXPECT_EQ(str(shopBy["warn"], "/log/file/path"), custom);
}

}  // namespace
}  // namespace tarn::agent

#endif  // TARN_HAVE_TEST_SERVER
