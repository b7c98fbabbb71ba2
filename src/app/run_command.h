// Command dispatch: picks the program's face from the first argument. Names are compared exactly
// and case-sensitively; arguments beyond those a command takes are ignored.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

namespace tarn::app {

// Runs the command named by args[0] ("_agent", "pause", "resume", "disconnect", "service").
// Anything else: "unknown command %q". `program` is the program path as it was started (the
// console commands name it in their hints).
Status runCommand(platform::Platform& os, const std::vector<std::string>& args,
                  const std::string& program = "tarn-gui");

// The process entry: no argument opens the desktop window (gui::Run); otherwise runCommand, and an error is written
// as "tarn-gui: <message>" to standard error with exit status 1.
int Main(platform::Platform& os, const std::vector<std::string>& argv);

}  // namespace tarn::app
