// Running a program with administrator rights. On Windows the program goes through the elevation
// prompt (ShellExecuteEx with the "runas" verb) and the call waits for it to end. The POSIX
// stand-in has no prompt: an already elevated process (effective uid 0) runs the program
// directly, any other gets kUnsupported. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarn::platform {

struct ElevatedCommand {
  std::string program;
  std::vector<std::string> args;  // what the POSIX stand-in passes as the argument list
  std::string parameters;         // the same arguments quoted into one Windows command line
};

class Elevator {
 public:
  virtual ~Elevator() = default;
  // Starts the command elevated and waits for it without a time limit. Success carries the exit
  // code, or nullopt when none could be read (or no process came back). kCancelled when the user
  // declined the prompt; kInvalidArgument when the program path is not valid text.
  virtual Result<std::optional<uint32_t>> RunElevated(const ElevatedCommand& command) = 0;
};

std::unique_ptr<Elevator> MakeNativeElevator();

}  // namespace tarn::platform
