// The errors both RunTool implementations give for a run they ended.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace tarn::platform::internal {

// "12", or "0.25" for a limit that is not whole seconds.
inline std::string LimitSeconds(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000);
  std::string s = std::to_string(limit.count() / 1000) + "." + std::to_string(1000 + limit.count() % 1000).substr(1);
  while (s.back() == '0') s.pop_back();
  return s;
}

inline Error ToolTimedOut(const std::string& tool, std::chrono::milliseconds limit) {
  return Error(errc::kTimedOut, tool + ": timed out after " + LimitSeconds(limit) + " s");
}

inline Error ToolCancelled(const std::string& tool) {
  return Error(errc::kCancelled, tool + ": cancelled");
}

// The deadline of a run; a limit of zero or less means none.
inline std::chrono::steady_clock::time_point ToolDeadline(std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::now() + limit;
}

}  // namespace tarn::platform::internal
