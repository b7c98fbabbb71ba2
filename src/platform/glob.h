// Glob patterns over file paths: "*" (any run of characters) and "?" (one
// character) never cross a path separator, "[...]" classes ("[a-z]", negated
// with "^" or "!") match one character, and wildcards may stand in folder names
// as well as in the file name ("C:\nginx*\logs\*.log"). Windows rules: names
// compare without regard to letter case, "/" and "\" both separate, and "\" is
// never an escape. POSIX rules: case matters, "/" separates, "\" escapes the
// next character. Expansion lists each folder and matches the names itself (the
// OS's own wildcard search also matches 8.3 short names, so "*.log" would find
// "x.logold"). Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarn::platform {

struct GlobRules {
  bool caseInsensitive = false;
  bool backslashSeparates = false;  // and is then no escape
};

// The rules of the running OS.
GlobRules NativeGlobRules();

// Whether the whole `path` matches `pattern`, component by component.
// kInvalidArgument for a malformed pattern (an unclosed class, a trailing
// escape).
Result<bool> MatchGlob(std::string_view pattern, std::string_view path, GlobRules rules);
inline Result<bool> MatchGlob(std::string_view pattern, std::string_view path) {
  return MatchGlob(pattern, path, NativeGlobRules());
}

// The existing paths that match `pattern`, sorted by bytes. The literal parts
// keep the pattern's own text, matched parts are the names as listed. A pattern
// without wildcards yields itself when it exists. Folders that cannot be listed
// contribute nothing. kInvalidArgument for a malformed pattern.
Result<std::vector<std::string>> ExpandGlob(std::string_view pattern, GlobRules rules);
inline Result<std::vector<std::string>> ExpandGlob(std::string_view pattern) {
  return ExpandGlob(pattern, NativeGlobRules());
}

}  // namespace tarn::platform
