// Custom log sources an administrator declares in "sources.json" in the configuration directory:
// {"sources": [{"name": "shop", "paths": ["D:\\shop\\*.log"], "format": "regex",
//               "pattern": "(?P<level>\\w+) (?P<message>.*)", "multiline": {"start": "^\\d"}}]}
// Key names match in any letter case; unknown keys are ignored. One invalid source disables them
// all (the error names the file and the source). Thread-safe (no shared state).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "applogs/discovery.h"
#include "base/error.h"

namespace tarn::applogs {

struct CustomSource {
  std::string Name;
  std::vector<std::string> Paths;
  std::string Format;
  std::string Pattern;
  std::optional<std::string> MultilineStart;  // present when "multiline" is
};

// The sources of the file at `path`, validated in file order: name, format (with its pattern),
// multi-line rule. A missing file is no sources and no error.
Result<std::vector<CustomSource>> LoadCustom(const std::string& path);

// The module of one source: its name as id, no processes, one pattern per path sharing one
// parser (null when the format's parser is not in this build).
Module CustomModule(const CustomSource& src, const Parsers& parsers);

}  // namespace tarn::applogs
