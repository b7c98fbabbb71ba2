/*
 * Runs a wmic query and takes one value from its "Key=value" output. Both probes share one helper,
 * which turns a tool that did not run or a non-zero exit into "", so a caller cannot tell a failed
 * query from a missing value.
 */
#include "api/machine.h"

#include <vector>

namespace tarn::api {

namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string wmicValue(platform::Platform& os, std::vector<std::string> argv,
                      std::string_view prefix) {
  auto out = os.RunTool(platform::ToolRun{std::move(argv)});
  if (!out || out->exit_code != 0) return {};
  return ParseWmicValue(out->out, prefix);
}

}  // namespace

std::string ParseWmicValue(std::string_view output, std::string_view prefix) {
  while (true) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // A CRLF line still ends in '\r' here, which the trim removes: "SerialNumber=AB1 \r" gives
    // "AB1". The first match ends the search even when its value is blank.
    if (line.starts_with(prefix)) return std::string(trimSpace(line.substr(prefix.size())));
    if (nl == std::string_view::npos) return {};
    output.remove_prefix(nl + 1);
  }
}

std::string GetSerial(platform::Platform& os) {
  return wmicValue(os, {"wmic", "bios", "get", "SerialNumber", "/value"}, "SerialNumber=");
}

std::string GetManufacturerName(platform::Platform& os) {
  return wmicValue(os, {"wmic", "computersystem", "get", "Manufacturer", "/value"},
                   "Manufacturer=");
}

}  // namespace tarn::api
