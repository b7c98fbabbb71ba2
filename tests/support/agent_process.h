// For end-to-end tests that run the real executable with "_agent" on Linux: a temporary machine
// (home, ProgramData) holding a registered configuration, the vendor stand-in's ingest routes on
// the compiled-in loopback base URL, the agent process itself, and the documents the stand-in
// stored. Only with TARN_HAVE_TEST_SERVER (cpp-httplib and the stand-in).
#pragma once

#if TARN_HAVE_TEST_SERVER

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/build.h"
#include "config/config.h"
#include "platform/files.h"
#include "standin.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace tarn::testing {

// The port and path prefix of the compiled-in base URL when it is a loopback stand-in
// ("http://127.0.0.1:<port>[/prefix]"); nullopt in builds for a real vendor.
struct LoopbackBase {
  std::string url;
  int port = 0;
  std::string prefix;
};
inline std::optional<LoopbackBase> CompiledLoopbackBase() {
  std::smatch m;
  std::string base(config::BaseURL);
  if (!std::regex_match(base, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/.*)?)"))) {
    return std::nullopt;
  }
  return LoopbackBase{base, std::stoi(m[1]), m[2].str()};
}

// A temporary machine with a home and a ProgramData folder, and the platform that finds them.
struct AgentMachine {
  AgentMachine() {
    EXPECT_TRUE(platform::MakeDirs(home, 0700));
    EXPECT_TRUE(platform::MakeDirs(programData, 0755));
    os.home = home;
    os.env["ProgramData"] = programData;
  }
  // A registered configuration for `server`, saved where the agent looks for it elevated or not.
  Status SaveRegistered(const std::string& server) {
    config::Config cfg;
    cfg.Registered = true;
    cfg.OrgID = "org-e2e";
    cfg.OrgName = "End To End";
    cfg.DeviceID = "dev-e2e";
    cfg.AccessToken = "tarn-dev-token";
    cfg.Server = server;
    for (bool elevated : {false, true}) {
      os.elevated = elevated;
      if (auto st = cfg.Save(os); !st) return st;
    }
    return Ok();
  }
  // The environment of an agent process on this machine, plus `extra` ("NAME=value").
  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = {"HOME=" + home, "ProgramData=" + programData,
                                    "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  TempDir dir;
  const std::string home = dir.File("home"), programData = dir.File("ProgramData");
  FakePlatform os;
};

// The stand-in's ingest routes on the base's port, storing into `data_dir`/"ingest.ndjson";
// served until the object goes away. Bound() is false when the port is taken.
class IngestStandin {
 public:
  IngestStandin(const LoopbackBase& base, const std::string& data_dir) {
    standin::Options opts;
    opts.port = base.port;
    opts.prefix = base.prefix;
    opts.data_dir = data_dir;
    opts.quiet = true;
    standin::RegisterIngestRoutes(server_, opts);
    bound_ = server_.bind_to_port("127.0.0.1", base.port);
    if (bound_) serving_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~IngestStandin() { Stop(); }
  bool Bound() const { return bound_; }
  void Stop() {
    if (!serving_.joinable()) return;
    server_.stop();
    serving_.join();
  }

 private:
  httplib::Server server_;
  bool bound_ = false;
  std::thread serving_;
};

// The real executable started with "_agent" in `env`, its output appended to `out` and `err`.
// Killed when the object goes away unless Interrupt ended it.
class AgentProcess {
 public:
  AgentProcess(const std::vector<std::string>& env, const std::string& out,
               const std::string& err) {
    const std::string exe = std::string(TARN_BINARY_DIR) + "/src/app/tarn-gui";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> envCopy = env;
    std::vector<char*> envp;
    for (auto& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = exe, arg1 = "_agent";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    started_ = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~AgentProcess() {
    if (started_ && pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  bool Started() const { return started_; }
  // SIGINT and the exit status (-1 when it did not end normally).
  int Interrupt() {
    kill(pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = 0;
  bool started_ = false;
};

// The documents stored in an NDJSON file (unreadable lines skipped; none when it is missing).
inline std::vector<nlohmann::json> ReadIngested(const std::string& path) {
  std::vector<nlohmann::json> out;
  auto text = platform::ReadFile(path);
  std::istringstream in(text ? *text : std::string());
  for (std::string line; std::getline(in, line);) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace tarn::testing

#endif  // TARN_HAVE_TEST_SERVER
