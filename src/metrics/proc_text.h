// Reading the text files of /proc, /sys and /etc below a root directory (the collectors' Linux
// counterparts take the root so that tests can pass a tree of sample files). Pure functions over
// the caller's text: the views point into it. Thread-safe.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace tarn::metrics {

// `root` joined with each of `parts` in turn.
inline std::string JoinUnder(const std::string& root,
                             std::initializer_list<std::string_view> parts) {
  std::string p = root;
  for (std::string_view s : parts) p = platform::JoinPath(p, s);
  return p;
}

// The lines of `text`, without their line feeds (and carriage returns); no empty last line.
inline std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    pos = nl + 1;
  }
  return out;
}

// The blank- or tab-separated fields of `line`.
inline std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t b = line.find_first_not_of(" \t", pos);
    if (b == std::string_view::npos) break;
    size_t e = line.find_first_of(" \t", b);
    if (e == std::string_view::npos) e = line.size();
    out.push_back(line.substr(b, e - b));
    pos = e;
  }
  return out;
}

}  // namespace tarn::metrics
