/*
 * Starts a program through an Elevator, passing the arguments both as a list and as one quoted
 * line, and turns a declined prompt, a failed start and a non-zero exit into distinct errors.
 */
#include "elevate/elevate.h"

#include "platform/command_line.h"

namespace tarn::elevate {

std::string quoteArgs(const std::vector<std::string>& args) {
  return platform::JoinWindowsArgs(args);
}

Status Run(platform::Elevator& elevator, const std::string& program,
           const std::vector<std::string>& args) {
  auto code = elevator.RunElevated({program, args, quoteArgs(args)});
  if (!code) {
    if (code.error().Is(errc::kCancelled)) {
      return Fail(errc::kCancelled, std::string(kPromptCancelled));
    }
    return Fail(code.error().Wrap("starting elevated process"));
  }
  // The outer Result tells whether the start worked, the inner optional whether there is an exit
  // code.
  if (code->has_value() && **code != 0) {
    return Fail("the elevated command failed (exit code " + std::to_string(**code) + ")");
  }
  return Ok();
}

Status Run(const std::string& program, const std::vector<std::string>& args) {
  auto elevator = platform::MakeNativeElevator();
  return Run(*elevator, program, args);
}

}  // namespace tarn::elevate
