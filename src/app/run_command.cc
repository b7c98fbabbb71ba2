#include "app/run_command.h"

#include <cstdio>

#include "agent/agent.h"
#include "base/format.h"
#include "cli/commands.h"
#include "gui/run.h"
#include "platform/signals.h"
#include "service/service.h"

namespace tarn::app {
namespace {

// Runs the agent under the service host: as the service when the service manager started the
// process, otherwise in the console until an interrupt or termination request.
Status runAgent(platform::Platform& os) {
  std::stop_source stop;
  // Without a listener (no console, for instance) the service manager or the default handling
  // still ends the run.
  auto signals = platform::ListenForStop(stop);
  if (!signals) std::fprintf(stderr, "tarn: %s\n", signals.error().Message().c_str());
  Status result = service::RunAgent(stop.get_token(), [&os](std::stop_token token) -> Status {
    auto agent = agent::Agent::New(os);
    if (!agent) return Fail(agent.error());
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
