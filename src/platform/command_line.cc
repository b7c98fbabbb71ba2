/*
 * Builds the command line one argument at a time, holding back each run of backslashes until what
 * follows shows whether it must be doubled.
 */
#include "platform/command_line.h"

namespace tarn::platform {

std::string QuoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      // One backslash before a quote becomes three: two for itself, one for the quote.
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

std::string JoinWindowsArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    out += QuoteWindowsArg(a);
  }
  return out;
}

}  // namespace tarn::platform
