// The one way the collectors run PowerShell: "powershell" with its two non-interactive flags,
// "-Command" and one command text, under a time limit and the caller's cancellation. PowerShell
// writes to a pipe in the console's OEM code page, so every command text starts with a prefix
// that switches its output to UTF-8 (without byte-order mark); a byte-order mark that still
// leads the output is removed.
#pragma once

#include <chrono>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "platform/platform.h"

namespace tarn::platform {

// Put in front of every command text.
inline constexpr std::string_view kPowerShellUtf8Prefix =
    "[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false);";

struct PowerShellRun {
  std::string command;  // the command text, without the prefix
  std::chrono::milliseconds limit = std::chrono::seconds(120);
  CancelToken cancel;
  // "-NonInteractive", "-NoProfile" (the software and network probes) instead of the usual
  // "-NoProfile", "-NonInteractive".
  bool nonInteractiveFirst = false;
};

// The argument list of `run` (argv[0] "powershell").
std::vector<std::string> PowerShellArgs(const PowerShellRun& run);

// Runs it. Errors are RunTool's (not found, timed out, cancelled); the exit status is left to
// the caller, since what a non-zero exit means differs between commands.
Result<ToolOutput> RunPowerShell(Platform& os, const PowerShellRun& run);

}  // namespace tarn::platform
