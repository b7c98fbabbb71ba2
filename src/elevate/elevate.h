// Running a program with administrator rights through the Windows elevation prompt, waiting for
// it and reporting its failure. The desktop window uses it to run its own console commands
// elevated. Run blocks until the elevated program ends; it keeps no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/elevation.h"

namespace tarn::elevate {

inline constexpr std::string_view kPromptCancelled = "the administrator prompt was cancelled";

// Starts `program` elevated with `args` and waits for it. Errors: kPromptCancelled (kind
// kCancelled) when the user declined; "starting elevated process: %w" for any other start
// failure; "the elevated command failed (exit code %d)" for a non-zero exit code. An exit code
// that cannot be read counts as success.
Status Run(platform::Elevator& elevator, const std::string& program,
           const std::vector<std::string>& args);
Status Run(const std::string& program, const std::vector<std::string>& args);  // native

// The arguments quoted by the rules with which the Microsoft C runtime and CommandLineToArgvW
// split a command line, joined by single blanks: each argument reads back unchanged.
std::string quoteArgs(const std::vector<std::string>& args);

}  // namespace tarn::elevate
