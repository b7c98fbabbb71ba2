// A stand-in agent for the window tests: the real control server with a scripted handler. Reads
// commands from standard input, one per line, and answers each with "ok" on standard output:
//   registered | unregistered | paused | resumed   set the status
//   version V                                        the agent's reported version
//   hold N | release                                 hold a registration after step N starts
//   holdpause | releasepause                         hold pause requests
//   hang | unhang                                    status requests never answer / answer again
//   stop | start                                     close the control socket / open it again
// A registration with the PIN "0000" fails with "invalid organization ID or PIN". Each request is
// logged to standard error as "call <method>".
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include "base/cancel.h"
#include <string>
#include <thread>

#include "base/error.h"
#include "ipc/server.h"
#include "platform/platform.h"

namespace {

using namespace tarn;
using namespace std::chrono_literals;

class ScriptedAgent : public ipc::Handler {
 public:
  std::mutex mu;
  std::condition_variable cv;
  ipc::StatusResponse status;
  int holdAt = -1;
  bool hang = false;
  bool holdPause = false;

  ScriptedAgent() {
    status.OrgID = "acme-corp";
    status.OrgName = "Acme Corp";
    status.DeviceID = "0123456789abcdefghijklmn";
    status.DeviceName = "test-pc";
    status.OS = "windows";
    status.Platform = "amd64";
    status.Version = "2.6.1";
    status.RegisteredAt = Time::At(SysNanos(std::chrono::seconds(1772701622)));
  }

  ipc::StatusResponse Status() override {
    std::unique_lock lock(mu);
    std::fprintf(stderr, "call status\n");
    cv.wait(lock, [&] { return !hang; });
    ipc::StatusResponse s = status;
    if (s.Registered) {
      s.LastSync = Time::Now();
      s.LastDelivered = Time::Now();
    } else {
      s = ipc::StatusResponse{};
      s.Version = status.Version;
    }
    return s;
  }
  ipc::AboutResponse About() override { return {}; }
  ::tarn::Status SetPaused(bool paused) override {
    std::unique_lock lock(mu);
    std::fprintf(stderr, "call pause %d\n", paused);
    cv.wait(lock, [&] { return !holdPause; });
    status.Paused = paused;
    return {};
  }
  Result<ipc::RegisterResult> Register(const std::string& org, const std::string& pin,
                                       const ipc::ProgressCallback& progress) override {
    std::fprintf(stderr, "call register %s %s\n", org.c_str(), pin.c_str());
    if (pin == "0000") return Fail("invalid organization ID or PIN");
    for (int step = 0; step < 4; ++step) {
      progress({step, 4, "step", "in_progress", ""});
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return holdAt != step; });
      }
      std::this_thread::sleep_for(50ms);
      progress({step, 4, "step", "complete", ""});
    }
    std::lock_guard lock(mu);
    status.Registered = true;
    status.OrgID = org;
    return ipc::RegisterResult{org, status.OrgName, status.DeviceID};
  }
  ::tarn::Status Disconnect() override {
    std::lock_guard lock(mu);
    std::fprintf(stderr, "call disconnect\n");
    status.Registered = false;
    return {};
  }
  ::tarn::Status ImportLegacy(const ipc::LegacyConfig&) override { return {}; }
};

}  // namespace

int main() {
  auto os = platform::MakeNativePlatform();
  ScriptedAgent agent;
  std::unique_ptr<CancelSource> stop;
  std::unique_ptr<ipc::Server> server;
  auto start = [&]() -> bool {
    stop = std::make_unique<CancelSource>();
    server = std::make_unique<ipc::Server>(*os, agent);
    if (auto st = server->Start(stop->Token()); !st) {
      std::fprintf(stderr, "fake agent: %s\n", st.error().Message().c_str());
      return false;
    }
    return true;
  };
  auto halt = [&] {
    if (!server) return;
    stop->Cancel();
    {
      std::lock_guard lock(agent.mu);
      agent.hang = false;
      agent.holdPause = false;
      agent.holdAt = -1;
    }
    agent.cv.notify_all();
    server.reset();
  };
  if (!start()) return 1;
  std::string line;
  std::cout << "ready" << std::endl;
  while (std::getline(std::cin, line)) {
    {
      std::lock_guard lock(agent.mu);
      if (line == "registered") agent.status.Registered = true;
      if (line == "unregistered") agent.status.Registered = false;
      if (line == "paused") agent.status.Paused = true;
      if (line == "resumed") agent.status.Paused = false;
      if (line.rfind("version ", 0) == 0) agent.status.Version = line.substr(8);
      if (line.rfind("hold ", 0) == 0) agent.holdAt = std::stoi(line.substr(5));
      if (line == "release") agent.holdAt = -1;
      if (line == "holdpause") agent.holdPause = true;
      if (line == "releasepause") agent.holdPause = false;
      if (line == "hang") agent.hang = true;
      if (line == "unhang") agent.hang = false;
    }
    agent.cv.notify_all();
    if (line == "stop") halt();
    if (line == "start" && !server && !start()) return 1;
    std::cout << "ok" << std::endl;
  }
  halt();
  return 0;
}
