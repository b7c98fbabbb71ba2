// Windows command-line quoting, pure so it is testable anywhere. CreateProcess and ShellExecuteEx
// take one string that the child splits again with the CommandLineToArgvW rules; QuoteWindowsArg
// produces text that splits back into exactly the original argument.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarn::platform {

// An argument without blanks, tabs, line feeds, vertical tabs or quotes, and not empty, is
// returned as it is. Otherwise it is wrapped in double quotes; a run of backslashes before a quote
// (or before the closing quote) is doubled and the quote itself escaped.
std::string QuoteWindowsArg(std::string_view arg);

// The quoted arguments joined by single blanks.
std::string JoinWindowsArgs(const std::vector<std::string>& args);

}  // namespace tarn::platform
