/*
 * Builds the PowerShell argument list, passes it with the limit and cancel token to the platform's
 * tool runner, and edits the captured output in place before returning it.
 */
#include "platform/powershell.h"

namespace tarn::platform {

std::vector<std::string> PowerShellArgs(const PowerShellRun& run) {
  std::vector<std::string> argv{"powershell"};
  if (run.nonInteractiveFirst) {
    argv.insert(argv.end(), {"-NonInteractive", "-NoProfile"});
  } else {
    argv.insert(argv.end(), {"-NoProfile", "-NonInteractive"});
  }
  argv.push_back("-Command");
  argv.push_back(std::string(kPowerShellUtf8Prefix) + run.command);
  return argv;
}

Result<ToolOutput> RunPowerShell(Platform& os, const PowerShellRun& run) {
  ToolRun tool;
  tool.argv = PowerShellArgs(run);
  tool.limit = run.limit;
  tool.cancel = run.cancel;
  auto out = os.RunTool(tool);
  if (!out) return out;
  // The mark is three bytes in UTF-8; only one at the very start is dropped.
  if (out->out.starts_with("\xEF\xBB\xBF")) out->out.erase(0, 3);
  return out;
}

}  // namespace tarn::platform
