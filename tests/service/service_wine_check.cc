// A small stand-in for the product executable, for checking the real service manager under Wine
// (scripts/wine-service-check.sh). It speaks the product's service commands:
//   service install | service uninstall | service status   Install, Uninstall, Query
//   _agent    RunAgent with a run function that records "started" and, once cancelled,
//             "stopped" in %ProgramData%\TarnServiceCheck\agent.log
//   direct    RunAgent from a console: prints what the run function returned
// Exit status 0 on success, 1 with "service_wine_check: <error>" on standard error otherwise.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "config/paths.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "service/service.h"

namespace {

using tarn::CancelToken;
using tarn::Fail;
using tarn::Ok;
using tarn::Status;
namespace config = tarn::config;
namespace platform = tarn::platform;
namespace service = tarn::service;

std::string logPath(platform::Platform& os) {
  std::string data = os.Getenv("ProgramData").value_or("");
  if (data.empty()) data = "C:\\ProgramData";
  return config::JoinPath(os.Flavor(), data, "TarnServiceCheck");
}

void appendLine(const std::string& dir, const std::string& line) {
  (void)platform::MakeDirs(dir, 0755);
  const std::string path = config::JoinPath(platform::PathFlavor::kWindows, dir, "agent.log");
  auto old = platform::ReadFile(path);
  (void)platform::WriteFile(path, (old ? *old : std::string()) + line + "\n");
}

Status run(platform::Platform& os, const std::vector<std::string>& args) {
  const std::string cmd = args.size() > 1 ? args[1] : "";
  const std::string sub = args.size() > 2 ? args[2] : "status";
  if (cmd == "service" && sub == "install") return service::Install(os);
  if (cmd == "service" && sub == "uninstall") return service::Uninstall(os);
  if (cmd == "service" && sub == "status") {
    service::QueryResult q = service::Query(os);
    std::printf("installed=%d running=%d path=%s\n", q.installed ? 1 : 0, q.running ? 1 : 0,
                q.path.c_str());
    return Ok();
  }
  if (cmd == "_agent") {
    const std::string dir = logPath(os);
    return service::RunAgent(CancelToken(), [&dir](const CancelToken& token) -> Status {
      appendLine(dir, "started");
      token.Wait();
      appendLine(dir, "stopped");
      return Ok();
    });
  }
  if (cmd == "direct") {
    Status st = service::RunAgent(CancelToken(),
                                  [](const CancelToken&) -> Status { return Fail("ran directly"); });
    std::printf("direct: %s\n", st ? "ok" : st.error().Message().c_str());
    return Ok();
  }
  return Fail("unknown command " + cmd);
}

}  // namespace

int main(int argc, char** argv) {
  auto os = tarn::platform::MakeNativePlatform();
  Status st = run(*os, tarn::platform::ProcessArgs(argc, argv));
  if (!st) {
    std::fprintf(stderr, "service_wine_check: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
