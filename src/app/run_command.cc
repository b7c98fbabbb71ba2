#include "app/run_command.h"

#include <cstdio>

#include "base/format.h"

namespace tarn::app {
namespace {

Status notAvailable(const std::string& what) {
  return Fail(errc::kUnsupported, what + " is not available in this build");
}

}  // namespace

Status runCommand(platform::Platform&, const std::vector<std::string>& args) {
  const std::string& cmd = args.at(0);
  if (cmd == "_agent") return notAvailable("the agent");
  if (cmd == "pause" || cmd == "resume" || cmd == "disconnect") {
    return notAvailable("the " + cmd + " command");
  }
  if (cmd == "service") return notAvailable("the service command");
  return Fail(errc::kInvalidArgument, "unknown command " + Quote(cmd));
}

int Main(platform::Platform& os, const std::vector<std::string>& argv) {
  if (argv.size() < 2) {
    // The desktop window is not part of this build; say so and leave without harm.
    std::fputs("tarn-gui: the desktop window is not available in this build\n", stderr);
    return 0;
  }
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  if (auto st = runCommand(os, args); !st) {
    std::fprintf(stderr, "tarn-gui: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace tarn::app
