#include "app/run_command.h"

#include <cstdio>

#include "agent/agent.h"
#include "base/format.h"
#include "cli/commands.h"
#include "gui/run.h"
#include "platform/service_manager.h"
#include "platform/signals.h"
#include "service/service.h"

namespace tarn::app {
namespace {

// Runs the agent under the service host: as the service when the service manager started the
// process, otherwise in the console until an interrupt or termination request.
Status runAgent(platform::Platform& os) {
  CancelSource stop;
  auto services = platform::MakeNativeServiceControl();
  // Under the service manager no console handler is installed: the service stops by its control
  // only, never because a user logged off. In the console, without a listener (no console, for
  // instance) the default handling still ends the run.
  auto isService = services->IsService();
  Result<std::unique_ptr<platform::StopSignals>> signals = nullptr;
  if (!isService || !*isService) {
    signals = platform::ListenForStop(stop);
    if (!signals) std::fprintf(stderr, "tarn: %s\n", signals.error().Message().c_str());
  }
  Status result = service::RunAgent(*services, stop.Token(), [&os](const CancelToken& token) {
    auto agent = agent::Agent::New(os);
    if (!agent) return Status(Fail(agent.error()));
    return (*agent)->Run(token);
  });
  if (signals) signals->reset();  // stops listening for the two signals
  return result;
}

}  // namespace

Status runCommand(platform::Platform& os, const std::vector<std::string>& args,
                  const std::string& program) {
  const std::string& cmd = args.at(0);
  if (cmd == "_agent") return runAgent(os);
  const cli::Console console{os, program};
  if (cmd == "pause") return cli::RunPause(console, true);
  if (cmd == "resume") return cli::RunPause(console, false);
  if (cmd == "disconnect") return cli::RunDisconnect(console);
  if (cmd == "service") return cli::RunService(console, args.size() > 1 ? args[1] : "status");
  return Fail(errc::kInvalidArgument, "unknown command " + Quote(cmd));
}

int Main(platform::Platform& os, const std::vector<std::string>& argv) {
  if (argv.size() < 2) {
    return gui::Run(os);
  }
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  if (auto st = runCommand(os, args, argv[0]); !st) {
    std::fprintf(stderr, "tarn-gui: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace tarn::app
